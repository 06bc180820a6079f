#include "tools/phantom/ConePhantom.h"

#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/SpeckleField.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Talvoren::Tools {

namespace {

// Around the plate's centre, the tall cones between the short ones so that
// neighbouring feet stay apart.
constexpr double conePhantomRing = 23.0;
constexpr int conePhantomOrder[] = {0, 3, 1, 4, 2};

}    // namespace

ConePhantom::ConePhantom(double scale)
	: m_plateThickness(2.0 * scale)
	, m_plateHalfSize(75.0 * scale)
{
	const std::vector<double> heights = standardHeights();
	for (int k = 0; k < 5; ++k)
	{
		const double angle = 2.0 * std::numbers::pi * k / 5.0 + 0.3;
		Cone cone;
		cone.height = heights[static_cast<std::size_t>(conePhantomOrder[k])] * scale;
		cone.radius = 0.5 * cone.height;
		cone.base = conePhantomRing * scale * Eigen::Vector2d(std::cos(angle), std::sin(angle));
		m_cones.push_back(cone);
	}
	// Listed by height, as the heights are listed.
	std::sort(m_cones.begin(), m_cones.end(), [](const Cone& a, const Cone& b) { return a.height < b.height; });
}

ConePhantom::ConePhantom(std::vector<Cone> cones, double plateThickness, double plateHalfSize)
	: m_cones(std::move(cones))
	, m_plateThickness(plateThickness)
	, m_plateHalfSize(plateHalfSize)
{
}

std::vector<double> ConePhantom::standardHeights()
{
	return {12.0, 16.0, 20.0, 24.0, 28.0};
}

Eigen::Vector3d ConePhantom::apex(int index) const
{
	const Cone& c = m_cones.at(static_cast<std::size_t>(index));
	return {c.base.x(), -c.height, c.base.y()};
}

double ConePhantom::coneDepth(const Eigen::Vector3d& p, int* which) const
{
	return coneDepth(p.x(), p.y(), p.z(), which);
}

double ConePhantom::coneDepth(double x, double y, double z, int* which) const
{
	double best = -1e9;
	int found = -1;
	const double rise = -y;
	for (std::size_t i = 0; i < m_cones.size(); ++i)
	{
		const Cone& c = m_cones[i];
		if (rise < -1.0 || rise > c.height + 1.0)
			continue;
		const double dx = x - c.base.x(), dz = z - c.base.y();
		const double rho = std::sqrt(dx * dx + dz * dz);
		// Distance to the slanted surface, and to the foot's plane below.
		const double slant = (c.radius * (1.0 - rise / c.height) - rho) * c.height / std::hypot(c.height, c.radius);
		const double depth = std::min(slant, rise);
		if (depth > best)
		{
			best = depth;
			found = static_cast<int>(i);
		}
	}
	if (which)
		*which = found;
	return best;
}

bool ConePhantom::underCone(const Eigen::Vector3d& p) const
{
	return underCone(p.x(), p.z());
}

bool ConePhantom::underCone(double x, double z) const
{
	return std::any_of(m_cones.begin(), m_cones.end(), [&](const Cone& c) {
		const double dx = x - c.base.x(), dz = z - c.base.y();
		return std::sqrt(dx * dx + dz * dz) < c.radius;
	});
}

ConePhantom::Label ConePhantom::label(const Eigen::Vector3d& p) const
{
	return label(p.x(), p.y(), p.z());
}

ConePhantom::Label ConePhantom::label(double x, double y, double z) const
{
	const bool onPlate = std::abs(x) <= m_plateHalfSize && std::abs(z) <= m_plateHalfSize;
	if (y < 0.0)
		return coneDepth(x, y, z) > 0.0 ? Cones : Background;
	return onPlate && y <= m_plateThickness ? Plate : Background;
}

ConeFrame renderConeFrame(const ConePhantom& phantom, const ConvexProbe& probe, const ConeAppearance& look,
                          const Eigen::Matrix4d& imageToPhantom, std::uint64_t noiseSeed)
{
	const int w = probe.width();
	const int h = probe.height();
	ImageDescriptor descriptor(UByte, w, h, 1, 1);
	descriptor.setSpacing(Eigen::Vector3d(probe.pixelSpacing(), probe.pixelSpacing(), 1.0), true);
	ConeFrame frame{std::make_shared<TypedImage<std::uint8_t>>(descriptor), std::make_shared<TypedImage<std::uint8_t>>(descriptor)};
	// Both images start zero-filled: outside the fan stays black and background.
	std::uint8_t* pixels = frame.image->pointer();
	std::uint8_t* labels = frame.labels->pointer();

	const SpeckleField speckle(look.speckleSeed, look.speckleGrain);
	const Eigen::Vector3d apex = probe.apex();
	const Eigen::Matrix4d& m = imageToPhantom;
	const double spacing = probe.pixelSpacing();
	// The noise is drawn row by row from a seed per row, so that a frame is
	// the same whichever thread renders which row. The pixel's point in the
	// phantom is summed as Eigen sums a 3 × 3 product plus the translation,
	// in plain doubles (the same bits, far cheaper in the sanitizer build).
#pragma omp parallel for schedule(static)
	for (int j = 0; j < h; ++j)
	{
		Random::Generator noise(noiseSeed * 1000003ULL + static_cast<std::uint64_t>(j));
		const double ly = (j - 0.5 * (h - 1)) * spacing;
		for (int i = 0; i < w; ++i)
		{
			const double lx = (i - 0.5 * (w - 1)) * spacing, lz = 0.0;
			if (!probe.insideFan(lx, ly))
				continue;
			const double px = m(0, 0) * lx + m(0, 1) * ly + m(0, 2) * lz + m(0, 3);
			const double py = m(1, 0) * lx + m(1, 1) * ly + m(1, 2) * lz + m(1, 3);
			const double pz = m(2, 0) * lx + m(2, 1) * ly + m(2, 2) * lz + m(2, 3);
			const ConePhantom::Label label = phantom.label(px, py, pz);
			double echo = look.water;
			if (label == ConePhantom::Cones)
				echo = phantom.coneDepth(px, py, pz) < look.wallThickness ? look.coneWall : look.coneInside;
			else if (label == ConePhantom::Plate)
			{
				// The surface itself reflects most; the layer below it fades.
				const double fade = 1.0 - 0.35 * std::clamp(py / phantom.plateThickness(), 0.0, 1.0);
				echo = look.plate * fade * (phantom.underCone(px, pz) ? look.plateUnderCone : 1.0);
			}
			else if (py > 0.0 && std::abs(px) <= phantom.plateHalfSize() && std::abs(pz) <= phantom.plateHalfSize())
				echo = look.shadow;
			const double ax = lx - apex.x(), ay = ly - apex.y(), az = lz - apex.z();
			const double depth = std::sqrt(ax * ax + ay * ay + az * az) - probe.shortRadius();
			double grey = echo + look.speckleContrast * speckle.decibels(Eigen::Vector3d(px, py, pz)) - look.attenuation * depth;
			grey = grey * look.gain + noise.getNormal(0.0, look.noise);
			const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i);
			pixels[at] = static_cast<std::uint8_t>(std::lround(std::clamp(grey, 0.0, 255.0)));
			labels[at] = label;
		}
	}
	return frame;
}

}    // namespace Talvoren::Tools

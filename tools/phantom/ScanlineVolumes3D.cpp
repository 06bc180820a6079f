/*
 * Samples the phantom along the beams of a simulated 3D probe and measures how well a
 * scan-converted volume agrees with it. The constructor fixes the probe's geometry once; create()
 * and correlationWithPhantom() both pass through probeToPhantom(), so a volume is compared at the
 * place where it was sampled, provided that the same index is used. write() saves the volumes
 * twice, with the geometry held as a component or as a metadata block.
 */
#include "tools/phantom/ScanlineVolumes3D.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tools/phantom/Phantom.h"
#include "us/processing/ScanConversion3DKernels.h"
#include "us/sweep/FrameGeometry3D.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Talvoren::Tools {

namespace {

constexpr double kStart = 20.0;
constexpr double kEnd = 100.0;
constexpr double kLateralMin = -35.0;
constexpr double kLateralSpan = 70.0;
constexpr double kElevationalMin = -30.0;
constexpr double kElevationalSpan = 60.0;
constexpr double kAxialMin = 5.0;
constexpr double kApexAboveSkin = 25.0;
constexpr double kStepBetweenVolumes = 2.0;    // millimetres along the phantom's z

double toRadians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

}    // namespace

ScanlineVolumes3D::ScanlineVolumes3D(Settings settings)
    : m_settings(std::move(settings))
{
	m_probe.scanlineDimensions = m_settings.dimensions;
	// The probe description takes radians, whereas create() writes the same angles in degrees into
	// the image set.
	m_probe.steeringLateralMin = toRadians(kLateralMin);
	m_probe.steeringLateralSpan = toRadians(kLateralSpan);
	m_probe.steeringElevationalMin = toRadians(kElevationalMin);
	m_probe.steeringElevationalSpan = toRadians(kElevationalSpan);
	m_probe.beamStartDepth = kStart;
	m_probe.beamEndDepth = kEnd;
	m_probe.pyramidMode = m_settings.pyramid;
	// Without a setting this is cos(35°) * 20 - 5, about 11.38.
	m_probe.zdiff = std::cos(m_probe.steeringLateralMin) * kStart - m_settings.zAxialMin.value_or(kAxialMin);
}

Eigen::Vector3d ScanlineVolumes3D::probeToPhantom(const Eigen::Vector3d& p, int index) const
{
	// Probe x across, y elevational, z up; the phantom's y runs into the tissue.
	const double shift = (index - 0.5 * (m_settings.volumes - 1)) * kStepBetweenVolumes;
	// The shifts are centred on the phantom's origin: two volumes lie at -1 and +1 mm along z.
	// Depth grows as the probe's z falls, so z = -25 is at y = 0 and z = -30 is 5 mm into the
	// tissue.
	return Eigen::Vector3d(p.x(), -kApexAboveSkin - p.z(), p.y() + shift);
}

std::unique_ptr<SharedImageSet> ScanlineVolumes3D::create(bool asMetadataBlock) const
{
	const Phantom phantom;
	const Eigen::Vector3i n = m_settings.dimensions;
	// A sample stands for its stretch of the beam (the bone's echo is thinner).
	const double sampleDepth = (kEnd - kStart) / std::max(1, n.x() - 1);
	auto set = std::make_unique<SharedImageSet>();
	for (int v = 0; v < m_settings.volumes; ++v)
	{
		std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(UByte, n, 1));
		auto* data = static_cast<uint8_t*>(image->data());
#pragma omp parallel for schedule(static)
		// Each elevational slice is a separate stretch of the buffer, so threads never write the
		// same byte.
		for (int e = 0; e < n.z(); ++e)
			for (int l = 0; l < n.y(); ++l)
				for (int s = 0; s < n.x(); ++s)
				{
					// Where the geometry yields no point, the sample is black.
					const auto point = US::scanlineToProbe(m_probe, s, l, e);
					const double value = point ? phantom.echogenicity(probeToPhantom(*point, v), sampleDepth) : 0.0;
					// Samples along a beam vary fastest, then the lateral and the elevational
					// index. Rounding and clamping come before the cast, which would otherwise
					// truncate and could leave the range of a byte.
					data[(static_cast<size_t>(e) * n.y() + l) * static_cast<size_t>(n.x()) + s] =
					    static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
				}
		set->add(std::make_shared<SharedImage>(std::move(image)), 0.1 * v);
	}
	set->setModality(Data::Ultrasound);
	set->setName(asMetadataBlock ? "scanlines-metadata" : "scanlines");
	if (asMetadataBlock)
	{
		// This variant returns before the geometry component is made, so a set carries one
		// description or the other, not both. Angles are in degrees and depths in millimetres, as
		// a minimum and a span: the beam runs from 20 over 80.
		Properties* block = set->properties().subProperties("MetaData", true);
		block->setParam("beamLateralSpan", kLateralSpan);
		block->setParam("beamLateralMin", kLateralMin);
		block->setParam("zLateralSpan", kElevationalSpan);
		block->setParam("zLateralMin", kElevationalMin);
		block->setParam("beamAxialMin", kStart);
		block->setParam("beamAxialSpan", kEnd - kStart);
		block->setParam("zAxialMin", m_settings.zAxialMin.value_or(kAxialMin));
		block->setParam("pyramidMode", m_settings.pyramid);
		return set;
	}
	auto geometry = std::make_unique<US::FrameGeometry3D>();
	geometry->beamStartDepth = kStart;
	geometry->beamEndDepth = kEnd;
	US::FrameGeometryConvex3D convex;
	convex.steeringLateralMin = kLateralMin;
	convex.steeringLateralSpan = kLateralSpan;
	convex.steeringElevationalMin = kElevationalMin;
	convex.steeringElevationalSpan = kElevationalSpan;
	convex.zAxialMin = m_settings.zAxialMin.value_or(kAxialMin);
	convex.pyramidMode = m_settings.pyramid;
	geometry->convex = convex;
	set->components().add(std::move(geometry));
	return set;
}

double ScanlineVolumes3D::correlationWithPhantom(const MemImage& out, const US::ConversionParameters& p, int index, long long* voxels) const
{
	const Phantom phantom;
	double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
	long long n = 0;
#pragma omp parallel for schedule(static) reduction(+ : sx, sy, sxx, syy, sxy, n)
	for (int k = 0; k < p.dimensions.z(); ++k)
		for (int j = 0; j < p.dimensions.y(); ++j)
			for (int i = 0; i < p.dimensions.x(); ++i)
			{
				const double a = out.valueAsDouble(i, j, k);
				// Black voxels are left out altogether, including those where the phantom itself
				// is black.
				if (a == 0.0)
					continue;
				// Voxel i reaches from i to i + 1 spacings, so its centre is half a spacing
				// further: with 0.5 mm, voxel 0 is sampled 0.25 mm from the box's corner.
				const Eigen::Vector3d centre =
				    p.volumeBox.lowerCorner() + (Eigen::Vector3d(i, j, k) + Eigen::Vector3d::Constant(0.5)).cwiseProduct(p.spacing);
				const double b = phantom.echogenicity(probeToPhantom(centre, index), p.spacing.z());
				sx += a;
				sy += b;
				sxx += a * a;
				syy += b * b;
				sxy += a * b;
				++n;
			}
	// The count is handed out before the early return, so a caller also learns that no voxel was
	// compared.
	if (voxels)
		*voxels = n;
	if (n == 0)
		return 0.0;
	// Working with means keeps the numbers small; the division by n cancels in the quotient. A
	// single voxel or a constant side gives no variance and thus 0.
	const double cov = sxy / n - sx / n * sy / n;
	const double var = (sxx / n - sx / n * sx / n) * (syy / n - sy / n * sy / n);
	return var > 0.0 ? cov / std::sqrt(var) : 0.0;
}

bool ScanlineVolumes3D::write(const std::filesystem::path& folder, std::string* error) const
{
	// The first failure ends the loop, and a file saved before it stays in the folder.
	for (bool block : {false, true})
	{
		const auto set = create(block);
		TalvorenFile file(folder / (block ? "scanlines-metadata.tvf" : "scanlines.tvf"));
		if (!file.save(*set))
		{
			if (error)
				*error = file.error();
			return false;
		}
	}
	return true;
}

}    // namespace Talvoren::Tools

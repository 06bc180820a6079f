/*
 * Scores a moving 2D frame against a fixed one by correlation, while the base class's optimiser
 * varies two shifts and a turn. `prepare` must run first: it turns both first frames into smoothed
 * planes and keeps their descriptors and the moving mask. `similarity` then needs only a candidate
 * pose: it walks the fixed pixels, maps each into the moving frame and gathers the pairs of
 * values. `currentSimilarity` prepares the frames itself, so it works without a `compute`.
 */
#include "sdk/reg/LinearImageRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Talvoren {

LinearImageRegistration::LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving) : ParametricImageRegistration(fixed, moving) {}

LinearImageRegistration::~LinearImageRegistration() = default;

Eigen::Matrix4d LinearImageRegistration::poseFor(const double* p) const
{
	// The turn comes first, about the world's origin and not the image's centre, then the shift.
	// With p = (10, 0, 90) the point (1, 0, 0) turns to (0, 1, 0) and ends at (10, 1, 0).
	Eigen::Affine3d pose = Eigen::Translation3d(p[0], p[1], 0.0) * Eigen::AngleAxisd(p[2] * M_PI / 180.0, Eigen::Vector3d::UnitZ());
	return pose.matrix();
}

std::vector<double> LinearImageRegistration::defaultSteps() const
{
	// About two pixels of the fixed frame, and two degrees.
	const Eigen::Vector3d spacing = fixed().empty() ? Eigen::Vector3d::Ones() : fixed().get(0)->spacing();
	// In the order `poseFor` reads them: a spacing of 0.5 mm gives steps of 1 mm, 1 mm and 2
	// degrees.
	return {2.0 * spacing.x(), 2.0 * spacing.y(), 2.0};
}

LinearImageRegistration::Plane LinearImageRegistration::plane(const MemImage& image, double sigma)
{
	Plane p;
	p.width = image.width();
	p.height = image.height();
	p.values.resize(size_t(p.width) * size_t(p.height));
	for (int y = 0; y < p.height; ++y)
		for (int x = 0; x < p.width; ++x)
			p.values[size_t(y) * size_t(p.width) + size_t(x)] = image.descriptor().storageToOriginal(image.valueAsDouble(x, y));
	if (sigma <= 0.0)
		return p;
	// Cut at three deviations: sigma 1.5 gives a radius of 5 and 11 kernel values.
	const int radius = static_cast<int>(std::ceil(3.0 * sigma));
	std::vector<double> kernel(size_t(2 * radius + 1));
	for (int k = -radius; k <= radius; ++k)
		kernel[size_t(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
	// Separable passes; pixels without a finite value carry no weight, and a
	// pixel keeps no value where it had none.
	auto pass = [&](bool horizontal) {
		std::vector<double> out(p.values.size());
		for (int y = 0; y < p.height; ++y)
			for (int x = 0; x < p.width; ++x)
			{
				const double centre = p.at(x, y);
				if (!std::isfinite(centre))
				{
					out[size_t(y) * size_t(p.width) + size_t(x)] = centre;
					continue;
				}
				double sum = 0.0, weight = 0.0;
				for (int k = -radius; k <= radius; ++k)
				{
					const int u = horizontal ? x + k : x, v = horizontal ? y : y + k;
					if (u < 0 || v < 0 || u >= p.width || v >= p.height)
						continue;
					const double value = p.at(u, v);
					if (!std::isfinite(value))
						continue;
					sum += kernel[size_t(k + radius)] * value;
					weight += kernel[size_t(k + radius)];
				}
				// Dividing by the weight actually gathered keeps borders and gaps from darkening
				// the result. It cannot be 0 here, as the finite centre itself adds exp(0) = 1.
				out[size_t(y) * size_t(p.width) + size_t(x)] = sum / weight;
			}
		p.values.swap(out);
	};
	pass(true);
	pass(false);
	return p;
}

double LinearImageRegistration::Plane::sample(double x, double y) const
{
	// Expects 0 <= x <= width - 1 and the same for y, as the cast rounds down only from 0 upwards.
	// On the last column x0 and x1 coincide and fx is 0. A NaN neighbour spoils the result even at
	// weight 0, since 0 * NaN is NaN.
	const int x0 = std::min(static_cast<int>(x), width - 1), y0 = std::min(static_cast<int>(y), height - 1);
	const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
	const double fx = x - x0, fy = y - y0;
	const double a = at(x0, y0), b = at(x1, y0), c = at(x0, y1), d = at(x1, y1);
	return (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * c + fx * d);
}

bool LinearImageRegistration::prepare()
{
	const MemImage* fixedImage = fixed().mem(0);
	const MemImage* movingImage = moving().mem(0);
	if (!fixedImage || !movingImage)
	{
		Log::log(Log::Warning, "LinearImageRegistration", "The first frames cannot be read into memory; nothing registered.");
		return false;
	}
	m_fixed = plane(*fixedImage, m_smoothing);
	m_moving = plane(*movingImage, m_smoothing);
	m_fixedDescriptor = fixedImage->descriptor();
	m_movingDescriptor = movingImage->descriptor();
	// Outside its mask (a fan, say) the moving frame holds no data to compare.
	const SharedImage* movingFrame = moving().get(0);
	// Dropped first, so that a mask from an earlier run does not linger when the frame no longer
	// has one.
	m_movingMask.reset();
	if (movingFrame->mask() && !movingFrame->mask()->requiresPixelValue())
		m_movingMask = movingFrame->mask()->createExplicitMask(*movingFrame);
	return true;
}

double LinearImageRegistration::currentSimilarity()
{
	if (fixed().empty() || moving().empty() || !prepare())
		return -1.0;
	// The pose `evaluate` starts from, so this equals the similarity at parameters 0.
	return similarity(moving().matrix(std::max(0, moving().focus())));
}

double LinearImageRegistration::similarity(const Eigen::Matrix4d& movingPose)
{
	// Fixed pixel -> world -> moving pixel.
	const Eigen::Matrix4d fixedToMoving =
	    m_movingDescriptor.imageToPixelMatrix() * movingPose.inverse() * fixed().matrix(0) * m_fixedDescriptor.pixelToImageMatrix();
	const double maxX = m_moving.width - 1, maxY = m_moving.height - 1;
	Math::Correlation correlation;
	for (int y = 0; y < m_fixed.height; ++y)
		for (int x = 0; x < m_fixed.width; ++x)
		{
			const Eigen::Vector4d q = fixedToMoving * Eigen::Vector4d(x, y, 0.0, 1.0);
			// Written as a negated test so that NaN coordinates are skipped too; `sample` relies
			// on this range.
			if (!(q.x() >= 0.0 && q.y() >= 0.0 && q.x() <= maxX && q.y() <= maxY))
				continue;
			if (m_movingMask && m_movingMask->value(int(std::lround(q.x())), int(std::lround(q.y()))) == 0)
				continue;
			const double a = m_fixed.at(x, y);
			const double b = m_moving.sample(q.x(), q.y());
			if (std::isfinite(a) && std::isfinite(b))
				correlation.add(a, b);
		}
	const double va = correlation.saa - correlation.sa * correlation.sa / correlation.n;
	const double vb = correlation.sbb - correlation.sb * correlation.sb / correlation.n;
	// The count is tested first: without a single pair the variances above come from a division by
	// 0 and could not be relied on to fail their own tests.
	if (correlation.n < 16 || va <= 0.0 || vb <= 0.0)
		return -1.0;
	return correlation.value();
}

}    // namespace Talvoren

#include "sdk/reg/LinearImageRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Talvoren {

LinearImageRegistration::LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving) : ParametricImageRegistration(fixed, moving) {}

LinearImageRegistration::~LinearImageRegistration() = default;

Eigen::Matrix4d LinearImageRegistration::poseFor(const double* p) const
{
	Eigen::Affine3d pose = Eigen::Translation3d(p[0], p[1], 0.0) * Eigen::AngleAxisd(p[2] * M_PI / 180.0, Eigen::Vector3d::UnitZ());
	return pose.matrix();
}

std::vector<double> LinearImageRegistration::defaultSteps() const
{
	// About two pixels of the fixed frame, and two degrees.
	const Eigen::Vector3d spacing = fixed().empty() ? Eigen::Vector3d::Ones() : fixed().get(0)->spacing();
	return {2.0 * spacing.x(), 2.0 * spacing.y(), 2.0};
}

bool LinearImageRegistration::prepare()
{
	m_fixedImage = fixed().mem(0);
	m_movingImage = moving().mem(0);
	if (!m_fixedImage || !m_movingImage)
	{
		Log::log(Log::Warning, "LinearImageRegistration", "The first frames cannot be read into memory; nothing registered.");
		return false;
	}
	return true;
}

double LinearImageRegistration::currentSimilarity()
{
	if (fixed().empty() || moving().empty() || !prepare())
		return -1.0;
	return similarity(moving().matrix(std::max(0, moving().focus())));
}

double LinearImageRegistration::similarity(const Eigen::Matrix4d& movingPose)
{
	const MemImage& f = *m_fixedImage;
	const MemImage& m = *m_movingImage;
	// Fixed pixel -> world -> moving pixel.
	const Eigen::Matrix4d fixedToMoving =
	    m.descriptor().imageToPixelMatrix() * movingPose.inverse() * fixed().matrix(0) * f.descriptor().pixelToImageMatrix();
	const double maxX = m.width() - 1, maxY = m.height() - 1;
	double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
	for (int y = 0; y < f.height(); ++y)
		for (int x = 0; x < f.width(); ++x)
		{
			const Eigen::Vector4d q = fixedToMoving * Eigen::Vector4d(x, y, 0.0, 1.0);
			if (!(q.x() >= 0.0 && q.y() >= 0.0 && q.x() <= maxX && q.y() <= maxY))
				continue;
			const double a = f.descriptor().storageToOriginal(f.valueAsDouble(x, y));
			const double b = m.descriptor().storageToOriginal(m.interpolatedValue(Eigen::Vector3d(q.x(), q.y(), 0.0)));
			if (!std::isfinite(a) || !std::isfinite(b))
				continue;
			n += 1;
			sa += a;
			sb += b;
			saa += a * a;
			sbb += b * b;
			sab += a * b;
		}
	if (n < 16)
		return -1.0;
	const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
	if (va <= 0.0 || vb <= 0.0)
		return -1.0;
	return (sab - sa * sb / n) / std::sqrt(va * vb);
}

}    // namespace Talvoren

#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/reg/ParametricImageRegistration.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Talvoren {

class MemImage;
template <typename T>
class TypedImage;

/// A rigid in-plane registration of two 2D image sets: the moving set is
/// translated along the world's x and y axes (millimetres, parameters 1 and 2)
/// and turned about the world's z axis (degrees, parameter 3), scored by the
/// normalised cross-correlation of the first frames on the CPU.
///
/// The correlation takes the fixed frame's pixels whose world position falls
/// inside the moving frame (and inside the moving frame's mask, when it has
/// one), the moving frame sampled bilinearly there; pixels where either value
/// is not finite are left out. Fewer than 16 such pixels,
/// or a constant image, score -1, the worst value.
class LinearImageRegistration : public ParametricImageRegistration
{
public:
	LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving);
	~LinearImageRegistration() override;

	int numberOfParameters() const override { return 3; }

	/// The correlation of the first frames with the moving set at its current pose.
	double currentSimilarity();

	/// Standard deviation in pixels of the smoothing (1.5 unless set; 0: none).
	double smoothing() const { return m_smoothing; }
	void setSmoothing(double pixels) { m_smoothing = pixels > 0.0 ? pixels : 0.0; }

protected:
	Eigen::Matrix4d poseFor(const double* parameters) const override;
	double similarity(const Eigen::Matrix4d& movingPose) override;
	std::vector<double> defaultSteps() const override;
	bool prepare() override;

private:
	/// A frame's channel 0 in original values, smoothed.
	struct Plane
	{
		int width = 0, height = 0;
		std::vector<double> values;
		double at(int x, int y) const { return values[size_t(y) * size_t(width) + size_t(x)]; }
		/// Bilinear; NaN when a neighbour is not finite.
		double sample(double x, double y) const;
	};
	static Plane plane(const MemImage& image, double sigma);

	double m_smoothing = 1.5;
	Plane m_fixed, m_moving;
	ImageDescriptor m_fixedDescriptor, m_movingDescriptor;
	std::unique_ptr<TypedImage<uint8_t>> m_movingMask;
};

}    // namespace Talvoren

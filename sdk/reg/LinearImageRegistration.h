#pragma once

#include "sdk/reg/ParametricImageRegistration.h"

namespace Talvoren {

class MemImage;

/// A rigid in-plane registration of two 2D image sets: the moving set is
/// translated along the world's x and y axes (millimetres, parameters 1 and 2)
/// and turned about the world's z axis (degrees, parameter 3), scored by the
/// normalised cross-correlation of the first frames on the CPU.
///
/// The correlation takes the fixed frame's pixels whose world position falls
/// inside the moving frame, the moving frame sampled bilinearly there; pixels
/// where either value is not finite are left out. Fewer than 16 such pixels,
/// or a constant image, score -1, the worst value.
class LinearImageRegistration : public ParametricImageRegistration
{
public:
	LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving);
	~LinearImageRegistration() override;

	int numberOfParameters() const override { return 3; }

	/// The correlation of the first frames with the moving set at its current pose.
	double currentSimilarity();

protected:
	Eigen::Matrix4d poseFor(const double* parameters) const override;
	double similarity(const Eigen::Matrix4d& movingPose) override;
	std::vector<double> defaultSteps() const override;
	bool prepare() override;

private:
	const MemImage* m_fixedImage = nullptr;
	const MemImage* m_movingImage = nullptr;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/ml/Operation.h"

#include <Eigen/Core>

namespace Talvoren::ML {

/// Resamples images to a target spacing (millimetres per axis; the third
/// applies to volumes only). Every frame keeps its pose, its centre and its
/// extent exactly (the spacing is adjusted to extent / pixels), so a label
/// map predicted on the resampled frames lies over the original frames'
/// pixels. Label maps (modality Label) take the nearest pixel, everything
/// else is interpolated linearly. Created by the name "Resample" with the
/// setting "target_spacing" (one, two or three numbers).
class ResampleOperation : public Operation
{
public:
	explicit ResampleOperation(const Eigen::Vector3d& targetSpacing = Eigen::Vector3d::Ones());

	/// Refuses (false, logged) a spacing that is not three positive finite
	/// numbers, or one or two of them.
	bool configure(const Properties& properties) override;
	using Operation::configure;
	bool doesNotModifyInput() const override { return true; }
	/// A new set resampled to the target spacing; null or empty input comes
	/// back as it is. An unusable spacing raises the operation error.
	std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override;

	/// The target spacing; its change signal fires once per change.
	Parameter<Eigen::Vector3d> targetSpacing;
};

}    // namespace Talvoren::ML

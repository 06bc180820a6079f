#pragma once

#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/RandomOperation.h"
#include "us/learning/FrameFromVolumeOperation.h"

#include <Eigen/Core>

namespace Talvoren::US {

/// Augmentation for learning pipelines: cuts one frame per data item out of
/// its volume at an angle drawn uniformly from "angles_range" (degrees, drawn
/// in single precision), with the chance "probability". The frame lies as
/// `FrameFromVolumeOperation` places it; its "output_size" and
/// "rotation_axis" are settings of this operation too, while "angles" is set
/// by every draw and never reported. Created as "RandomFrameFromVolume" by
/// the learning library's operation factory.
class RandomFrameFromVolumeOperation : public ML::RandomOperation<FrameFromVolumeOperation>
{
public:
	explicit RandomFrameFromVolumeOperation(const Eigen::Vector2d& range = Eigen::Vector2d::Zero(), double probability = 1.0);
	RandomFrameFromVolumeOperation(RandomFrameFromVolumeOperation&&) = default;
	RandomFrameFromVolumeOperation& operator=(RandomFrameFromVolumeOperation&&) = default;
	~RandomFrameFromVolumeOperation() override;

	using ML::RandomOperation<FrameFromVolumeOperation>::randomizeOperation;
	/// Sets the wrapped "angles" to one angle drawn from "angles_range"; the
	/// element plays no part. A range whose lower bound exceeds the upper
	/// raises the operation error.
	void randomizeOperation(const ML::DataElement* element) override;

	/// Lower and upper bound of the drawn angle, in degrees, finite in
	/// single precision and lower ≤ upper (required; default (0, 180)).
	ML::AdvancedParameter<Eigen::Vector2d> anglesRange;
};

}    // namespace Talvoren::US

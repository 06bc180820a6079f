/*
 * Wraps a frame-cutting operation and gives it a new random angle on each draw. One range check
 * serves both as the parameter's validator and as a guard before drawing. The draw writes the
 * wrapped operation's angle list, which the constructor has declared as randomized.
 */
#include "us/learning/RandomFrameFromVolumeOperation.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvoren::US {

namespace {

// Returns the reason for a refusal, or an empty string if the range can be drawn from; equal
// bounds such as (0, 0) pass.
std::string checkRange(const Eigen::Vector2d& range)
{
	// The angle is drawn in single precision.
	if (!std::isfinite(static_cast<float>(range.x())) || !std::isfinite(static_cast<float>(range.y())))
		return "the bounds must be finite in single precision";
	// The angles drawn are those of the frames cut: within a whole turn either way.
	if (!(std::abs(range.x()) <= 360.0 && std::abs(range.y()) <= 360.0))
		return "the bounds must lie between -360 and 360 degrees";
	return range.x() <= range.y() ? std::string() : "the lower bound exceeds the upper";
}

}    // namespace

RandomFrameFromVolumeOperation::RandomFrameFromVolumeOperation(const Eigen::Vector2d& range, double probability_)
	: ML::RandomOperation<FrameFromVolumeOperation>("RandomFrameFromVolumeOperation", std::make_unique<FrameFromVolumeOperation>(std::vector<double>{60.0}),
		  probability_)
	, anglesRange("angles_range", Eigen::Vector2d(0.0, 180.0), this, ML::ParamRequirement::Required, {}, &checkRange)
{
	anglesRange = range;
	setRandomizedParameters({&operation().angles});
}

RandomFrameFromVolumeOperation::~RandomFrameFromVolumeOperation() = default;

void RandomFrameFromVolumeOperation::randomizeOperation(const ML::DataElement*)
{
	const Eigen::Vector2d range = anglesRange.value();
	if (!checkRange(range).empty())
		throwOperationError(fmt::format("The angle range {} … {} degrees cannot be drawn from: {}.", range.x(), range.y(), checkRange(range)));
	const float angle = m_random.getUniformReal<float>(static_cast<float>(range.x()), static_cast<float>(range.y()));
	// The whole list is replaced, so the initial 60 or the previous draw's angle does not stay
	// beside the new one.
	operation().angles = std::vector<double>{static_cast<double>(angle)};
}

}    // namespace Talvoren::US

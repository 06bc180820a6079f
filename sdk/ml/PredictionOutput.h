#pragma once

namespace Talvoren::ML {

/// What a model's prediction is; a model description declares its outputs
/// by these kinds ("image", "vector").
enum PredictionOutput : int
{
	/// Whatever the description declares first.
	UnknownPrediction = -1,
	/// One vector of values per input frame, given as a 1 × 1 image of that
	/// many channels that covers the frame.
	VectorPrediction = 0,
	/// One image per input frame (maps, label maps, features), covering the
	/// frame's extent at its pose.
	ImagePrediction = 1
};

}    // namespace Talvoren::ML

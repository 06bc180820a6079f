#pragma once

#include "sdk/core/Properties.h"
#include "sdk/ml/PredictionOutput.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Talvoren::ML {

/// A model description: which engine runs which model file, what the model
/// takes and what it gives. Read from YAML (docs/formats.md, "Model
/// descriptions").
struct ModelDescription
{
	/// How input values are mapped before they reach the model.
	struct Normalization
	{
		enum Mode
		{
			None,      ///< the images' values as they are
			Range,     ///< `low` to 0 and `high` to 1
			MinMax,    ///< each image's smallest value to 0 and largest to 1
			ZScore     ///< each image's mean to 0, one standard deviation to 1
		};
		Mode mode = None;
		double low = 0.0;
		double high = 1.0;
		/// Mode range only: values beyond the range are held at 0 and 1 (a
		/// window, as a CT is looked at: a bone's thousand units would
		/// otherwise outweigh every soft-tissue contrast the model should see).
		bool clip = false;
	};

	struct Input
	{
		int channels = 1;
		/// 2: images go in as (1, channels, height, width); 3: as
		/// (1, channels, slices, height, width).
		int dimension = 2;
		/// Images are resampled to this size (width, height[, slices]) first.
		std::optional<std::vector<int>> size;
		/// Images are padded with zeros at their far edges to a multiple of this.
		int multipleOf = 1;
		Normalization normalization;
	};

	/// What the model's output becomes.
	enum class Activation
	{
		None,
		Sigmoid,
		Softmax,    ///< over the channels
		ArgMax      ///< one channel: the index of the largest channel
	};

	struct Output
	{
		PredictionOutput prediction = ImagePrediction;
		/// The channels the model returns.
		int channels = 1;
		Activation activation = Activation::None;
		/// 5126 (float) or 5121 (unsigned byte, values rounded and clamped).
		int pixelType = 5126;
		/// When set, the output (after the activation) becomes an 8-bit label
		/// map of one channel: 1 where channel `thresholdChannel` is at least
		/// the threshold, else 0.
		std::optional<double> threshold;
		int thresholdChannel = 0;
	};

	/// The limits of a description; a description past any of them is refused.
	static constexpr size_t maximumBytes = size_t(1) << 20;
	static constexpr int maximumChannels = 1024;
	static constexpr int maximumSize = 16384;
	/// The most values an input of the declared form (`size`, or the small
	/// probe input of `create`) may hold.
	static constexpr int64_t maximumFixedValues = int64_t(1) << 24;
	static constexpr int maximumMultiple = 1024;
	static constexpr size_t maximumOperations = 64;
	static constexpr size_t maximumOutputs = 8;

	std::string engine;
	/// The model file, relative to the description (or absolute, on disk).
	std::string modelFile;
	Input input;
	/// The preprocessing operations in order: factory name and settings.
	std::vector<std::pair<std::string, Properties>> preprocessing;
	std::vector<Output> outputs;

	/// The description in the text, or nothing with the reason in `error`,
	/// worded to follow "the description" ("is not valid YAML (...)",
	/// "'input.size' must ...").
	/// Never throws.
	static std::optional<ModelDescription> parse(std::string_view text, std::string& error);

	/// The output of this kind (the first for `UnknownPrediction`), or null.
	const Output* output(PredictionOutput prediction) const;
};

/// "image", "vector".
const char* predictionOutputName(PredictionOutput prediction);

}    // namespace Talvoren::ML

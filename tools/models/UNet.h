#pragma once

// A small U-Net for the project's segmentation models: trained here with
// libtorch, shipped as a TorchScript module that the engine "torch" runs.

#include <torch/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::ML {
class OnnxWriter;
class TorchScriptWriter;
}

namespace Talvoren::Tools::Models {

/// The shape of a U-Net: `levels` resolutions (each halving the one above by
/// max pooling), two 3 × 3 convolutions with ReLU per level on the way down
/// and on the way up (nearest upsampling, the skip connection concatenated),
/// `baseWidth` channels at the top level doubling per level, and a final
/// 1 × 1 convolution to `outputChannels` values per pixel: the logits of as
/// many classes, or one logit (a probability after a sigmoid) when 1.
struct UNetShape
{
	int levels = 3;
	int baseWidth = 8;
	int inputChannels = 1;
	int outputChannels = 2;
};

/// What a training step learns from: images (N, inputChannels, H, W) as
/// floats and their targets, class indices (N, H, W) as 64-bit integers for
/// several outputs, or values 0 … 1 (N, 1, H, W) as floats for one output.
/// For one output, `weights` (N, 1, H, W) may weigh each pixel's
/// cross-entropy (undefined: every pixel weighs 1).
struct UNetBatch
{
	torch::Tensor images;
	torch::Tensor targets;
	torch::Tensor weights;
};

struct UNetTraining
{
	int steps = 100;
	double learningRate = 3e-3;
	/// The learning rate falls linearly to this share of itself at the last step.
	double finalLearningRateShare = 0.1;
	/// Called after every step with its index and mean loss (may be empty).
	std::function<void(int step, float loss)> onStep;
};

class UNet
{
public:
	/// Weights drawn from `seed` (He-normal convolutions, zero biases), the
	/// same on every machine. Throws std::invalid_argument for a shape
	/// without levels, widths or channels.
	UNet(const UNetShape& shape, std::uint64_t seed);

	const UNetShape& shape() const { return m_shape; }
	/// The number of trained values.
	std::int64_t parameterCount() const;
	/// The named parameters in the order the exported module lists them.
	const std::vector<std::pair<std::string, torch::Tensor>>& parameters() const { return m_parameters; }

	/// The logits (N, outputChannels, H, W) for images (N, inputChannels, H, W)
	/// of any height and width.
	torch::Tensor forward(const torch::Tensor& images) const;

	/// Adam over `settings.steps` batches from `source` (called with the step
	/// index); the loss is cross-entropy plus one minus the mean soft Dice of
	/// the classes other than 0 (binary cross-entropy, weighted per pixel by
	/// the batch's weights when it has them, plus one minus the soft Dice for
	/// one output). Returns the loss of every step.
	std::vector<float> train(const std::function<UNetBatch(int step)>& source, const UNetTraining& settings);

	/// The module's TorchScript source and the trained parameters, as the
	/// engine "torch" loads them: `forward` takes (1, inputChannels, H, W)
	/// floats and returns the logits.
	ML::TorchScriptWriter scriptWriter(const std::string& className) const;
	/// Writes the module; then loads the written file with the engine "torch"
	/// and compares its output on `sample` with `forward`: false with the
	/// reason in `error` when the file cannot be written or loaded, or a value
	/// differs by more than `tolerance`. `largestDifference` receives the
	/// largest difference found.
	bool exportModule(const std::filesystem::path& path, const torch::Tensor& sample, std::string& error, double tolerance = 1e-5,
	                  double* largestDifference = nullptr) const;

	/// Takes the trained parameters of a module `exportModule` wrote for a
	/// network of this shape (every parameter by name, of the same size).
	/// False with the reason in `error`, the parameters untouched, when the
	/// file cannot be read or does not fit.
	bool loadModule(const std::filesystem::path& path, std::string& error);

	/// The same network as an ONNX graph of standard operators (Conv, Relu,
	/// MaxPool, nearest Resize, Concat) with the trained parameters as
	/// initializers: input "x" (1, inputChannels, H, W), output "y", the
	/// logits. H and W must be multiples of 2^(levels - 1).
	ML::OnnxWriter onnxWriter() const;
	/// Writes the ONNX graph; then loads it with the engine "onnx" and
	/// compares its output on `sample` with `forward`, as `exportModule` does,
	/// the difference taken relative to logits larger than 1.
	bool exportOnnx(const std::filesystem::path& path, const torch::Tensor& sample, std::string& error, double tolerance = 1e-4,
	                double* largestDifference = nullptr) const;

private:
	torch::Tensor& parameter(const std::string& name);
	const torch::Tensor& parameter(const std::string& name) const;
	std::string source() const;

	UNetShape m_shape;
	std::vector<std::pair<std::string, torch::Tensor>> m_parameters;
};

}    // namespace Talvoren::Tools::Models

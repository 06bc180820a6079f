/*
 * Trains the cone segmentation network, or takes finished weights, and writes it as a Torch module
 * and an ONNX graph, each with its own model description. Training renders all frames first and
 * then cuts a fresh batch of random windows from them at each step. With given weights only one
 * frame is rendered, because the exports still need a sample input. Each stage that fails fills
 * the error text and returns false, so files written before the failure stay in the folder.
 */
#include "tools/models/ConesModel.h"

#include "sdk/core/RandomGenerator.h"
#include "tools/models/UNet.h"

#include <ATen/Parallel.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace Talvoren::Tools::Models {

namespace {

constexpr std::uint64_t conesSeed = 20260514;
constexpr int conesSteps = 600;
constexpr int conesFrames = 320;
constexpr int conesBatchSize = 8;
// The side must be a multiple of the network's pooling factor, 4 for three levels; 96 shrinks to
// 24 at the lowest level.
constexpr int conesCropSide = 96;
const UNetShape conesShape{3, 8, 1, 3};

/// Crops `count` windows of `side` × `side` pixels from random examples
/// (zero-padded where an example is smaller): images (count, 1, side, side)
/// and labels (count, side, side).
std::pair<torch::Tensor, torch::Tensor> conesBatch(const std::vector<ConesExample>& examples, std::uint64_t seed, int count, int side)
{
	// The batch depends on nothing but the seed and the examples, so a step can be repeated
	// exactly.
	Random::Generator random(seed);
	torch::Tensor images = torch::zeros({count, 1, side, side}, torch::kFloat);
	torch::Tensor labels = torch::zeros({count, side, side}, torch::kLong);
	float* imageValues = images.data_ptr<float>();
	std::int64_t* labelValues = labels.data_ptr<std::int64_t>();
	for (int n = 0; n < count; ++n)
	{
		const ConesExample& e = examples[static_cast<std::size_t>(random.getUniformInt(0, static_cast<int>(examples.size()) - 1))];
		// A 200 pixel wide example and a side of 96 allow offsets 0 to 104. An example that is not
		// larger starts at 0 and uses up no random number.
		const int x0 = e.width > side ? random.getUniformInt(0, e.width - side) : 0;
		const int y0 = e.height > side ? random.getUniformInt(0, e.height - side) : 0;
		// Pixels beyond a small example keep the zeros set above, which means black in the image
		// and background in the labels.
		for (int y = 0; y < std::min(side, e.height); ++y)
			for (int x = 0; x < std::min(side, e.width); ++x)
			{
				const std::size_t from = static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(e.width) + static_cast<std::size_t>(x0 + x);
				// Windows lie one after another, row by row: window 1, row 2, column 3 at side 96
				// is (96 + 2) * 96 + 3 = 9411.
				const std::size_t to = (static_cast<std::size_t>(n) * side + y) * side + x;
				imageValues[to] = e.image[from];
				labelValues[to] = e.labels[from];
			}
	}
	return {images, labels};
}

/// The description of the network in `file`, run by `engine`; the ONNX
/// graph's says which module it was exported from.
std::string conesDescription(const char* engine, const char* file)
{
	const std::string origin = std::string(engine) == "onnx" ? "\n  The network of ConesCalibration.pt as an ONNX graph (the same labels)." : "";
	// The spacing and the multiple come from the constants used in training, so the description
	// follows when they change. Three levels give 1 << 2 = 4.
	return fmt::format(R"(name: cone segmentation
description: >-
  Labels every frame of a sweep over the cone calibration phantom: 0 background,
  1 the plate's surface, 2 cones, at {0} mm pixels times the phantom's scale.
  Trained by talvoren-models on frames the phantom tool renders; it has never
  seen a real phantom.{2}
engine: {3}
modelFile: {4}
input:
  channels: 1
  dimension: 2
  multipleOf: {1}
  normalization:
    mode: range
    range: [0, 255]
preprocessing:
  - operation: Resample
    target_spacing: [{0}, {0}, 1]
outputs:
  - prediction: image
    channels: 3
    activation: argmax
    pixelType: uint8
)",
	                   conesModelSpacing, 1 << (conesShape.levels - 1), origin, engine, file);
}

bool trainConesModel(const std::filesystem::path& folder, const TrainingOptions& options, TrainingReport& report, std::string& error)
{
	// With a single thread, the order of floating-point sums does not depend on how many cores the
	// machine has.
	at::set_num_threads(1);
	const int steps = options.steps > 0 ? options.steps : conesSteps;
	const int frames = options.frames > 0 ? options.frames : conesFrames;
	const auto started = std::chrono::steady_clock::now();
	auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

	const bool fromWeights = !options.weights.empty();
	std::vector<ConesExample> examples;
	const int rendered = fromWeights ? 1 : frames;
	examples.reserve(static_cast<std::size_t>(rendered));
	for (int i = 0; i < rendered; ++i)
		examples.push_back(renderConesExample(conesSeed, i));
	if (options.verbose)
		std::printf("cones: %d frames rendered in %.1f s\n", rendered, seconds());

	UNet net(conesShape, conesSeed);
	// Loading has to follow the construction, which fills the network with its seeded starting
	// values.
	if (fromWeights && !net.loadModule(options.weights, error))
		return false;
	UNetTraining training;
	training.steps = steps;
	training.onStep = [&](int step, float loss) {
		// The last step is printed even when it is no multiple of 50: 600 steps print 0, 50 and so
		// on to 550, then 599.
		if (options.verbose && (step % 50 == 0 || step + 1 == steps))
			std::printf("cones: step %d loss %.4f (%.0f s)\n", step, loss, seconds());
	};
	// Without training a single zero stands in for the losses, so front and back below have an
	// element to read.
	const std::vector<float> losses = fromWeights ? std::vector<float>{0.0f} : net.train(
		[&](int step) {
			// Every step has its own seed, so the batches differ from step to step but repeat from
			// run to run.
			auto [images, labels] = conesBatch(examples, conesSeed + 1 + static_cast<std::uint64_t>(step), conesBatchSize, conesCropSide);
			return UNetBatch{images, labels, {}};
		},
		training);
	report.firstLoss = losses.front();
	report.lastLoss = losses.back();

	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
	{
		error = "cannot create " + folder.string() + ": " + ec.message();
		return false;
	}
	// The exported module must give what the trained network gives, on a whole frame.
	const ConesExample& first = examples.front();
	// The tensor is a view of the first example's pixels, not a copy, so the examples must stay
	// alive and unchanged until the exports are done.
	const torch::Tensor sample = torch::from_blob(const_cast<float*>(first.image.data()), {1, 1, first.height, first.width}, torch::kFloat);
	const std::filesystem::path module = folder / "ConesCalibration.pt";
	if (!fromWeights)
	{
		if (!net.exportModule(module, sample, error))
			return false;
	}
	else if (!std::filesystem::equivalent(options.weights, module, ec))
	{
		// The module stays byte for byte what was trained.
		std::filesystem::copy_file(options.weights, module, std::filesystem::copy_options::overwrite_existing, ec);
		// Only the copy's result counts here: copy_file resets the code that the comparison may
		// have set, for instance when the module does not exist yet. Weights that already are the
		// module skip the copy, as a file cannot be copied onto itself.
		if (ec)
		{
			error = "cannot copy " + options.weights.string() + " to " + module.string() + ": " + ec.message();
			return false;
		}
	}
	// The same network for the engine "onnx", which runs it several times
	// faster; the sample padded as the description pads frames, to a multiple
	// of the pooling the graph's Resize undoes.
	const int multiple = 1 << (conesShape.levels - 1);
	// The padding pairs start with the last dimension, so width comes before height, and only the
	// right and bottom edges grow. A width of 101 gets 3 more columns; the outer remainder turns
	// the 4 that a width of 100 would get into 0.
	const torch::Tensor padded =
		torch::constant_pad_nd(sample, {0, (multiple - first.width % multiple) % multiple, 0, (multiple - first.height % multiple) % multiple});
	if (!net.exportOnnx(folder / "ConesCalibration.onnx", padded, error))
		return false;
	if (!writeModelText(folder / "ConesCalibration.yaml", conesDescription("torch", "ConesCalibration.pt"), error) ||
	    !writeModelText(folder / "ConesCalibration-ONNX.yaml", conesDescription("onnx", "ConesCalibration.onnx"), error))
		return false;
	report.files = {module, folder / "ConesCalibration.yaml", folder / "ConesCalibration.onnx", folder / "ConesCalibration-ONNX.yaml"};
	if (options.verbose)
		std::printf("cones: %lld parameters, trained in %.0f s\n", static_cast<long long>(net.parameterCount()), seconds());
	return true;
}

}    // namespace

// The header's extern declaration gives this constant external linkage; without it, a const at
// namespace scope would be visible in this file alone.
const ModelTrainer conesModelTrainer{"cones", "cone-phantom segmentation (ConesCalibration.pt/.onnx, .yaml, -ONNX.yaml): plate and cones in every frame",
                                     &trainConesModel};

}    // namespace Talvoren::Tools::Models

/*
 * Trains two small U-Nets on rendered B-mode frames, one to mark bone surfaces and one to mark
 * bright interfaces in general. Both trainers take the same path: render the examples, train on
 * random crops from boneBatch, export the network as a Torch module and an ONNX graph, and write a
 * description for each. The seeds are fixed and a step's batch follows from its number, so a run
 * draws the same data again. The ModelTrainer entries at the end make the two trainers reachable
 * from outside.
 */
#include "tools/models/BoneModel.h"
#include "tools/models/FeaturesModel.h"

#include "sdk/core/RandomGenerator.h"
#include "tools/models/UNet.h"

#include <ATen/Parallel.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace Talvoren::Tools::Models {

namespace {

constexpr std::uint64_t boneSeed = 20261214;
constexpr int boneSteps = 2000;
constexpr int boneFrames = 480;
constexpr int boneBatchSize = 8;
// Both networks train on crops of this side, so it has to be a multiple of their pooling, 8 for
// four levels and 4 for three: 96 / 8 = 12, 96 / 4 = 24.
constexpr int boneCropSide = 96;
// Four levels reach far enough down to see the shadow under a bright line.
const UNetShape boneShape{4, 6, 1, 1};

// Draws examples with replacement and cuts a random square from each; the seed fixes the draws.
// `examples` must not be empty, since the index is drawn from 0 to size - 1.
UNetBatch boneBatch(const std::vector<BoneExample>& examples, std::uint64_t seed, int batchSize = boneBatchSize)
{
	Random::Generator random(seed);
	const int side = boneCropSide;
	torch::Tensor images = torch::zeros({batchSize, 1, side, side}, torch::kFloat);
	torch::Tensor targets = torch::zeros({batchSize, 1, side, side}, torch::kFloat);
	// One example with weights is enough to make the tensor. Without one it stays undefined, which
	// is not the same as a tensor of ones.
	const bool weighted = std::any_of(examples.begin(), examples.end(), [](const BoneExample& e) { return !e.weight.empty(); });
	torch::Tensor weights = weighted ? torch::ones({batchSize, 1, side, side}, torch::kFloat) : torch::Tensor();
	float* imageValues = images.data_ptr<float>();
	float* targetValues = targets.data_ptr<float>();
	float* weightValues = weighted ? weights.data_ptr<float>() : nullptr;
	for (int n = 0; n < batchSize; ++n)
	{
		const BoneExample& e = examples[static_cast<std::size_t>(random.getUniformInt(0, static_cast<int>(examples.size()) - 1))];
		// The upper limit is included: a frame 130 wide gives 0 to 34, and 34 + 95 = 129 is its
		// last column.
		const int x0 = e.width > side ? random.getUniformInt(0, e.width - side) : 0;
		const int y0 = e.height > side ? random.getUniformInt(0, e.height - side) : 0;
		// A frame smaller than the crop fills the top left corner. The rest keeps grey 0, target 0
		// and, if weighted, weight 1, so it counts as background.
		for (int y = 0; y < std::min(side, e.height); ++y)
			for (int x = 0; x < std::min(side, e.width); ++x)
			{
				const std::size_t from = static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(e.width) + static_cast<std::size_t>(x0 + x);
				const std::size_t to = (static_cast<std::size_t>(n) * side + y) * side + x;
				imageValues[to] = e.image[from];
				targetValues[to] = e.target[from];
				// In a mixed batch, an example without weights keeps the ones set above.
				if (weightValues && !e.weight.empty())
					weightValues[to] = e.weight[from];
			}
	}
	return {images, targets, weights};
}

// The placeholders are {0} the pixel spacing, {1} the size multiple (1 << 3 = 8 for four levels),
// {2} the engine and {3} the file. Spacing and input range must match the training frames, which
// are resampled to boneModelSpacing and divided by 255. A literal brace in this text would have to
// be doubled for fmt.
std::string boneDescription(const std::string& engine, const std::string& file)
{
	return fmt::format(R"(name: bone surface segmentation
description: >-
  The probability that a pixel of a B-mode frame lies on or next to the
  bright echo line of a bone surface, at {0} mm pixels. Trained by talvoren-models on frames the
  phantom tool renders (convex and linear probes); its accuracy on patients
  is unknown.
engine: {2}
modelFile: {3}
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
    channels: 1
    activation: sigmoid
    pixelType: float
)",
	                   boneModelSpacing, 1 << (boneShape.levels - 1), engine, file);
}

// Returns false with `error` set when an option is refused or a file cannot be written; an
// exception from rendering passes through. `report.files` is set once the last file is written.
bool trainBoneModel(const std::filesystem::path& folder, const TrainingOptions& options, TrainingReport& report, std::string& error)
{
	// Holds for the whole process and stays after the return. With one thread, the order of
	// floating-point sums does not depend on the number of cores.
	at::set_num_threads(1);
	if (!options.weights.empty())
	{
		error = "starting from trained weights is not offered for this model";
		return false;
	}
	const int steps = options.steps > 0 ? options.steps : boneSteps;
	const int frames = options.frames > 0 ? options.frames : boneFrames;
	const auto started = std::chrono::steady_clock::now();
	auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

	const std::vector<BoneExample> examples = boneTrainingExamples(frames);
	if (options.verbose)
	{
		const auto withoutBone = std::count_if(examples.begin(), examples.end(), [](const BoneExample& e) {
			return std::find(e.target.begin(), e.target.end(), 1.0f) == e.target.end();
		});
		std::printf("bone: %d frames (%d without bone) rendered in %.1f s\n", frames, static_cast<int>(withoutBone), seconds());
	}

	UNet net(boneShape, boneSeed);
	UNetTraining training;
	training.steps = steps;
	training.onStep = [&](int step, float loss) {
		if (options.verbose && (step % 50 == 0 || step + 1 == steps))
			std::printf("bone: step %d loss %.4f (%.0f s)\n", step, loss, seconds());
	};
	// Each step has its own seed and so its own crops, whatever the steps before it drew.
	const std::vector<float> losses =
	    net.train([&](int step) { return boneBatch(examples, boneSeed + 1 + static_cast<std::uint64_t>(step)); }, training);
	// There is at least one loss to read, because a step count of 0 or less was replaced by the
	// default.
	report.firstLoss = losses.front();
	report.lastLoss = losses.back();

	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
	{
		error = "cannot create " + folder.string() + ": " + ec.message();
		return false;
	}
	const BoneExample& first = examples.front();
	// from_blob does not copy: the tensor looks into `examples`, which must outlive it and must
	// not be written through it.
	const torch::Tensor sample = torch::from_blob(const_cast<float*>(first.image.data()), {1, 1, first.height, first.width}, torch::kFloat);
	if (!net.exportModule(folder / "BoneSegmentation.pt", sample, error))
		return false;
	// The sample's size is a multiple of the pooling the graph's Resize undoes, as the description asks.
	const int multiple = 1 << (boneShape.levels - 1);
	// The outer remainder keeps a size that already fits from growing by a whole multiple: 130
	// gets (8 - 2) % 8 = 6 more, 136 gets 0. The pads are listed from the last dimension back:
	// left, right, top, bottom.
	const torch::Tensor padded = torch::constant_pad_nd(sample, {0, (multiple - first.width % multiple) % multiple, 0, (multiple - first.height % multiple) % multiple});
	if (!net.exportOnnx(folder / "BoneSegmentation.onnx", padded, error))
		return false;
	// The line begins with "#", so it is a comment to a YAML reader, while boneFingerprintOf can
	// still find it.
	const std::string fingerprint = boneFingerprintLine(examples);
	if (!writeModelText(folder / "BoneSegmentation-Torch.yaml", fingerprint + boneDescription("torch", "BoneSegmentation.pt"), error) ||
	    !writeModelText(folder / "BoneSegmentation-ONNX.yaml", fingerprint + boneDescription("onnx", "BoneSegmentation.onnx"), error))
		return false;
	report.files = {folder / "BoneSegmentation.pt", folder / "BoneSegmentation.onnx", folder / "BoneSegmentation-Torch.yaml",
	                folder / "BoneSegmentation-ONNX.yaml"};
	if (options.verbose)
		std::printf("bone: %lld parameters, trained in %.0f s\n", static_cast<long long>(net.parameterCount()), seconds());
	return true;
}

// The learned-feature registration's weighting ("Models/DISA/Weighting/…"):
// the same frames, the target every bright interface the phantom shows. No
// anatomy-trained weighting exists here, so the "Abdomen" and "Brain" entries
// both serve this one network.
constexpr std::uint64_t weightingSeed = 20261216;
constexpr int weightingSteps = 300;
constexpr int weightingFrames = 160;
constexpr int weightingBatchSize = 4;
const UNetShape weightingShape{3, 4, 1, 1};

std::string weightingDescription(const std::string& engine, const std::string& file)
{
	return fmt::format(R"(name: echogenic interface weighting
description: >-
  The probability that a pixel of a B-mode frame lies on an echogenic
  interface (skin, fascia, a bright inclusion, a bone surface), at {0} mm
  pixels: where the learned-feature registration trusts the ultrasound.
  Trained by talvoren-models on frames the phantom tool renders; no
  anatomy-trained weighting exists, and its accuracy on patients is unknown.
engine: {2}
modelFile: {3}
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
    channels: 1
    activation: sigmoid
    pixelType: float
)",
	                   boneModelSpacing, 1 << (weightingShape.levels - 1), engine, file);
}

// Follows trainBoneModel, but its examples carry no weights, so boneBatch gives an undefined
// weight tensor. The files go into a subfolder of `root`.
bool trainWeightingModel(const std::filesystem::path& root, const TrainingOptions& options, TrainingReport& report, std::string& error)
{
	at::set_num_threads(1);
	if (!options.weights.empty())
	{
		error = "starting from trained weights is not offered for this model";
		return false;
	}
	const int steps = options.steps > 0 ? options.steps : weightingSteps;
	const int frames = options.frames > 0 ? options.frames : weightingFrames;
	const auto started = std::chrono::steady_clock::now();
	auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
	const std::vector<BoneExample> examples = weightingTrainingExamples(frames);
	UNet net(weightingShape, weightingSeed);
	UNetTraining training;
	training.steps = steps;
	training.onStep = [&](int step, float loss) {
		if (options.verbose && (step % 50 == 0 || step + 1 == steps))
			std::printf("weighting: step %d loss %.4f (%.0f s)\n", step, loss, seconds());
	};
	const std::vector<float> losses = net.train(
	    [&](int step) { return boneBatch(examples, weightingSeed + 1 + static_cast<std::uint64_t>(step), weightingBatchSize); }, training);
	report.firstLoss = losses.front();
	report.lastLoss = losses.back();

	const std::filesystem::path folder = root / "DISA" / "Weighting";
	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
	{
		error = "cannot create " + folder.string() + ": " + ec.message();
		return false;
	}
	const BoneExample& first = examples.front();
	const torch::Tensor sample = torch::from_blob(const_cast<float*>(first.image.data()), {1, 1, first.height, first.width}, torch::kFloat);
	const int multiple = 1 << (weightingShape.levels - 1);
	const torch::Tensor padded = torch::constant_pad_nd(sample, {0, (multiple - first.width % multiple) % multiple, 0, (multiple - first.height % multiple) % multiple});
	// The loop below appends, so entries already in the report have to go first.
	report.files.clear();
	const std::string fingerprint = boneFingerprintLine(examples);
	for (const char* name : {"Abdomen", "Brain"})
	{
		const std::string base = name;
		if (!net.exportModule(folder / (base + ".pt"), sample, error) || !net.exportOnnx(folder / (base + ".onnx"), padded, error) ||
		    !writeModelText(folder / (base + "-Torch.yaml"), fingerprint + weightingDescription("torch", base + ".pt"), error) ||
		    !writeModelText(folder / (base + "-ONNX.yaml"), fingerprint + weightingDescription("onnx", base + ".onnx"), error))
			return false;
		// These endings have to match the names written just above, or the report would list files
		// that do not exist.
		for (const char* suffix : {".pt", ".onnx", "-Torch.yaml", "-ONNX.yaml"})
			report.files.push_back(folder / (base + suffix));
	}
	if (options.verbose)
		std::printf("weighting: %lld parameters, trained in %.0f s\n", static_cast<long long>(net.parameterCount()), seconds());
	return true;
}

}    // namespace

// The examples are rendered one after another from the seed, so a shorter run gives the same
// opening frames as a longer one. That lets a fingerprint be worked out again from a few frames.
std::vector<BoneExample> boneTrainingExamples(int frames)
{
	return renderBoneExamples(boneSeed, frames);
}

// With `true`, bright structures count as target along with bone, and the lines are neither
// widened nor weighted.
std::vector<BoneExample> weightingTrainingExamples(int frames)
{
	return renderBoneExamples(weightingSeed, frames, true);
}

const ModelTrainer weightingModelTrainer{"weighting",
                                         "learned-feature registration weighting (DISA/Weighting/Abdomen, Brain .pt/.onnx, -Torch.yaml, -ONNX.yaml): "
                                         "echogenic interfaces per pixel",
                                         &trainWeightingModel};

const ModelTrainer boneModelTrainer{"bone", "bone-surface segmentation (BoneSegmentation.pt/.onnx, -Torch.yaml, -ONNX.yaml): the bone surface's probability per pixel",
                                    &trainBoneModel};

}    // namespace Talvoren::Tools::Models

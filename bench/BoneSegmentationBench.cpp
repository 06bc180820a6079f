// Bone segmentation on 256 x 256 frames.
// - Prediction per engine ("torch", "onnx") of one small convolutional
//   network written for both, through MachineLearningModel::predict on 8
//   frames (frames/s), beside the bare engine call (Engine::Model::forward)
//   on the same frames as prepared tensors, in the same run: the difference
//   is what the learning library adds, the ratio of the bare figures is the
//   engines' own.
// - The same two figures for the shipped bone model (its descriptions
//   "Models/BoneSegmentation-Torch.yaml" and "-ONNX.yaml"), on frames at its
//   own 0.6 mm pixels so that it sees 256 x 256.
// - Detection (connected components, confidence, column means) and the
//   refinement on the frame (resampling to 0.35 mm, band, edge, smoothing)
//   per frame, beside one plain pass over the same pixels (a sum over the map
//   and the frame).
// Every engine runs on one thread.
#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "us/learning/BoneSegmentationBaseAlgorithm.h"
#include "us/plugin/Repository_TalvorenUSModels.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

using namespace Talvoren;

namespace {

// Frame side in pixels. The tensors below are filled by one linear index over 256 x 256 = 65536
// values, so images, maps and tensors must all keep this size.
constexpr int kBoneSize = 256;
constexpr int kBoneFrames = 8;

// Weights for the small network, drawn from a fixed seed so that each construction gives identical
// numbers. That lets the torch and the onnx file describe the same function, which the comparison
// of the two engines rests on. Kernel shapes read output channels, input channels, height, width.
struct BoneBenchWeights
{
	ML::Tensor w1{{8, 1, 3, 3}}, b1{{8}}, w2{{8, 8, 3, 3}}, b2{{8}}, w3{{1, 8, 1, 1}}, b3{{1}};
	BoneBenchWeights()
	{
		std::mt19937 random(5);
		std::normal_distribution<float> normal(0.0f, 0.2f);
		// All six tensors draw from one generator in this order, so reordering the list or
		// changing a shape alters the values of every tensor after it.
		for (ML::Tensor* t : {&w1, &b1, &w2, &b2, &w3, &b3})
			for (size_t i = 0; i < t->numberOfValues(); ++i)
				t->data()[i] = normal(random);
	}
};

/// Three convolutions (1 → 8 → 8 → 1 channels) with ReLU between them and a sigmoid.
ByteBuffer boneBenchNetwork(const std::string& engine)
{
	// Rebuilt on each call, yet equal each time because of the fixed seed, whichever engine is
	// asked for.
	const BoneBenchWeights w;
	std::string error;
	std::optional<ByteBuffer> bytes;
	if (engine == "torch")
	{
		ML::TorchScriptWriter writer("SmallNet");
		writer.addParameter("w1", w.w1);
		writer.addParameter("b1", w.b1);
		writer.addParameter("w2", w.w2);
		writer.addParameter("b2", w.b2);
		writer.addParameter("w3", w.w3);
		writer.addParameter("b3", w.b3);
		// A 3 x 3 kernel with one pixel of padding keeps the frame size (256 + 2 - 3 + 1 = 256),
		// so the output map matches the input pixel for pixel. The last convolution is 1 x 1 and
		// needs no padding.
		writer.define("def forward(self, x):\n"
					  "    y = torch.relu(torch.conv2d(x, self.w1, self.b1, [1, 1], [1, 1]))\n"
					  "    y = torch.relu(torch.conv2d(y, self.w2, self.b2, [1, 1], [1, 1]))\n"
					  "    return torch.sigmoid(torch.conv2d(y, self.w3, self.b3))\n");
		bytes = writer.save(error);
	}
	else
	{
		ML::OnnxWriter writer("SmallNet");
		writer.addInput("x", {1, 1, -1, -1});
		writer.addInitializer("w1", w.w1);
		writer.addInitializer("b1", w.b1);
		writer.addInitializer("w2", w.w2);
		writer.addInitializer("b2", w.b2);
		writer.addInitializer("w3", w.w3);
		writer.addInitializer("b3", w.b3);
		// ONNX lists the padding for the start and then the end of both axes, so four ones equal
		// the [1, 1] of the torch version. Both variants must change together.
		const std::vector<ML::OnnxWriter::Attribute> same = {{"kernel_shape", std::vector<int64_t>{3, 3}}, {"pads", std::vector<int64_t>{1, 1, 1, 1}}};
		// Nodes are joined by value names: c1 leaves this convolution and enters the Relu, whose
		// r1 feeds the next one, down to y, the declared output.
		writer.addNode("Conv", {"x", "w1", "b1"}, {"c1"}, same);
		writer.addNode("Relu", {"c1"}, {"r1"});
		writer.addNode("Conv", {"r1", "w2", "b2"}, {"c2"}, same);
		writer.addNode("Relu", {"c2"}, {"r2"});
		writer.addNode("Conv", {"r2", "w3", "b3"}, {"c3"}, {{"kernel_shape", std::vector<int64_t>{1, 1}}});
		writer.addNode("Sigmoid", {"c3"}, {"y"});
		writer.addOutput("y", {1, 1, -1, -1});
		bytes = writer.save(error);
	}
	// A failed writer leaves the reason in error. It is raised as an exception because the callers
	// take the returned bytes without a check.
	if (!bytes)
		throw std::runtime_error(error);
	// The move is spelled out because the optional's content, unlike a plain local variable, would
	// otherwise be copied on return.
	return std::move(*bytes);
}

// Builds the input set with a generator seeded anew on each call, so every benchmark sees the same
// pixels and only the spacing differs. The generator runs on from frame to frame, which gives each
// of the 8 frames its own noise.
std::unique_ptr<SharedImageSet> boneBenchFrames(double spacing = 0.2)
{
	auto set = std::make_unique<SharedImageSet>();
	std::mt19937 random(3);
	for (int f = 0; f < kBoneFrames; ++f)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, kBoneSize, kBoneSize));
		// A bright band five rows high over noise of 0 to 89. It drops one row every 16 columns:
		// at x = 0 it covers rows 158 to 162, at x = 255 (255 / 16 = 15) rows 173 to 177.
		for (int y = 0; y < kBoneSize; ++y)
			for (int x = 0; x < kBoneSize; ++x)
				image->at(x, y) = static_cast<uint8_t>(std::abs(y - 160 - x / 16) < 3 ? 240 : random() % 90);
		image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		set->add(std::static_pointer_cast<MemImage>(image));
	}
	return set;
}

// Translates the benchmark argument: 0 is torch, anything else onnx, matching the Arg(0) and
// Arg(1) of the registrations.
const char* boneBenchEngine(const benchmark::State& state)
{
	return state.range(0) == 0 ? "torch" : "onnx";
}

// Times the full path through the learning library. The generated network and its description are
// put into a local repository, the model is created from there by name, and each iteration then
// predicts the whole set of frames.
void BM_BonePredict(benchmark::State& state)
{
	const std::string engine = boneBenchEngine(state);
	ML::Engine::find(engine)->setThreadCount(1);
	Resource::EmbeddedRepository repository("BoneBenchModels", Resource::EmbeddedRepository::Plain);
	const std::string file = engine == "torch" ? "SmallNet.pt" : "SmallNet.onnx";
	repository.addOwnedEntry("Models/BoneBench/" + file, boneBenchNetwork(engine));
	// The description names the model file without its folder; both entries are stored under
	// Models/BoneBench/. The range of 0 to 255 goes with the division by 255 that
	// BM_BoneEngineForward applies to its tensors.
	repository.addOwnedEntry("Models/BoneBench/SmallNet.yaml",
		ByteBuffer::fromString("engine: " + engine + "\nmodelFile: " + file +
			"\ninput:\n  normalization:\n    mode: range\n    range: [0, 255]\noutputs:\n  - channels: 1\n"));
	// The repository is a local object registered by address, so it is taken out again right after
	// the creation and before the early return below. Otherwise the registry would keep a pointer
	// to a destroyed object.
	Resource::addRepository(&repository);
	auto model = ML::MachineLearningModel::create("Models/BoneBench/SmallNet.yaml", ML::ImagePrediction);
	Resource::removeRepository(&repository);
	if (!model)
	{
		state.SkipWithError("The model cannot be created.");
		return;
	}
	const auto input = boneBenchFrames();
	// Untimed runs first, so that one-time work of the first predictions stays out of the measured
	// loop.
	for (int i = 0; i < 3; ++i)
		model->predict(*input);
	for (auto _ : state)
		benchmark::DoNotOptimize(model->predict(*input));
	state.SetLabel(engine);
	// One iteration handles all 8 frames, so 10 iterations count as 80 items and the reported rate
	// is in frames, not sets.
	state.SetItemsProcessed(state.iterations() * kBoneFrames);
}

// The counterpart of BM_BonePredict without the learning library: same network bytes, same frames,
// same single thread, but the engine is loaded and called directly.
void BM_BoneEngineForward(benchmark::State& state)
{
	const std::string engine = boneBenchEngine(state);
	std::shared_ptr<ML::Engine> e = ML::Engine::find(engine);
	e->setThreadCount(1);
	std::string error;
	// Kept in a named variable until the function ends, so the view given to load stays valid for
	// as long as the model is used.
	const ByteBuffer bytes = boneBenchNetwork(engine);
	auto model = e->load(bytes.view(), error);
	if (!model)
	{
		state.SkipWithError(error.c_str());
		return;
	}
	const auto input = boneBenchFrames();
	// The conversion to floating point happens before the timed loop, which therefore measures
	// forward alone. A band pixel of 240 becomes about 0.94.
	std::vector<ML::Tensor> tensors;
	for (int f = 0; f < kBoneFrames; ++f)
	{
		ML::Tensor t({1, 1, kBoneSize, kBoneSize});
		const auto* pixels = static_cast<const uint8_t*>(input->mem(f)->data());
		for (size_t i = 0; i < t.numberOfValues(); ++i)
			t.data()[i] = pixels[i] / 255.0f;
		tensors.push_back(std::move(t));
	}
	ML::Tensor output;
	for (int i = 0; i < 3; ++i)
		model->forward(tensors[0], output, error);
	// One call per frame, with the output tensor reused. Google Benchmark allows leaving the loop
	// early only after SkipWithError, so the error is reported before the return.
	for (auto _ : state)
		for (const ML::Tensor& t : tensors)
			if (!model->forward(t, output, error))
			{
				state.SkipWithError(error.c_str());
				return;
			}
	state.SetLabel(engine);
	state.SetItemsProcessed(state.iterations() * kBoneFrames);
}

// Same procedure as BM_BonePredict, with the model taken from the plug-in's own repository, which
// is likewise registered only while the model is created.
void BM_BoneShippedModelPredict(benchmark::State& state)
{
	const std::string engine = boneBenchEngine(state);
	ML::Engine::find(engine)->setThreadCount(1);
	Repository_TalvorenUSModels repository;
	Resource::addRepository(&repository);
	auto model = ML::MachineLearningModel::create(engine == "torch" ? "Models/BoneSegmentation-Torch.yaml" : "Models/BoneSegmentation-ONNX.yaml",
	                                              ML::ImagePrediction);
	Resource::removeRepository(&repository);
	if (!model)
	{
		state.SkipWithError("The shipped model cannot be created.");
		return;
	}
	// The coarser spacing changes only the stated pixel size; the pixel values are those of the
	// small network's frames.
	const auto input = boneBenchFrames(0.6);
	for (int i = 0; i < 3; ++i)
		model->predict(*input);
	for (auto _ : state)
		benchmark::DoNotOptimize(model->predict(*input));
	state.SetLabel(engine);
	state.SetItemsProcessed(state.iterations() * kBoneFrames);
}

// Fetches the model file straight from the repository object, so nothing has to be registered.
// Frames and loop match BM_BoneShippedModelPredict, which keeps the two figures comparable.
void BM_BoneShippedEngineForward(benchmark::State& state)
{
	const std::string engine = boneBenchEngine(state);
	std::shared_ptr<ML::Engine> e = ML::Engine::find(engine);
	e->setThreadCount(1);
	Repository_TalvorenUSModels repository;
	const std::optional<ByteBuffer> bytes = repository.fetch(engine == "torch" ? "Models/BoneSegmentation.pt" : "Models/BoneSegmentation.onnx");
	// Preset for the case that fetch finds nothing: load is then not called, and this text is what
	// the skipped benchmark shows.
	std::string error = "The shipped model's file is missing.";
	auto model = bytes ? e->load(bytes->view(), error) : nullptr;
	if (!model)
	{
		state.SkipWithError(error.c_str());
		return;
	}
	const auto input = boneBenchFrames(0.6);
	std::vector<ML::Tensor> tensors;
	for (int f = 0; f < kBoneFrames; ++f)
	{
		ML::Tensor t({1, 1, kBoneSize, kBoneSize});
		const auto* pixels = static_cast<const uint8_t*>(input->mem(f)->data());
		for (size_t i = 0; i < t.numberOfValues(); ++i)
			t.data()[i] = pixels[i] / 255.0f;
		tensors.push_back(std::move(t));
	}
	ML::Tensor output;
	for (int i = 0; i < 3; ++i)
		model->forward(tensors[0], output, error);
	for (auto _ : state)
		for (const ML::Tensor& t : tensors)
			if (!model->forward(t, output, error))
			{
				state.SkipWithError(error.c_str());
				return;
			}
	state.SetLabel(engine);
	state.SetItemsProcessed(state.iterations() * kBoneFrames);
}

/// A frame with a bright sloping line and the map a model would give for it.
struct BoneBenchFrame
{
	std::shared_ptr<SharedImage> frame, map;
	BoneBenchFrame()
	{
		std::mt19937 random(7);
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, kBoneSize, kBoneSize));
		auto probability = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, kBoneSize, kBoneSize));
		for (int y = 0; y < kBoneSize; ++y)
			for (int x = 0; x < kBoneSize; ++x)
			{
				// The same band as in boneBenchFrames. The map is 0.9 exactly where the frame is
				// bright and 0.02 elsewhere, so detection and refinement look at the same line.
				const bool bone = std::abs(y - 160 - x / 16) < 3;
				image->at(x, y) = static_cast<uint8_t>(bone ? 240 : random() % 90);
				probability->at(x, y) = bone ? 0.9f : 0.02f;
			}
		// Both images need the same spacing, or points found in the map would fall beside the line
		// in the frame.
		image->setSpacing(Eigen::Vector3d(0.2, 0.2, 1.0), true);
		probability->setSpacing(Eigen::Vector3d(0.2, 0.2, 1.0), true);
		frame = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
		map = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(probability));
	}
};

// Runs the steps after the prediction on a ready-made map, so no model is loaded and the engines
// have no part in the time.
void BM_BoneDetectionAndRefinement(benchmark::State& state)
{
	const BoneBenchFrame data;
	SharedImageSet none;
	US::BoneSegmentationBaseAlgorithm bone(none);
	// Set before the loop because computeSegmentedBone receives only the detected points, while
	// the refinement works on the frame.
	bone.setCurrentFrame(data.frame);
	size_t points = 0;
	for (auto _ : state)
	{
		const auto detected = bone.computeDetectedBone(*data.map);
		points = bone.computeSegmentedBone(detected.points).size();
		benchmark::DoNotOptimize(points);
	}
	state.counters["points"] = static_cast<double>(points);
	state.SetItemsProcessed(state.iterations());
}

// Lower bound for the benchmark above: one multiplication and addition for each of the 65536
// pixels. Both count one item, a single frame, per iteration.
void BM_BonePlainPass(benchmark::State& state)
{
	const BoneBenchFrame data;
	const auto* map = static_cast<const float*>(data.map->mem()->data());
	const auto* frame = static_cast<const uint8_t*>(data.frame->mem()->data());
	for (auto _ : state)
	{
		double sum = 0.0;
		for (int i = 0; i < kBoneSize * kBoneSize; ++i)
			sum += map[i] * frame[i];
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations());
}

}    // namespace

// Each model benchmark is registered once per engine, argument 0 for torch and 1 for onnx. The
// last two use no engine and take no argument.
BENCHMARK(BM_BonePredict)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoneEngineForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoneShippedModelPredict)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoneShippedEngineForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoneDetectionAndRefinement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BonePlainPass)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

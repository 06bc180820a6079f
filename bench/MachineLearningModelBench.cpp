// Prediction of a small convolutional network on 8 frames of 256 x 256
// through MachineLearningModel::predict (frames/s), beside the same module's
// own forward called directly through libtorch on the same frames as
// prepared tensors, in the same run: the ratio of the two figures is what the
// library adds (conversion, normalisation, activation, building the result).
// Both run libtorch on one thread.
#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/TorchScriptWriter.h"

#include <ATen/Parallel.h>
#include <ATen/ops/from_blob.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>

#include <benchmark/benchmark.h>

#include <random>
#include <sstream>

using namespace Talvoren;

namespace {

// Two benchmarks run the same small network on identical input, since the weights and the frames
// come from generators with fixed seeds. BM_Predict registers the serialised network and a YAML
// description in an in-memory repository, creates a model from them and passes the whole image set
// to predict. BM_ModuleForward loads the same bytes straight into libtorch and calls forward frame
// by frame on scaled float tensors. Each warms up with three passes before timing and counts
// kFrames per iteration, so the two rates compare directly.
constexpr int kSize = 256;
constexpr int kFrames = 8;

// Takes the generator by reference, so each call continues the sequence: the order of the calls in
// network() decides which weights a parameter gets.
ML::Tensor randomTensor(std::vector<int64_t> shape, std::mt19937& random, float scale)
{
	ML::Tensor t(std::move(shape));
	std::normal_distribution<float> normal(0.0f, scale);
	for (size_t i = 0; i < t.numberOfValues(); ++i)
		t.data()[i] = normal(random);
	return t;
}

/// Three convolutions (1 → 8 → 8 → 1 channels) with ReLU between them.
ByteBuffer network()
{
	std::mt19937 random(5);
	ML::TorchScriptWriter writer("SmallNet");
	writer.addParameter("w1", randomTensor({8, 1, 3, 3}, random, 0.3f));
	writer.addParameter("b1", randomTensor({8}, random, 0.1f));
	writer.addParameter("w2", randomTensor({8, 8, 3, 3}, random, 0.1f));
	writer.addParameter("b2", randomTensor({8}, random, 0.1f));
	writer.addParameter("w3", randomTensor({1, 8, 1, 1}, random, 0.3f));
	writer.addParameter("b3", randomTensor({1}, random, 0.1f));
	// The names after self must match those given to addParameter. Padding of 1 keeps the 3 x 3
	// convolutions at full size (256 + 2 - 3 + 1 = 256), and the last one is 1 x 1 and needs none.
	writer.define("def forward(self, x):\n"
				  "    y = torch.relu(torch.conv2d(x, self.w1, self.b1, [1, 1], [1, 1]))\n"
				  "    y = torch.relu(torch.conv2d(y, self.w2, self.b2, [1, 1], [1, 1]))\n"
				  "    return torch.conv2d(y, self.w3, self.b3)\n");
	std::string error;
	std::optional<ByteBuffer> bytes = writer.save(error);
	if (!bytes)
		throw std::runtime_error(error);
	// The explicit move is needed because *bytes is not itself a local variable; without it the
	// buffer would be copied.
	return std::move(*bytes);
}

// Serialises the network on the first call only. Both benchmarks call it before their timed loops,
// so that cost stays out of the figures.
const ByteBuffer& networkBytes()
{
	static const ByteBuffer bytes = network();
	return bytes;
}

std::unique_ptr<SharedImageSet> frames()
{
	auto set = std::make_unique<SharedImageSet>();
	std::mt19937 random(3);
	for (int f = 0; f < kFrames; ++f)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, kSize, kSize));
		// The cast keeps the low 8 bits of each draw, which covers the full range 0 to 255.
		for (uint8_t& v : *image)
			v = static_cast<uint8_t>(random());
		image->setSpacing(Eigen::Vector3d(0.2, 0.2, 1.0), true);
		set->add(std::static_pointer_cast<MemImage>(image));
	}
	return set;
}

void BM_Predict(benchmark::State& state)
{
	if (auto torch = ML::Engine::find("torch"))
		torch->setThreadCount(1);
	Resource::EmbeddedRepository repository("BenchModels", Resource::EmbeddedRepository::Plain);
	repository.addOwnedEntry("Models/Bench/SmallNet.pt", ByteBuffer(networkBytes().view()));
	// The range 0 to 255 matches the division by 255 in BM_ModuleForward. The sigmoid has no
	// counterpart there, so its cost counts towards the library's share.
	repository.addOwnedEntry("Models/Bench/SmallNet.yaml", ByteBuffer::fromString("engine: torch\n"
																				   "modelFile: SmallNet.pt\n"
																				   "input:\n"
																				   "  normalization:\n"
																				   "    mode: range\n"
																				   "    range: [0, 255]\n"
																				   "outputs:\n"
																				   "  - channels: 1\n"
																				   "    activation: sigmoid\n"));
	Resource::addRepository(&repository);
	auto model = ML::MachineLearningModel::create("Models/Bench/SmallNet.yaml", ML::ImagePrediction);
	// The repository is a local registered by address, so it is removed before any return can
	// leave a dangling pointer behind.
	Resource::removeRepository(&repository);
	if (!model)
	{
		state.SkipWithError("The model cannot be created.");
		return;
	}
	const auto input = frames();
	// TorchScript profiles and optimises a module in its first runs.
	for (int i = 0; i < 3; ++i)
		model->predict(*input);
	for (auto _ : state)
	{
		auto result = model->predict(*input);
		if (!result)
		{
			state.SkipWithError("The prediction failed.");
			return;
		}
		benchmark::DoNotOptimize(result.get());
	}
	// One iteration predicts all 8 frames: 100 iterations in 2 s give 400 frames/s.
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

void BM_ModuleForward(benchmark::State& state)
{
	at::set_num_threads(1);
	std::istringstream stream(std::string(networkBytes().view().asStringView()));
	torch::jit::Module module = torch::jit::load(stream, c10::Device(c10::kCPU));
	module.eval();
	// The same frames, already as the normalised tensors the module takes.
	const auto input = frames();
	// Owns the floats that the tensors merely point to, so it must outlive them. When the outer
	// vector grows, the inner vectors are moved and keep their heap buffers, so pointers taken
	// earlier stay valid.
	std::vector<std::vector<float>> values;
	std::vector<at::Tensor> tensors;
	for (int f = 0; f < kFrames; ++f)
	{
		const auto* image = static_cast<const TypedImage<uint8_t>*>(input->mem(f));
		values.emplace_back(image->begin(), image->end());
		for (float& v : values.back())
			v /= 255.0f;
		// from_blob copies nothing; the shape is batch, channel, height, width.
		tensors.push_back(at::from_blob(values.back().data(), {1, 1, kSize, kSize}, at::TensorOptions().dtype(at::kFloat)));
	}
	// Holds until the function returns, so warm-up and timed runs both go without autograd
	// tracking.
	c10::InferenceMode inference;
	for (int i = 0; i < 3; ++i)
		for (const at::Tensor& t : tensors)
			module.forward({t});
	for (auto _ : state)
	{
		for (const at::Tensor& t : tensors)
		{
			at::Tensor out = module.forward({t}).toTensor();
			benchmark::DoNotOptimize(out.data_ptr<float>());
		}
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_Predict)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ModuleForward)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_MAIN();

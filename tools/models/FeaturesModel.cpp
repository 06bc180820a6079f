#include "tools/models/FeaturesModel.h"

#include "sdk/core/ByteBufferView.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/Tensor.h"
#include "sdk/ml/TorchScriptWriter.h"

#include <ATen/Parallel.h>
#include <torch/optim/adam.h>
#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace Talvoren::Tools::Models {

namespace {

constexpr std::uint64_t featuresSeed = 20261215;
constexpr int featuresSteps = 600;
constexpr int featuresExamplesCount = 400;
constexpr int featuresSide = 20;
constexpr int featuresBatchSize = 4;
constexpr int featuresWidth = 8;
constexpr int featuresChannels = 8;
// Three 3³ convolutions see the 7³ patch the LC2 target is taken over; the
// loss leaves out the margin where their zero padding reaches in.
constexpr int featuresMargin = 3;

/// Three 3 × 3 × 3 convolutions with ReLU, then a 1 × 1 × 1 one to the
/// features: small enough to run over a whole CT in seconds on one thread.
class FeatureNet
{
public:
	FeatureNet(std::uint64_t seed)
	{
		torch::manual_seed(seed);
		add("w1", {featuresWidth, 1, 3, 3, 3});
		add("w2", {featuresWidth, featuresWidth, 3, 3, 3});
		add("w3", {featuresWidth, featuresWidth, 3, 3, 3});
		add("w4", {featuresChannels, featuresWidth, 1, 1, 1});
	}

	torch::Tensor forward(const torch::Tensor& x) const
	{
		torch::Tensor y = torch::relu(torch::conv3d(x, p(0), p(1), 1, 1));
		y = torch::relu(torch::conv3d(y, p(2), p(3), 1, 1));
		y = torch::relu(torch::conv3d(y, p(4), p(5), 1, 1));
		return torch::conv3d(y, p(6), p(7));
	}

	std::vector<torch::Tensor> tensors() const
	{
		std::vector<torch::Tensor> all;
		for (const auto& [name, value] : m_parameters)
			all.push_back(value);
		return all;
	}

	std::int64_t parameterCount() const
	{
		std::int64_t count = 0;
		for (const auto& [name, value] : m_parameters)
			count += value.numel();
		return count;
	}

	ML::TorchScriptWriter scriptWriter() const
	{
		ML::TorchScriptWriter writer("FeatureNet");
		for (const auto& [name, value] : m_parameters)
			writer.addParameter(name, tensor(value));
		writer.define("def forward(self, x):\n"
		              "    y = torch.relu(torch.conv3d(x, self.w1, self.b1, 1, 1))\n"
		              "    y = torch.relu(torch.conv3d(y, self.w2, self.b2, 1, 1))\n"
		              "    y = torch.relu(torch.conv3d(y, self.w3, self.b3, 1, 1))\n"
		              "    return torch.conv3d(y, self.w4, self.b4)\n");
		return writer;
	}

	ML::OnnxWriter onnxWriter() const
	{
		ML::OnnxWriter writer("FeatureNet", 13);
		writer.addInput("x", {1, 1, -1, -1, -1});
		writer.addOutput("y", {1, featuresChannels, -1, -1, -1});
		for (const auto& [name, value] : m_parameters)
			writer.addInitializer(name, tensor(value));
		std::string x = "x";
		for (int l = 1; l <= 3; ++l)
		{
			const std::string c = fmt::format("c{}", l), r = fmt::format("r{}", l);
			writer.addNode("Conv", {x, fmt::format("w{}", l), fmt::format("b{}", l)}, {c},
			               {{"kernel_shape", std::vector<int64_t>{3, 3, 3}}, {"pads", std::vector<int64_t>{1, 1, 1, 1, 1, 1}}});
			writer.addNode("Relu", {c}, {r});
			x = r;
		}
		writer.addNode("Conv", {x, "w4", "b4"}, {"y"}, {{"kernel_shape", std::vector<int64_t>{1, 1, 1}}});
		return writer;
	}

private:
	void add(const std::string& weightName, const std::vector<int64_t>& shape)
	{
		const int64_t fanIn = shape[1] * shape[2] * shape[3] * shape[4];
		torch::Tensor weight = (torch::randn(shape, torch::kFloat) * std::sqrt(2.0 / static_cast<double>(fanIn))).set_requires_grad(true);
		torch::Tensor bias = torch::zeros({shape[0]}, torch::kFloat).set_requires_grad(true);
		m_parameters.emplace_back(weightName, weight);
		m_parameters.emplace_back("b" + weightName.substr(1), bias);
	}
	const torch::Tensor& p(std::size_t i) const { return m_parameters[i].second; }

	static ML::Tensor tensor(const torch::Tensor& value)
	{
		const torch::Tensor values = value.detach().contiguous().to(torch::kFloat);
		std::vector<float> copy(static_cast<std::size_t>(values.numel()));
		std::memcpy(copy.data(), values.data_ptr<float>(), copy.size() * sizeof(float));
		return ML::Tensor(std::vector<int64_t>(values.sizes().begin(), values.sizes().end()), std::move(copy));
	}

	std::vector<std::pair<std::string, torch::Tensor>> m_parameters;
};

/// Loads a written model file with `engineName` and compares its output on
/// `sample` with the network's own: false with the reason when it cannot be
/// loaded or differs by more than `tolerance`.
bool featuresCheckExport(const std::string& engineName, const std::filesystem::path& path, const FeatureNet& net, const torch::Tensor& sample,
                         double tolerance, std::string& error)
{
	const std::shared_ptr<ML::Engine> engine = ML::Engine::find(engineName);
	if (!engine)
	{
		error = fmt::format("the engine \"{}\" is not registered", engineName);
		return false;
	}
	std::ifstream in(path, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::unique_ptr<ML::Engine::Model> model = engine->load(ByteBufferView(bytes), error);
	if (!model)
	{
		error = fmt::format("{} cannot be loaded: {}", path.filename().string(), error);
		return false;
	}
	ML::Tensor input(std::vector<int64_t>(sample.sizes().begin(), sample.sizes().end()));
	std::memcpy(input.data(), sample.data_ptr<float>(), input.numberOfValues() * sizeof(float));
	ML::Tensor output;
	if (!model->forward(input, output, error))
	{
		error = fmt::format("{} fails: {}", path.filename().string(), error);
		return false;
	}
	torch::Tensor expected;
	{
		torch::NoGradGuard noGradients;
		expected = net.forward(sample).contiguous();
	}
	if (std::vector<int64_t>(expected.sizes().begin(), expected.sizes().end()) != output.shape())
	{
		error = fmt::format("{} returns the shape {}", path.filename().string(), output.shapeText());
		return false;
	}
	double largest = 0.0;
	for (std::size_t i = 0; i < output.numberOfValues(); ++i)
		largest = std::max(largest, static_cast<double>(std::abs(expected.data_ptr<float>()[i] - output.data()[i])));
	if (largest > tolerance)
	{
		error = fmt::format("{} differs from the trained network by {}", path.filename().string(), largest);
		return false;
	}
	return true;
}

std::string featuresDescription(const std::string& side, const std::string& engine, const std::string& file, double low, double high)
{
	return fmt::format(R"(name: {0} features
description: >-
  Dense features of a {0} volume at {1} mm voxels, {2} per voxel: their dot
  product with the other modality's features at the same place stands in
  for the LC2 of the {3}-voxel patch around it. Trained by talvoren-models on
  randomised phantoms (compounded ultrasound and CT at random offsets); its
  accuracy on patients is unknown.
engine: {4}
modelFile: {5}
input:
  channels: 1
  dimension: 3
  normalization:
    mode: range
    range: [{6}, {7}]
outputs:
  - prediction: image
    channels: {2}
    pixelType: float
)",
	                   side, featuresSpacing, featuresChannels, 2 * featuresPatchRadius + 1, engine, file, low, high);
}

bool trainFeaturesModel(const std::filesystem::path& root, const TrainingOptions& options, TrainingReport& report, std::string& error)
{
	at::set_num_threads(1);
	if (!options.weights.empty())
	{
		error = "starting from trained weights is not offered for this model";
		return false;
	}
	const int steps = options.steps > 0 ? options.steps : featuresSteps;
	const int count = options.frames > 0 ? options.frames : featuresExamplesCount;
	const auto started = std::chrono::steady_clock::now();
	auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };

	const std::vector<FeaturesExample> examples = renderFeaturesExamples(featuresSeed, count, featuresSide);
	if (options.verbose)
		std::printf("features: %d cubes of %d³ rendered in %.1f s\n", count, featuresSide, seconds());

	FeatureNet ultrasoundNet(featuresSeed + 1), ctNet(featuresSeed + 2);
	std::vector<torch::Tensor> parameters = ultrasoundNet.tensors();
	for (const torch::Tensor& t : ctNet.tensors())
		parameters.push_back(t);
	const double rate = 3e-3;
	torch::optim::Adam optimizer(parameters, torch::optim::AdamOptions(rate));

	const int s = featuresSide, inner = featuresSide - 2 * featuresMargin;
	std::uint64_t state = featuresSeed + 3;
	auto draw = [&](int n) {
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(n));
	};
	for (int step = 0; step < steps; ++step)
	{
		torch::Tensor us = torch::empty({featuresBatchSize, 1, s, s, s}, torch::kFloat);
		torch::Tensor ct = torch::empty({featuresBatchSize, 1, s, s, s}, torch::kFloat);
		torch::Tensor target = torch::empty({featuresBatchSize, inner, inner, inner}, torch::kFloat);
		for (int b = 0; b < featuresBatchSize; ++b)
		{
			const FeaturesExample& e = examples[static_cast<std::size_t>(draw(static_cast<int>(examples.size())))];
			const std::size_t n = e.ultrasound.size();
			std::memcpy(us.data_ptr<float>() + b * n, e.ultrasound.data(), n * sizeof(float));
			std::memcpy(ct.data_ptr<float>() + b * n, e.ct.data(), n * sizeof(float));
			float* t = target.data_ptr<float>() + static_cast<std::size_t>(b) * inner * inner * inner;
			for (int z = 0; z < inner; ++z)
				for (int y = 0; y < inner; ++y)
					for (int x = 0; x < inner; ++x)
						*t++ = e.lc2[(static_cast<std::size_t>(z + featuresMargin) * s + y + featuresMargin) * s + x + featuresMargin];
		}
		const torch::Tensor dot = (ultrasoundNet.forward(us) * ctNet.forward(ct)).sum(1);
		const torch::Tensor inside = dot.slice(1, featuresMargin, s - featuresMargin).slice(2, featuresMargin, s - featuresMargin).slice(3, featuresMargin, s - featuresMargin);
		const torch::Tensor loss = torch::mse_loss(inside, target);
		optimizer.zero_grad();
		loss.backward();
		optimizer.step();
		// The rate falls linearly to a tenth at the last step.
		const double share = 1.0 - 0.9 * static_cast<double>(step + 1) / std::max(1, steps);
		for (auto& group : optimizer.param_groups())
			static_cast<torch::optim::AdamOptions&>(group.options()).lr(rate * share);
		const float value = loss.item<float>();
		if (step == 0)
			report.firstLoss = value;
		report.lastLoss = value;
		if (options.verbose && (step % 100 == 0 || step + 1 == steps))
			std::printf("features: step %d loss %.5f (%.0f s)\n", step, value, seconds());
	}

	const std::filesystem::path folder = root / "DISA" / "Features";
	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
	{
		error = "cannot create " + folder.string() + ": " + ec.message();
		return false;
	}
	const FeaturesExample& first = examples.front();
	struct Side
	{
		const FeatureNet& net;
		const std::vector<float>& sample;
		const char* file;
		const char* description;
		const char* kind;
		double low, high;
	};
	const Side sides[] = {{ultrasoundNet, first.ultrasound, "DISA-US-Features", "us", "ultrasound", 0.0, 255.0},
	                      {ctNet, first.ct, "DISA-Volume-Features", "volume", "CT", featuresCtLow, featuresCtHigh}};
	report.files.clear();
	for (const Side& side : sides)
	{
		const torch::Tensor sample = torch::from_blob(const_cast<float*>(side.sample.data()), {1, 1, s, s, s}, torch::kFloat).clone();
		const std::filesystem::path pt = folder / (std::string(side.file) + ".pt"), onnx = folder / (std::string(side.file) + ".onnx");
		if (!side.net.scriptWriter().saveToFile(pt, error) || !featuresCheckExport("torch", pt, side.net, sample, 1e-5, error))
			return false;
		if (!side.net.onnxWriter().saveToFile(onnx, error) || !featuresCheckExport("onnx", onnx, side.net, sample, 1e-4, error))
			return false;
		const std::filesystem::path torchText = folder / (std::string(side.description) + "-Torch.yaml");
		const std::filesystem::path onnxText = folder / (std::string(side.description) + "-ONNX.yaml");
		if (!writeModelText(torchText, featuresDescription(side.kind, "torch", pt.filename().string(), side.low, side.high), error) ||
		    !writeModelText(onnxText, featuresDescription(side.kind, "onnx", onnx.filename().string(), side.low, side.high), error))
			return false;
		for (const auto& file : {pt, onnx, torchText, onnxText})
			report.files.push_back(file);
	}
	if (options.verbose)
		std::printf("features: %lld parameters per network, trained in %.0f s\n", static_cast<long long>(ultrasoundNet.parameterCount()), seconds());
	return true;
}

}    // namespace

const ModelTrainer featuresModelTrainer{
    "features",
    "learned-feature registration (DISA/Features/DISA-US-Features, DISA-Volume-Features .pt/.onnx, us-/volume-Torch.yaml, -ONNX.yaml): "
    "ultrasound and CT features whose dot product approximates LC2",
    &trainFeaturesModel};

}    // namespace Talvoren::Tools::Models

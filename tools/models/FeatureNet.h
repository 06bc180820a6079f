#pragma once

// The learned features' networks as the training makes them: the network,
// its scores against LC2 on cubes and along lines through the truth, and its
// files and their descriptions. Uses libtorch: included by the trainers'
// C++17 sources only.

#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/Tensor.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "tools/models/FeaturesModel.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::Tools::Models {

// Eight channels of width and eight features were too few for the dot
// product to follow LC2 (r about 0.7 on unseen cubes however long the
// training); sixteen with one more 1³ layer reach above 0.8 and still run
// over a CT in seconds.
inline constexpr int featuresWidth = 16;
inline constexpr int featuresHidden = 1;
inline constexpr int featuresChannels = 16;
// The last layer starts small: at the usual scale the first dot products
// are tens of times the LC2 range and the first steps only undo that.
inline constexpr double featuresOutputScale = 0.2;
// Three 3³ convolutions see the 7³ patch the LC2 target is taken over; the
// loss leaves out the margin where their zero padding reaches in.
inline constexpr int featuresMargin = 3;

/// One convolution of the network: a 3³ one (padded by one) or a 1³ one, with
/// ReLU after every layer but the last.
struct FeatureLayer
{
	int in = 0, out = 0, kernel = 3;
};

/// Three 3 × 3 × 3 convolutions with ReLU, then 1 × 1 × 1 ones to the
/// features: small enough to run over a whole CT in seconds on one thread.
class FeatureNet
{
public:
	FeatureNet(std::uint64_t seed, int width = featuresWidth, int hidden = featuresHidden, int channels = featuresChannels)
	{
		torch::manual_seed(seed);
		m_layers = {{1, width, 3}, {width, width, 3}, {width, width, 3}};
		for (int h = 0; h < hidden; ++h)
			m_layers.push_back({width, width, 1});
		m_layers.push_back({width, channels, 1});
		for (std::size_t l = 0; l < m_layers.size(); ++l)
			add(fmt::format("w{}", l + 1), {m_layers[l].out, m_layers[l].in, m_layers[l].kernel, m_layers[l].kernel, m_layers[l].kernel},
			    l + 1 < m_layers.size() ? 1.0 : featuresOutputScale);
	}

	int channels() const { return m_layers.back().out; }

	torch::Tensor forward(const torch::Tensor& x) const
	{
		torch::Tensor y = x;
		for (std::size_t l = 0; l < m_layers.size(); ++l)
		{
			y = torch::conv3d(y, p(2 * l), p(2 * l + 1), 1, m_layers[l].kernel / 2);
			if (l + 1 < m_layers.size())
				y = torch::relu(y);
		}
		return y;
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
		std::string code = "def forward(self, x):\n    y = x\n";
		for (std::size_t l = 0; l < m_layers.size(); ++l)
		{
			const std::string conv = fmt::format("torch.conv3d(y, self.w{0}, self.b{0}, 1, {1})", l + 1, m_layers[l].kernel / 2);
			code += l + 1 < m_layers.size() ? fmt::format("    y = torch.relu({})\n", conv) : fmt::format("    return {}\n", conv);
		}
		writer.define(code);
		return writer;
	}

	ML::OnnxWriter onnxWriter() const
	{
		ML::OnnxWriter writer("FeatureNet", 13);
		writer.addInput("x", {1, 1, -1, -1, -1});
		writer.addOutput("y", {1, channels(), -1, -1, -1});
		for (const auto& [name, value] : m_parameters)
			writer.addInitializer(name, tensor(value));
		std::string x = "x";
		for (std::size_t l = 0; l < m_layers.size(); ++l)
		{
			const bool last = l + 1 == m_layers.size();
			const int k = m_layers[l].kernel, pad = k / 2;
			const std::string c = last ? std::string("y") : fmt::format("c{}", l + 1), r = fmt::format("r{}", l + 1);
			writer.addNode("Conv", {x, fmt::format("w{}", l + 1), fmt::format("b{}", l + 1)}, {c},
			               {{"kernel_shape", std::vector<int64_t>{k, k, k}}, {"pads", std::vector<int64_t>{pad, pad, pad, pad, pad, pad}}});
			if (last)
				break;
			writer.addNode("Relu", {c}, {r});
			x = r;
		}
		return writer;
	}

private:
	void add(const std::string& weightName, const std::vector<int64_t>& shape, double scale)
	{
		const int64_t fanIn = shape[1] * shape[2] * shape[3] * shape[4];
		torch::Tensor weight = (torch::randn(shape, torch::kFloat) * (scale * std::sqrt(2.0 / static_cast<double>(fanIn)))).set_requires_grad(true);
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

	std::vector<FeatureLayer> m_layers;
	std::vector<std::pair<std::string, torch::Tensor>> m_parameters;
};

/// How a pair does on groups it never saw: Pearson's r of the dot product
/// against LC2 per inner voxel; r of the cubes' mean change from the CT at
/// the truth to each moved CT, dot product against LC2; and the share of
/// moved CTs whose LC2 falls from the truth's for which the dot product
/// falls too (the truth ranked above them).
struct FeaturesScore
{
	double voxel = 0.0, change = 0.0, ranked = 0.0;
};

FeaturesScore featuresScore(const FeatureNet& us, const FeatureNet& ct, const std::vector<FeaturesExample>& cubes);

using FeaturesForward = std::function<torch::Tensor(const torch::Tensor&)>;

/// Where the mean dot product over the covered voxels of a whole recording
/// peaks along `line`, refined by a parabola through the highest value and
/// its neighbours, less the truth's position.
double featuresLinePeakOffTheTruth(const FeaturesForward& us, const FeaturesForward& ct, const FeaturesLine& line);
double featuresLinePeakOffTheTruth(const FeatureNet& us, const FeatureNet& ct, const FeaturesLine& line);

/// Pearson's r between the two networks' dot product and the LC2 target over
/// the cubes' inner voxels.
double featuresCorrelation(const FeatureNet& us, const FeatureNet& ct, const std::vector<FeaturesExample>& cubes);

/// Pearson's r of the dot product against LC2 over the cubes' inner voxels
/// and over the cubes' means, as the model test measures the shipped pair.
std::pair<double, double> featuresVoxelAndMeanCorrelation(const FeatureNet& us, const FeatureNet& ct, const std::vector<FeaturesExample>& cubes);

/// A written model's forward pass through the engine that loads it: the
/// same measure for networks that are only files (the shipped pair).
FeaturesForward featuresFileForward(const std::filesystem::path& path, std::string& error);

/// Loads a written model file with `engineName` and compares its output on
/// `sample` with the network's own: false with the reason when it cannot be
/// loaded or differs by more than `tolerance`.
bool featuresCheckExport(const std::string& engineName, const std::filesystem::path& path, const FeatureNet& net, const torch::Tensor& sample,
                         double tolerance, std::string& error);

std::string featuresDescription(const std::string& side, const std::string& engine, const std::string& file, double low, double high, bool clip);

/// Writes the pair's TorchScript files and their descriptions into `folder`,
/// as a training writes them: what the registration loads.
bool featuresWriteTorch(const std::filesystem::path& folder, const FeatureNet& us, const FeatureNet& ct, std::string& error);

}    // namespace Talvoren::Tools::Models

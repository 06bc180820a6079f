// The learned features' networks: their scores against LC2, and the checks
// and descriptions of their files.
#include "tools/models/FeatureNet.h"

#include "sdk/core/ByteBufferView.h"
#include "sdk/ml/Engine.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace Talvoren::Tools::Models {

namespace {

/// The two networks' dot product over a cube, one value a voxel, and a call
/// of `visit(dot, target)` for each of the cube's inner voxels (the margin
/// the convolutions' padding reaches into left out).
template <typename Visit>
void featuresVisitInnerVoxels(const FeatureNet& us, const FeatureNet& ct, const FeaturesExample& e, Visit&& visit)
{
	const int s = e.side;
	// The tensors are views of the example's vectors, so the example must outlive them. The
	// callers switch gradients off before coming here.
	const torch::Tensor u = torch::from_blob(const_cast<float*>(e.ultrasound.data()), {1, 1, s, s, s}, torch::kFloat);
	const torch::Tensor c = torch::from_blob(const_cast<float*>(e.ct.data()), {1, 1, s, s, s}, torch::kFloat);
	// Summing over dimension 1 removes the channels and leaves (1, s, s, s). The values must lie
	// contiguously for the flat index below, in which x runs fastest.
	const torch::Tensor dot = (us.forward(u) * ct.forward(c)).sum(1).contiguous();
	const float* d = dot.data_ptr<float>();
	for (int z = featuresMargin; z < s - featuresMargin; ++z)
		for (int y = featuresMargin; y < s - featuresMargin; ++y)
			for (int x = featuresMargin; x < s - featuresMargin; ++x)
			{
				const std::size_t i = (static_cast<std::size_t>(z) * s + y) * s + x;
				visit(double(d[i]), double(e.lc2[i]));
			}
}

/// Pearson's r of pairs of values given one at a time.
struct FeaturesPearson
{
	// Running sums are enough for the correlation, so no values are stored. The pairs (1, 2) and
	// (3, 6) give a covariance of 10 - 2 * 4 = 2 and variances of 1 and 4, so r = 2 / 2 = 1. Both
	// sides must vary, or the divisor becomes zero.
	double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
	void add(double a, double b) { sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, n += 1; }
	double r() const
	{
		const double cov = sab / n - sa / n * sb / n, va = saa / n - sa / n * sa / n, vb = sbb / n - sb / n * sb / n;
		return cov / std::sqrt(va * vb);
	}
};

}    // namespace

// The voxels of all cubes go into one sum, so differences between cubes count as well as those
// within a cube, and a larger cube weighs more.
double featuresCorrelation(const FeatureNet& us, const FeatureNet& ct, const std::vector<FeaturesExample>& cubes)
{
	torch::NoGradGuard noGradients;
	FeaturesPearson voxels;
	for (const FeaturesExample& e : cubes)
		featuresVisitInnerVoxels(us, ct, e, [&](double a, double b) { voxels.add(a, b); });
	return voxels.r();
}

std::pair<double, double> featuresVoxelAndMeanCorrelation(const FeatureNet& us, const FeatureNet& ct, const std::vector<FeaturesExample>& cubes)
{
	torch::NoGradGuard noGradients;
	// The second sum gets one pair a cube, the means over its inner voxels, so there every cube
	// weighs the same. At least two cubes are needed for it to mean anything.
	FeaturesPearson voxels, means;
	for (const FeaturesExample& e : cubes)
	{
		double a = 0.0, b = 0.0, n = 0.0;
		featuresVisitInnerVoxels(us, ct, e, [&](double dot, double target) {
			voxels.add(dot, target);
			a += dot, b += target, n += 1;
		});
		means.add(a / n, b / n);
	}
	return {voxels.r(), means.r()};
}

// Expects the cubes in consecutive groups of featuresGroupSize, the first of each group being the
// reference for the others. Besides the correlation over voxels, it measures whether the networks'
// mean score changes within a group as the mean LC2 does. Each cube passes through the networks
// twice, once for the correlation and once for its mean.
FeaturesScore featuresScore(const FeatureNet& us, const FeatureNet& ct, const std::vector<FeaturesExample>& cubes)
{
	torch::NoGradGuard noGradients;
	FeaturesScore result;
	result.voxel = featuresCorrelation(us, ct, cubes);
	std::vector<double> dotMeans, targetMeans;
	for (const FeaturesExample& e : cubes)
	{
		const int s = e.side;
		const torch::Tensor u = torch::from_blob(const_cast<float*>(e.ultrasound.data()), {1, 1, s, s, s}, torch::kFloat);
		const torch::Tensor c = torch::from_blob(const_cast<float*>(e.ct.data()), {1, 1, s, s, s}, torch::kFloat);
		const torch::Tensor dot = (us.forward(u) * ct.forward(c)).sum(1);
		// The channel dimension is gone after the sum, so dimensions 1, 2 and 3 are z, y and x.
		// The loop below averages the target over the same voxels, which keeps the two means
		// comparable.
		const torch::Tensor inside = dot.slice(1, featuresMargin, s - featuresMargin).slice(2, featuresMargin, s - featuresMargin).slice(3, featuresMargin, s - featuresMargin);
		dotMeans.push_back(inside.mean().item<double>());
		double t = 0.0, n = 0.0;
		for (int z = featuresMargin; z < s - featuresMargin; ++z)
			for (int y = featuresMargin; y < s - featuresMargin; ++y)
				for (int x = featuresMargin; x < s - featuresMargin; ++x)
					t += e.lc2[(static_cast<std::size_t>(z) * s + y) * s + x], n += 1;
		targetMeans.push_back(t / n);
	}
	FeaturesPearson changes;
	double falls = 0, held = 0;
	// An incomplete group at the end is left out: with groups of 4, ten cubes give two groups and
	// the last two cubes are not compared.
	for (std::size_t g = 0; g + featuresGroupSize <= cubes.size(); g += featuresGroupSize)
		for (int k = 1; k < featuresGroupSize; ++k)
		{
			// Positive values are a fall from the group's first cube to its k-th.
			const double a = dotMeans[g] - dotMeans[g + k], b = targetMeans[g] - targetMeans[g + k];
			changes.add(a, b);
			// Only pairs whose target falls are ranked, and a pair holds when the networks' score
			// falls too; an unchanged score does not count. Two held out of three falls give 0.67,
			// and no falls at all give 0.
			if (b > 0.0)
			{
				falls += 1;
				held += a > 0.0 ? 1.0 : 0.0;
			}
		}
	result.change = changes.r();
	result.ranked = falls > 0 ? held / falls : 0.0;
	return result;
}

// Scores each CT volume of the line against the one ultrasound volume, takes the position with the
// highest score, refines it between the neighbouring positions and returns its signed distance
// from the truth. The ultrasound features are computed once, as only the CT changes along the
// line.
double featuresLinePeakOffTheTruth(const FeaturesForward& us, const FeaturesForward& ct, const FeaturesLine& line)
{
	torch::NoGradGuard noGradients;
	const std::vector<int64_t> shape{1, 1, line.depth, line.height, line.width};
	const torch::Tensor u = us(torch::from_blob(const_cast<float*>(line.ultrasound.data()), shape, torch::kFloat));
	// The covered voxels away from the volume's faces, where the networks'
	// zero padding reaches in.
	torch::Tensor mask = torch::zeros(shape, torch::kFloat);
	float* m = mask.data_ptr<float>();
	for (int z = 0, i = 0; z < line.depth; ++z)
		for (int y = 0; y < line.height; ++y)
			for (int x = 0; x < line.width; ++x, ++i)
			{
				// The smallest of the three coordinates checks the three lower faces at once; the
				// upper faces need one test each, as the sides may differ in length.
				const bool inner = std::min({x, y, z}) >= featuresMargin && x < line.width - featuresMargin && y < line.height - featuresMargin &&
				                   z < line.depth - featuresMargin;
				m[i] = inner && line.covered[static_cast<std::size_t>(i)] ? 1.0f : 0.0f;
			}
	// The floor of 1 prevents a division by zero when no voxel is left in the mask. The count is
	// the same for every CT, so it scales the scores without moving the peak.
	const double count = std::max(1.0, mask.sum().item<double>());
	std::vector<double> values;
	for (const std::vector<float>& c : line.cts)
	{
		const torch::Tensor f = ct(torch::from_blob(const_cast<float*>(c.data()), shape, torch::kFloat));
		// Keeping the summed channel as a dimension of size 1 gives the product the mask's shape.
		values.push_back(((u * f).sum(1, true) * mask).sum().item<double>() / count);
	}
	// Equal scores keep the earliest position.
	std::size_t best = 0;
	for (std::size_t i = 1; i < values.size(); ++i)
		if (values[i] > values[best])
			best = i;
	double peak = line.positions[best];
	// A peak at either end of the line has a neighbour on one side only, so it stays at its own
	// position.
	if (best > 0 && best + 1 < values.size())
	{
		// The top of the parabola through the three scores: 1, 4 and 3 give a denominator of -4
		// and a shift of 0.5 * (1 - 3) / -4 = 0.25 steps towards the higher neighbour. As the
		// middle score is the highest, the shift stays within half a step. The formula takes the
		// positions to be evenly spaced.
		const double a = values[best - 1], b = values[best], c = values[best + 1], denominator = a - 2.0 * b + c;
		if (denominator < 0.0)
			peak += 0.5 * (a - c) / denominator * (line.positions[best + 1] - line.positions[best]);
	}
	return peak - line.truth;
}

double featuresLinePeakOffTheTruth(const FeatureNet& us, const FeatureNet& ct, const FeaturesLine& line)
{
	return featuresLinePeakOffTheTruth([&](const torch::Tensor& x) { return us.forward(x); }, [&](const torch::Tensor& x) { return ct.forward(x); },
	                                   line);
}

// On failure the result is an empty function and the error is filled, so callers must test it
// before the call.
FeaturesForward featuresFileForward(const std::filesystem::path& path, std::string& error)
{
	const std::shared_ptr<ML::Engine> engine = ML::Engine::find("torch");
	if (!engine)
	{
		error = "the engine \"torch\" is not registered";
		return {};
	}
	std::ifstream in(path, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// Shared ownership lets the returned function be copied, and the model lives as long as any
	// copy of it does.
	std::shared_ptr<ML::Engine::Model> model(engine->load(ByteBufferView(bytes), error).release());
	if (!model)
	{
		error = fmt::format("{} cannot be loaded: {}", path.string(), error);
		return {};
	}
	return [model](const torch::Tensor& x) {
		// The memcpy below needs the values in one unbroken block, which a sliced or permuted
		// tensor does not have.
		const torch::Tensor values = x.contiguous();
		ML::Tensor input(std::vector<int64_t>(values.sizes().begin(), values.sizes().end()));
		std::memcpy(input.data(), values.data_ptr<float>(), input.numberOfValues() * sizeof(float));
		ML::Tensor output;
		std::string failed;
		// A forward function has no error argument, so a failed run can only be reported by an
		// exception.
		if (!model->forward(input, output, failed))
			throw std::runtime_error(failed);
		// The view points into the local output, which is gone after the return; the clone gives
		// the result its own memory.
		return torch::from_blob(output.data(), output.shape(), torch::kFloat).clone();
	};
}

// Runs the written file through the named engine and the network in memory on the same sample, and
// accepts the file when the shapes match and no value differs by more than the tolerance, taken as
// an absolute difference.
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
	// The sample is copied as it lies in memory, so it must hold floats and be contiguous already.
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
	// The shapes are compared first because the loop below reads both arrays up to the output's
	// number of values.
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

std::string featuresDescription(const std::string& side, const std::string& engine, const std::string& file, double low, double high, bool clip)
{
	// The clip entry brings its own line break and indent, so it leaves no blank line when absent
	// and lines up with the range when present. The patch width follows from the radius: a radius
	// of 3 gives 7 voxels.
	return fmt::format(R"(name: {0} features
description: >-
  Dense features of {9} {0} volume at {1} mm voxels, {2} per voxel: their dot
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
    range: [{6}, {7}]{8}
outputs:
  - prediction: image
    channels: {2}
    pixelType: float
)",
	                   side, featuresSpacing, featuresChannels, 2 * featuresPatchRadius + 1, engine, file, low, high, clip ? "\n    clip: true" : "",
	                   side == "ultrasound" ? "an" : "a");
}

// The folder must exist already. Each network is saved before the description that names it, and
// the first failure ends the loop, so the ultrasound files may be in place when the CT side fails.
bool featuresWriteTorch(const std::filesystem::path& folder, const FeatureNet& us, const FeatureNet& ct, std::string& error)
{
	const std::pair<const FeatureNet*, bool> sides[] = {{&us, true}, {&ct, false}};
	for (const auto& [net, ultrasound] : sides)
	{
		const std::string file = ultrasound ? "DISA-US-Features.pt" : "DISA-Volume-Features.pt";
		if (!net->scriptWriter().saveToFile(folder / file, error))
			return false;
		// Ultrasound grey values are scaled from their full 8-bit range, while CT is scaled from a
		// chosen window and needs the clipping for values outside it.
		const std::string text = ultrasound ? featuresDescription("ultrasound", "torch", file, 0.0, 255.0, false)
		                                    : featuresDescription("CT", "torch", file, featuresCtLow, featuresCtHigh, true);
		if (!writeModelText(folder / (ultrasound ? "us-Torch.yaml" : "volume-Torch.yaml"), text, error))
			return false;
	}
	return true;
}

}    // namespace Talvoren::Tools::Models

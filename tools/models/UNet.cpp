/*
 * Builds a 2D U-Net on libtorch from a seed, trains it, and writes it as a TorchScript module or
 * an ONNX graph. One list of convolutions fixes the parameters' names and sizes, and the forward
 * pass, the script text and the graph all look weights up by those names. The network's structure
 * is therefore spelled out several times, and a change to one must be made in the others. Each
 * export reads its file back through an inference engine and compares the result with the forward
 * pass here. Stored parameters can replace the current ones if names and sizes match.
 */
#include "tools/models/UNet.h"

#include "sdk/core/ByteBufferView.h"
#include "sdk/core/RandomGenerator.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/Tensor.h"
#include "sdk/ml/TorchScriptWriter.h"

#include <c10/core/InferenceMode.h>
#include <torch/nn/functional/loss.h>
#include <torch/optim/adam.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>
#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace Talvoren::Tools::Models {

namespace {

// Gives for example "down0_conv1"; the constructor, both exports and loadModule depend on this
// spelling, so changing it makes earlier modules unloadable.
std::string unetConvName(const char* part, int level, int index)
{
	return fmt::format("{}{}_conv{}", part, level, index);
}

/// The names of the convolutions in forward order: (name, input channels, output channels, kernel size).
struct UNetConv
{
	std::string name;
	int in;
	int out;
	int kernel;
};

// Follows the channel count through the network. With 1 input channel, base width 8 and 3 levels,
// the way down gives 1→8→8, 8→16→16 and 16→32→32, and the way up 32+16→16→16 and 16+8→8→8, before
// the last convolution maps 8 to the outputs.
std::vector<UNetConv> unetConvolutions(const UNetShape& s)
{
	std::vector<UNetConv> convs;
	int channels = s.inputChannels;
	for (int l = 0; l < s.levels; ++l)
	{
		const int width = s.baseWidth << l;
		convs.push_back({unetConvName("down", l, 0), channels, width, 3});
		convs.push_back({unetConvName("down", l, 1), width, width, 3});
		channels = width;
	}
	for (int l = s.levels - 2; l >= 0; --l)
	{
		const int width = s.baseWidth << l;
		// The upsampled channels and the skip's are concatenated in forward, so this input width
		// is their sum.
		convs.push_back({unetConvName("up", l, 0), channels + width, width, 3});
		convs.push_back({unetConvName("up", l, 1), width, width, 3});
		channels = width;
	}
	// A kernel of 1 mixes the channels of each pixel without looking at its neighbours.
	convs.push_back({"out", channels, s.outputChannels, 1});
	return convs;
}

torch::Tensor unetConv(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias, bool relu)
{
	// Half the kernel, rounded down, keeps height and width: 1 for a kernel of 3, 0 for a kernel
	// of 1.
	const int64_t pad = weight.size(2) / 2;
	torch::Tensor y = torch::conv2d(x, weight, bias, {1, 1}, {pad, pad});
	return relu ? torch::relu(y) : y;
}

}    // namespace

// The weights are drawn one after the other in the order of the convolution list, so the same seed
// and shape give the same start; reordering the list would change every weight drawn after the
// change.
UNet::UNet(const UNetShape& shape, std::uint64_t seed)
	: m_shape(shape)
{
	if (shape.levels < 1 || shape.levels > 6 || shape.baseWidth < 1 || shape.inputChannels < 1 || shape.outputChannels < 1)
		throw std::invalid_argument("A U-Net needs 1 to 6 levels and positive widths and channel counts.");
	Random::Generator random(seed);
	for (const UNetConv& c : unetConvolutions(shape))
	{
		// Widened before multiplying, so that the product is not computed in int.
		const int64_t count = int64_t(c.out) * c.in * c.kernel * c.kernel;
		std::vector<float> values(static_cast<std::size_t>(count));
		// He initialisation keeps the activations' scale through the ReLUs.
		const double deviation = std::sqrt(2.0 / (c.in * c.kernel * c.kernel));
		// For a first layer with 1 input channel and a 3×3 kernel the deviation is sqrt(2/9),
		// about 0.47.
		for (float& v : values)
			v = static_cast<float>(random.getNormal(0.0, deviation));
		// from_blob only borrows the vector's memory, which ends with this iteration; the clone
		// gives the parameter storage of its own. Gradients are switched on after it, so that the
		// parameter is a leaf the optimiser accepts.
		torch::Tensor weight = torch::from_blob(values.data(), {c.out, c.in, c.kernel, c.kernel}, torch::kFloat).clone();
		m_parameters.emplace_back(c.name + "_weight", weight.set_requires_grad(true));
		m_parameters.emplace_back(c.name + "_bias", torch::zeros({c.out}, torch::kFloat).set_requires_grad(true));
	}
}

std::int64_t UNet::parameterCount() const
{
	std::int64_t count = 0;
	for (const auto& [name, value] : m_parameters)
		count += value.numel();
	return count;
}

// A linear search by name. An unknown name is a programming error in the naming, hence a
// logic_error and not an error text.
torch::Tensor& UNet::parameter(const std::string& name)
{
	for (auto& [key, value] : m_parameters)
		if (key == name)
			return value;
	throw std::logic_error("The U-Net has no parameter " + name);
}

const torch::Tensor& UNet::parameter(const std::string& name) const
{
	return const_cast<UNet*>(this)->parameter(name);
}

// Takes batch, channels, height and width and returns raw logits of the same height and width;
// train applies the sigmoid or softmax itself. Each pooling halves the sides, so both must be at
// least 2^(levels - 1) pixels.
torch::Tensor UNet::forward(const torch::Tensor& images) const
{
	auto conv = [&](const torch::Tensor& x, const std::string& name, bool relu = true) {
		return unetConv(x, parameter(name + "_weight"), parameter(name + "_bias"), relu);
	};
	std::vector<torch::Tensor> skips;
	torch::Tensor x = images;
	for (int l = 0; l < m_shape.levels; ++l)
	{
		if (l > 0)
			x = torch::max_pool2d(x, {2, 2}, {2, 2});
		x = conv(conv(x, unetConvName("down", l, 0)), unetConvName("down", l, 1));
		skips.push_back(x);
	}
	for (int l = m_shape.levels - 2; l >= 0; --l)
	{
		const torch::Tensor& skip = skips[static_cast<std::size_t>(l)];
		// Upsampling to the skip's own size rather than by 2 lets odd sides through: 5 pixels pool
		// to 2 and come back as 5, so the concatenation fits.
		x = torch::upsample_nearest2d(x, std::vector<int64_t>{skip.size(2), skip.size(3)});
		x = torch::cat({x, skip}, 1);
		x = conv(conv(x, unetConvName("up", l, 0)), unetConvName("up", l, 1));
	}
	// No ReLU here, since logits must be able to go negative.
	return conv(x, "out", false);
}

// The parameters are read as self.<name>, so the names must be those scriptWriter adds to the
// module.
std::string UNet::source() const
{
	// The same operations as `forward`, written out level by level.
	std::string s = "def forward(self, x):\n";
	auto conv = [&](const std::string& out, const std::string& in, const std::string& name, int pad, bool relu) {
		const std::string call = fmt::format("torch.conv2d({}, self.{}_weight, self.{}_bias, [1, 1], [{}, {}])", in, name, name, pad, pad);
		s += fmt::format("    {} = {}\n", out, relu ? "torch.relu(" + call + ")" : call);
	};
	for (int l = 0; l < m_shape.levels; ++l)
	{
		const std::string skip = fmt::format("skip{}", l);
		if (l > 0)
			s += fmt::format("    x = torch.max_pool2d(skip{}, [2, 2], [2, 2])\n", l - 1);
		conv("x", "x", unetConvName("down", l, 0), 1, true);
		conv(skip, "x", unetConvName("down", l, 1), 1, true);
	}
	// The way up starts from the deepest level; with a single level this hands skip0 straight to
	// the last convolution.
	s += fmt::format("    x = skip{}\n", m_shape.levels - 1);
	for (int l = m_shape.levels - 2; l >= 0; --l)
	{
		s += fmt::format("    x = torch.upsample_nearest2d(x, [skip{0}.size(2), skip{0}.size(3)])\n", l);
		s += fmt::format("    x = torch.cat([x, skip{}], 1)\n", l);
		conv("x", "x", unetConvName("up", l, 0), 1, true);
		conv("x", "x", unetConvName("up", l, 1), 1, true);
	}
	conv("x", "x", "out", 0, false);
	s += "    return x\n";
	return s;
}

// Runs one optimiser step per batch and returns each step's loss, measured before that step's
// update. The number of output channels chooses the loss: one channel is a yes/no mask, more are
// exclusive classes. Only the former uses the batch's weights, and only in its cross-entropy.
std::vector<float> UNet::train(const std::function<UNetBatch(int step)>& source, const UNetTraining& settings)
{
	// These handles share storage with m_parameters, so the optimiser's updates reach the network
	// without copying back.
	std::vector<torch::Tensor> trained;
	for (auto& [name, value] : m_parameters)
		trained.push_back(value);
	torch::optim::Adam optimiser(trained, torch::optim::AdamOptions(settings.learningRate));
	std::vector<float> losses;
	for (int step = 0; step < settings.steps; ++step)
	{
		// The rate falls linearly from the first step to the last. With a rate of 0.001, a final
		// share of 0.1 and 11 steps, step 5 has share 0.5 and runs at 0.001 · (1 - 0.5 · 0.9) =
		// 0.00055. A single step keeps the full rate and avoids dividing by zero.
		const double share = settings.steps > 1 ? static_cast<double>(step) / (settings.steps - 1) : 0.0;
		for (auto& group : optimiser.param_groups())
			static_cast<torch::optim::AdamOptions&>(group.options()).lr(settings.learningRate * (1.0 - share * (1.0 - settings.finalLearningRateShare)));
		const UNetBatch batch = source(step);
		// backward adds to the stored gradients, so the previous step's must be cleared first.
		optimiser.zero_grad();
		const torch::Tensor logits = forward(batch.images);
		torch::Tensor loss;
		if (m_shape.outputChannels == 1)
		{
			const torch::Tensor target = batch.targets.to(torch::kFloat);
			const torch::Tensor p = torch::sigmoid(logits);
			// Dice is taken over the whole batch at once. The added ones keep the quotient defined
			// for an empty target: with hardly any probability predicted it is near 1, and the
			// term costs almost nothing.
			const torch::Tensor dice = (2.0 * (p * target).sum() + 1.0) / (p.sum() + target.sum() + 1.0);
			const torch::Tensor crossEntropy = batch.weights.defined()
			                                       ? torch::binary_cross_entropy_with_logits(logits, target, batch.weights.to(torch::kFloat))
			                                       : torch::binary_cross_entropy_with_logits(logits, target);
			loss = crossEntropy + (1.0 - dice);
		}
		else
		{
			const torch::Tensor p = torch::softmax(logits, 1);
			// Targets are class indices without a channel axis. one_hot appends the classes as the
			// last axis, and permute moves them to axis 1, where the logits have them.
			const torch::Tensor target = torch::one_hot(batch.targets, m_shape.outputChannels).permute({0, 3, 1, 2}).to(torch::kFloat);
			// Summing over batch, height and width leaves one Dice value per class.
			const std::vector<int64_t> axes{0, 2, 3};
			const torch::Tensor dice = (2.0 * (p * target).sum(axes) + 1.0) / (p.sum(axes) + target.sum(axes) + 1.0);
			// The slice drops class 0 from the Dice mean; it still counts in the cross-entropy.
			loss = torch::nll_loss2d(torch::log_softmax(logits, 1), batch.targets) + (1.0 - dice.slice(0, 1).mean());
		}
		loss.backward();
		optimiser.step();
		const float value = loss.item<float>();
		losses.push_back(value);
		if (settings.onStep)
			settings.onStep(step, value);
	}
	return losses;
}

ML::TorchScriptWriter UNet::scriptWriter(const std::string& className) const
{
	ML::TorchScriptWriter writer(className);
	for (const auto& [name, value] : m_parameters)
	{
		// The raw copy below reads the values as one unbroken run of floats, which contiguous and
		// the conversion ensure.
		const torch::Tensor values = value.detach().contiguous().to(torch::kFloat);
		std::vector<float> copy(static_cast<std::size_t>(values.numel()));
		std::memcpy(copy.data(), values.data_ptr<float>(), copy.size() * sizeof(float));
		writer.addParameter(name, ML::Tensor(std::vector<int64_t>(values.sizes().begin(), values.sizes().end()), std::move(copy)));
	}
	writer.define(source());
	return writer;
}

// Checks the file as written, not the writer in memory: it is reloaded by the "torch" engine, run
// on the sample and compared with forward. A failed check returns false but leaves the file in
// place.
bool UNet::exportModule(const std::filesystem::path& path, const torch::Tensor& sample, std::string& error, double tolerance,
                        double* largestDifference) const
{
	if (!scriptWriter("UNet").saveToFile(path, error))
		return false;
	const std::shared_ptr<ML::Engine> engine = ML::Engine::find("torch");
	if (!engine)
	{
		error = "the engine \"torch\" is not registered";
		return false;
	}
	std::ifstream in(path, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::unique_ptr<ML::Engine::Model> model = engine->load(ByteBufferView(bytes), error);
	if (!model)
	{
		error = "the written module cannot be loaded: " + error;
		return false;
	}
	const torch::Tensor input = sample.detach().contiguous().to(torch::kFloat);
	ML::Tensor mlInput(std::vector<int64_t>(input.sizes().begin(), input.sizes().end()));
	std::memcpy(mlInput.data(), input.data_ptr<float>(), mlInput.numberOfValues() * sizeof(float));
	ML::Tensor mlOutput;
	if (!model->forward(mlInput, mlOutput, error))
	{
		error = "the written module fails: " + error;
		return false;
	}
	torch::Tensor expected;
	{
		torch::NoGradGuard noGradients;
		expected = forward(input).contiguous();
	}
	// Equal shapes are required before the loop below, which indexes both outputs by the same
	// counter.
	if (std::vector<int64_t>(expected.sizes().begin(), expected.sizes().end()) != mlOutput.shape())
	{
		error = "the written module returns the shape " + mlOutput.shapeText();
		return false;
	}
	const float* values = expected.data_ptr<float>();
	double largest = 0.0;
	for (std::size_t i = 0; i < mlOutput.numberOfValues(); ++i)
		largest = std::max(largest, static_cast<double>(std::abs(values[i] - mlOutput.data()[i])));
	// Set before the tolerance is tested, so the caller learns the difference even when the check
	// fails.
	if (largestDifference)
		*largestDifference = largest;
	if (!(largest <= tolerance))
	{
		error = fmt::format("the written module differs from the trained network by up to {}", largest);
		return false;
	}
	return true;
}

// Replaces all parameters or none: every stored tensor is checked and cloned before the first is
// copied in, so a false return leaves the network as it was.
bool UNet::loadModule(const std::filesystem::path& path, std::string& error)
{
	std::vector<torch::Tensor> values;
	try
	{
		const torch::jit::Module module = torch::jit::load(path.string(), c10::Device(c10::kCPU));
		std::map<std::string, torch::Tensor> stored;
		for (const auto& item : module.named_parameters(false))
			stored.emplace(item.name, item.value);
		// Equal counts, together with finding every name below, mean the module holds exactly this
		// network's parameters and no extra ones.
		if (stored.size() != m_parameters.size())
		{
			error = fmt::format("{} holds {} parameters, the network has {}", path.string(), stored.size(), m_parameters.size());
			return false;
		}
		for (const auto& [name, current] : m_parameters)
		{
			const auto found = stored.find(name);
			if (found == stored.end() || !found->second.sizes().equals(current.sizes()))
			{
				error = fmt::format("{} has no parameter {} of the network's size", path.string(), name);
				return false;
			}
			values.push_back(found->second.detach().to(torch::kFloat).clone());
		}
	}
	catch (const std::exception& e)
	{
		error = fmt::format("cannot read {}: {}", path.string(), e.what());
		return false;
	}
	// libtorch refuses in-place changes to leaf tensors that need gradients unless recording is
	// off. Copying into them, rather than replacing them, keeps handles held elsewhere valid.
	torch::NoGradGuard noGradients;
	for (std::size_t i = 0; i < values.size(); ++i)
		m_parameters[i].second.copy_(values[i]);
	return true;
}

// Writes the graph node by node. Every value needs a name of its own here, unlike the script,
// which reuses x: a level yields pool1, down1a and skip1, for example.
ML::OnnxWriter UNet::onnxWriter() const
{
	ML::OnnxWriter writer("UNet", 13);
	writer.addInput("x", {1, m_shape.inputChannels, -1, -1});
	writer.addOutput("y", {1, m_shape.outputChannels, -1, -1});
	for (const auto& [name, value] : m_parameters)
	{
		const torch::Tensor values = value.detach().contiguous().to(torch::kFloat);
		std::vector<float> copy(static_cast<std::size_t>(values.numel()));
		std::memcpy(copy.data(), values.data_ptr<float>(), copy.size() * sizeof(float));
		writer.addInitializer(name, ML::Tensor(std::vector<int64_t>(values.sizes().begin(), values.sizes().end()), std::move(copy)));
	}
	// Factors for batch, channels, height and width. The graph doubles by a fixed 2 where forward
	// takes the skip's size, so its input sides must be multiples of 2^(levels - 1): with 3
	// levels, 64 works, but 66 pools to 33 and 16, and 16 doubles to 32.
	writer.addInitializer("upscale", ML::Tensor({4}, std::vector<float>{1.0f, 1.0f, 2.0f, 2.0f}));
	auto conv = [&](const std::string& in, const std::string& out, const std::string& name, int kernel, bool relu) {
		const int64_t pad = kernel / 2;
		const std::string convolved = relu ? out + "_conv" : out;
		writer.addNode("Conv", {in, name + "_weight", name + "_bias"}, {convolved},
		               {{"kernel_shape", std::vector<int64_t>{kernel, kernel}}, {"pads", std::vector<int64_t>{pad, pad, pad, pad}}});
		if (relu)
			writer.addNode("Relu", {convolved}, {out});
	};
	std::string x = "x";
	for (int l = 0; l < m_shape.levels; ++l)
	{
		if (l > 0)
		{
			const std::string pooled = fmt::format("pool{}", l);
			writer.addNode("MaxPool", {x}, {pooled}, {{"kernel_shape", std::vector<int64_t>{2, 2}}, {"strides", std::vector<int64_t>{2, 2}}});
			x = pooled;
		}
		conv(x, fmt::format("down{}a", l), unetConvName("down", l, 0), 3, true);
		conv(fmt::format("down{}a", l), fmt::format("skip{}", l), unetConvName("down", l, 1), 3, true);
		x = fmt::format("skip{}", l);
	}
	for (int l = m_shape.levels - 2; l >= 0; --l)
	{
		const std::string up = fmt::format("up{}", l), joined = fmt::format("join{}", l);
		// These modes make output pixel i read input pixel floor(i / 2), so 0, 1, 2, 3 read 0, 0,
		// 1, 1, as torch's nearest upsampling does when doubling.
		writer.addNode("Resize", {x, "", "upscale"}, {up},
		               {{"mode", std::string("nearest")}, {"coordinate_transformation_mode", std::string("asymmetric")},
		                {"nearest_mode", std::string("floor")}});
		writer.addNode("Concat", {up, fmt::format("skip{}", l)}, {joined}, {{"axis", int64_t(1)}});
		conv(joined, fmt::format("up{}a", l), unetConvName("up", l, 0), 3, true);
		conv(fmt::format("up{}a", l), fmt::format("up{}b", l), unetConvName("up", l, 1), 3, true);
		x = fmt::format("up{}b", l);
	}
	conv(x, "y", "out", 1, false);
	return writer;
}

// The same round trip as exportModule, through the "onnx" engine, but with the tolerance relative
// for large values. The sample's sides must suit the graph's fixed doubling.
bool UNet::exportOnnx(const std::filesystem::path& path, const torch::Tensor& sample, std::string& error, double tolerance,
                        double* largestDifference) const
{
	if (!onnxWriter().saveToFile(path, error))
		return false;
	const std::shared_ptr<ML::Engine> engine = ML::Engine::find("onnx");
	if (!engine)
	{
		error = "the engine \"onnx\" is not registered";
		return false;
	}
	std::ifstream in(path, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::unique_ptr<ML::Engine::Model> model = engine->load(ByteBufferView(bytes), error);
	if (!model)
	{
		error = "the written graph cannot be loaded: " + error;
		return false;
	}
	const torch::Tensor input = sample.detach().contiguous().to(torch::kFloat);
	ML::Tensor mlInput(std::vector<int64_t>(input.sizes().begin(), input.sizes().end()));
	std::memcpy(mlInput.data(), input.data_ptr<float>(), mlInput.numberOfValues() * sizeof(float));
	ML::Tensor mlOutput;
	if (!model->forward(mlInput, mlOutput, error))
	{
		error = "the written graph fails: " + error;
		return false;
	}
	torch::Tensor expected;
	{
		torch::NoGradGuard noGradients;
		expected = forward(input).contiguous();
	}
	if (std::vector<int64_t>(expected.sizes().begin(), expected.sizes().end()) != mlOutput.shape())
	{
		error = "the written graph returns the shape " + mlOutput.shapeText();
		return false;
	}
	const float* values = expected.data_ptr<float>();
	double largest = 0.0;
	for (std::size_t i = 0; i < mlOutput.numberOfValues(); ++i)
		// OpenCV sums the convolutions in another order: large logits differ in their last bits.
		largest = std::max(largest, static_cast<double>(std::abs(values[i] - mlOutput.data()[i])) / std::max(1.0, std::abs(static_cast<double>(values[i]))));
	if (largestDifference)
		*largestDifference = largest;
	if (!(largest <= tolerance))
	{
		error = fmt::format("the written graph differs from the trained network by up to {}", largest);
		return false;
	}
	return true;
}

}    // namespace Talvoren::Tools::Models

/*
 * Checks the ONNX engine against the torch engine and checks how unusable models are reported. The
 * tests write a model file and a YAML description into the fixture's folder, create a
 * MachineLearningModel from the description and compare its prediction or its log message with
 * what is expected. For the comparisons one set of weights goes into both a TorchScript and an
 * ONNX file, so differences can only come from the graphs or the engines. The engine registry is
 * shared by the whole process, so a test that changes it has to restore it before it can return.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/OnnxEngine.h"
#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/TorchEngine.h"
#include "tests/sdk/ml/ModelTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace Talvoren;
using namespace Talvoren::ML;
using namespace Talvoren::ML::Test;

namespace {

/// The weights of a small network: a 3 × 3 convolution from one channel to
/// two, a ReLU, a 1 × 1 convolution back to one channel and a sigmoid.
struct OnnxEngineTestWeights
{
	// Weights are ordered as output channels, input channels, height, width. Both torch.conv2d and
	// the ONNX Conv operator take this order, so the same tensors serve both writers without
	// transposing.
	Tensor w1{{2, 1, 3, 3}}, b1{{2}}, w2{{1, 2, 1, 1}}, b2{{1}};

	OnnxEngineTestWeights()
	{
		// The fixed seed repeats the weights from run to run. The range spans zero, so negative
		// weights occur and the ReLU has something to cut off.
		std::mt19937 random(5);
		std::uniform_real_distribution<float> value(-1.0f, 1.0f);
		for (Tensor* t : {&w1, &b1, &w2, &b2})
			for (size_t i = 0; i < t->numberOfValues(); ++i)
				t->data()[i] = value(random);
	}

	TorchScriptWriter torch() const
	{
		TorchScriptWriter writer("Small");
		writer.addParameter("w1", w1);
		writer.addParameter("b1", b1);
		writer.addParameter("w2", w2);
		writer.addParameter("b2", b2);
		// The trailing 1, 1 of the first convolution are stride and padding. Padding keeps the
		// frame size under the 3 × 3 kernel: a width of 37 gives 37 + 2 − 3 + 1 = 37.
		writer.define("def forward(self, x):\n"
					  "    y = torch.relu(torch.conv2d(x, self.w1, self.b1, 1, 1))\n"
					  "    return torch.sigmoid(torch.conv2d(y, self.w2, self.b2))\n");
		return writer;
	}

	OnnxWriter onnx() const
	{
		OnnxWriter writer("Small");
		// Batch and channel are fixed at 1, while height and width are left open as -1, so the
		// graph can run on frames of 37 × 29 pixels.
		writer.addInput("x", {1, 1, -1, -1});
		writer.addInitializer("w1", w1);
		writer.addInitializer("b1", b1);
		writer.addInitializer("w2", w2);
		writer.addInitializer("b2", b2);
		// Nodes are linked by value names alone: x, c1, r1, c2, y. The four pads are the
		// beginnings of both axes followed by their ends, and match the padding of 1 in torch().
		// Strides are left out because ONNX defaults them to 1.
		writer.addNode("Conv", {"x", "w1", "b1"}, {"c1"}, {{"kernel_shape", std::vector<int64_t>{3, 3}}, {"pads", std::vector<int64_t>{1, 1, 1, 1}}});
		writer.addNode("Relu", {"c1"}, {"r1"});
		writer.addNode("Conv", {"r1", "w2", "b2"}, {"c2"}, {{"kernel_shape", std::vector<int64_t>{1, 1}}});
		writer.addNode("Sigmoid", {"c2"}, {"y"});
		writer.addOutput("y", {1, 1, -1, -1});
		return writer;
	}
};

void onnxEngineTestSave(const OnnxWriter& writer, const std::filesystem::path& path)
{
	std::string error;
	ASSERT_TRUE(writer.saveToFile(path, error)) << error;
}

// The model is given by its bare file name although it lies in the temporary folder. The failure
// cases expect the full path in the message, so the name is resolved against the description's
// folder.
std::string onnxDescription(const std::string& modelFile)
{
	return "engine: onnx\nmodelFile: " + modelFile + "\noutputs:\n  - prediction: image\n    channels: 1\n";
}

class OnnxEngineTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// This runs before each test, so engines that an earlier test registered anew are set to
		// one thread as well.
		useOneThread();
		if (auto onnx = Engine::find("onnx"))
			onnx->setThreadCount(1);
	}
	std::string path(const std::string& name) const { return (m_folder / name).string(); }
	Talvoren::Test::TemporaryDirectory m_folder;
};

}    // namespace

// One network written for both engines predicts the same maps, frame by
// frame at each frame's pose.
TEST_F(OnnxEngineTest, TheSameNetworkPredictsTheSameMapThroughTorchAndOnnx)
{
	// Both files are written from this one object; a second set of weights would have to be kept
	// equal by hand.
	const OnnxEngineTestWeights weights;
	writeModule(weights.torch(), m_folder / "Small.pt");
	onnxEngineTestSave(weights.onnx(), m_folder / "Small.onnx");
	writeText(path("Small-Torch.yaml"), description("Small.pt"));
	writeText(path("Small-ONNX.yaml"), onnxDescription("Small.onnx"));
	auto torch = MachineLearningModel::create(path("Small-Torch.yaml"));
	auto onnx = MachineLearningModel::create(path("Small-ONNX.yaml"));
	ASSERT_TRUE(torch);
	ASSERT_TRUE(onnx);
	// Width and height differ, so a map with swapped axes fails the check of its dimensions.
	const auto frames = trackedFrames(3, 37, 29, 0.4);
	const auto a = torch->predict(*frames);
	const auto b = onnx->predict(*frames);
	ASSERT_TRUE(a);
	ASSERT_TRUE(b);
	ASSERT_EQ(b->size(), 3);
	double largest = 0.0, spread = 0.0;
	for (int i = 0; i < 3; ++i)
	{
		ASSERT_EQ(b->mem(i)->dimensions(), Eigen::Vector3i(37, 29, 1));
		EXPECT_TRUE(b->matrix(i).isApprox(a->matrix(i)));
		for (int y = 0; y < 29; ++y)
			for (int x = 0; x < 37; ++x)
			{
				// `largest` is the worst disagreement between the engines over all frames.
				// `spread` is how far the torch map strays from its own first pixel in the same
				// frame: a map of 0.5 everywhere would leave it at 0 and fail the last check, even
				// with perfect agreement.
				largest = std::max(largest, std::abs(a->mem(i)->valueAsDouble(x, y) - b->mem(i)->valueAsDouble(x, y)));
				spread = std::max(spread, std::abs(a->mem(i)->valueAsDouble(x, y) - a->mem(i)->valueAsDouble(0, 0)));
			}
	}
	EXPECT_LT(largest, 1e-4);
	EXPECT_GT(spread, 0.05);    // the maps are no constant that would agree anyway
}

// Every way an .onnx model fails gives no model and one message naming the
// model file and the reason; OpenCV never sees bytes that are no valid model.
TEST_F(OnnxEngineTest, ModelsThatCannotRunNameTheFileAndTheReason)
{
	const OnnxEngineTestWeights weights;
	onnxEngineTestSave(weights.onnx(), m_folder / "Small.onnx");
	std::ifstream in(m_folder / "Small.onnx", std::ios::binary);
	// Stream buffer iterators copy the bytes as they are, whitespace included. The extra
	// parentheses around the first argument keep the line from being parsed as a function
	// declaration.
	const std::string valid((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	writeText(m_folder / "Truncated.onnx", valid.substr(0, valid.size() / 2));
	{
		std::mt19937 random(3);
		std::string noise(3000, '\0');
		for (char& c : noise)
			c = static_cast<char>(random());
		writeText(m_folder / "Noise.onnx", noise);
	}
	{
		OnnxWriter writer("Unsupported");
		writer.addInput("x", {1, 1, -1, -1});
		// Hardmax is a standard ONNX operator, so the writer saves the graph and the refusal has
		// to come when the model is loaded.
		writer.addNode("Hardmax", {"x"}, {"y"});
		writer.addOutput("y", {1, 1, -1, -1});
		onnxEngineTestSave(writer, m_folder / "Unsupported.onnx");
	}
	{
		// A constant whose shape asks for nine values where it holds one: the
		// checker lets it pass, OpenCV would read past its end.
		OnnxWriter writer("Short");
		writer.addInput("x", {1, 1, -1, -1});
		writer.addInitializer("scale", Tensor({1}, {3.0f}));
		writer.addNode("Mul", {"x", "scale"}, {"y"});
		writer.addOutput("y", {1, 1, -1, -1});
		std::string error;
		std::optional<ByteBuffer> bytes = writer.save(error);
		ASSERT_TRUE(bytes) << error;
		std::string text(bytes->view().asStringView());
		// The length is passed explicitly, so the string is built from exactly these four bytes.
		const std::string dimsOneFloat("\x08\x01\x10\x01", 4);
		const size_t at = text.find(dimsOneFloat);
		ASSERT_NE(at, std::string::npos);
		// Changing the dimension from 1 to 9 makes the shape ask for 9 × 4 = 36 bytes where the
		// constant holds 4, the numbers expected in the message below. Replacing one byte by one
		// keeps the file's length, so the lengths stored around the constant still hold and the
		// file can be parsed.
		text[at + 1] = '\x09';
		writeText(m_folder / "Short.onnx", text);
	}
	// The name labels the case and also becomes the name of its YAML file, so it has to be usable
	// as one. The reason is a fragment to be found in the message, not the whole message.
	struct Case
	{
		const char* name;
		std::string description;
		std::string reason;
	};
	const Case cases[] = {
		{"ConstantShorterThanItsShape", onnxDescription("Short.onnx"),
			path("Short.onnx") + "' cannot be loaded by the engine 'onnx': the ONNX model is not valid: the constant 'scale' holds 4 bytes where its shape needs 36"},
		{"UnknownEngine", "engine: onnxx\nmodelFile: Small.onnx\noutputs:\n  - channels: 1\n", "the engine 'onnxx' is not registered"},
		{"MissingFile", onnxDescription("Missing.onnx"), "Missing.onnx' does not exist"},
		{"RandomBytes", onnxDescription("Noise.onnx"), path("Noise.onnx") + "' cannot be loaded by the engine 'onnx': the file is no ONNX model"},
		{"Truncated", onnxDescription("Truncated.onnx"), path("Truncated.onnx") + "' cannot be loaded by the engine 'onnx': the file is no ONNX model"},
		{"OperatorOpenCvLacks", onnxDescription("Unsupported.onnx"),
			path("Unsupported.onnx") + "' cannot be loaded by the engine 'onnx': the operator 'Hardmax' is not supported by OpenCV"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string file = path(std::string(c.name) + ".yaml");
		writeText(file, c.description);
		// A new sink for each case keeps the count of one entry free of messages from earlier
		// cases.
		Log::CaptureSink log(Log::Warning);
		EXPECT_FALSE(MachineLearningModel::create(file));
		// This has to be an ASSERT, because the lines below read the first entry.
		ASSERT_EQ(log.entries().size(), 1u);
		EXPECT_NE(log.entries()[0].message.find("Cannot create a model from '" + file + "'"), std::string::npos) << log.entries()[0].message;
		EXPECT_NE(log.entries()[0].message.find(c.reason), std::string::npos) << log.entries()[0].message;
	}
}

// Graphs that are no valid ONNX model are refused by the writer with the
// checker's reason, so no such file is ever written.
TEST_F(OnnxEngineTest, TheWriterRefusesGraphsTheCheckerRejects)
{
	struct Case
	{
		const char* name;
		const char* op;
		std::vector<std::string> inputs;
		const char* reason;
	};
	// "Sparkle" is no ONNX operator. "ghost" is read by Add, but no input, initializer or node
	// provides it.
	const Case cases[] = {
		{"UnknownOperator", "Sparkle", {"x"}, "Sparkle"},
		{"ValueNobodyComputes", "Add", {"x", "ghost"}, "ghost"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		OnnxWriter writer;
		writer.addInput("x", {1, 1, 4, 4});
		writer.addNode(c.op, c.inputs, {"y"});
		writer.addOutput("y", {1, 1, 4, 4});
		std::string error;
		// The graph is saved to memory here, so the refusal is seen without a file being involved.
		EXPECT_FALSE(writer.save(error));
		EXPECT_NE(error.find("not a valid ONNX model"), std::string::npos) << error;
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
	}
}

// The engines stand apart: without "torch" an ONNX description still runs.
TEST_F(OnnxEngineTest, OnnxModelsRunWithoutTheTorchEngine)
{
	OnnxWriter writer;
	writer.addInput("x", {1, 1, -1, -1});
	writer.addInitializer("scale", Tensor({1}, {3.0f}));
	writer.addNode("Mul", {"x", "scale"}, {"y"});
	writer.addOutput("y", {1, 1, -1, -1});
	onnxEngineTestSave(writer, m_folder / "Triple.onnx");
	writeText(path("Triple.yaml"), onnxDescription("Triple.onnx"));
	// From here until torch is registered again nothing may return early, or later tests would run
	// without that engine. The model and the result are therefore kept in variables, with a null
	// model giving a null result, and asserted only after the registry is restored.
	ASSERT_TRUE(Engine::unregisterEngine("torch"));
	auto model = MachineLearningModel::create(path("Triple.yaml"));
	const auto frames = trackedFrames(2, 12, 10, 0.5);
	std::unique_ptr<SharedImageSet> result = model ? model->predict(*frames) : nullptr;
	ASSERT_TRUE(Engine::registerEngine(std::make_shared<TorchEngine>()));
	// The registry's order is the order of registration.
	Engine::unregisterEngine("onnx");
	// Registering onnx again after torch leaves torch ahead of it in the registry.
	Engine::registerEngine(std::make_shared<OnnxEngine>());
	ASSERT_TRUE(result);
	// The constant of one element is broadcast over the frame. In frame 1 the pixel (5, 4) is (35
	// + 52 + 29) % 101 = 15, so 0.15 goes in and about 0.45 comes out.
	EXPECT_NEAR(result->mem(1)->valueAsDouble(5, 4), 3.0 * frames->mem(1)->valueAsDouble(5, 4), 1e-6);
}

// Feature networks are 3D: a 3 × 3 × 3 convolution from one channel to four,
// a ReLU and a 1 × 1 × 1 convolution to three channels give the same
// features through both engines.
TEST_F(OnnxEngineTest, ThreeDimensionalConvolutionsGiveTheSameFeaturesThroughTorchAndOnnx)
{
	Tensor w1{{4, 1, 3, 3, 3}}, b1{{4}}, w2{{3, 4, 1, 1, 1}}, b2{{3}};
	std::mt19937 random(9);
	std::uniform_real_distribution<float> value(-1.0f, 1.0f);
	for (Tensor* t : {&w1, &b1, &w2, &b2})
		for (size_t i = 0; i < t->numberOfValues(); ++i)
			t->data()[i] = value(random);
	TorchScriptWriter torch("Features3D");
	torch.addParameter("w1", w1);
	torch.addParameter("b1", b1);
	torch.addParameter("w2", w2);
	torch.addParameter("b2", b2);
	torch.define("def forward(self, x):\n"
				 "    y = torch.relu(torch.conv3d(x, self.w1, self.b1, 1, 1))\n"
				 "    return torch.conv3d(y, self.w2, self.b2)\n");
	writeModule(torch, m_folder / "Features3D.pt");
	OnnxWriter onnx("Features3D");
	onnx.addInput("x", {1, 1, -1, -1, -1});
	onnx.addInitializer("w1", w1);
	onnx.addInitializer("b1", b1);
	onnx.addInitializer("w2", w2);
	onnx.addInitializer("b2", b2);
	// With three spatial axes there are six pads, three beginnings and then three ends. They keep
	// the volume's size, as padding 1 does in torch.conv3d.
	onnx.addNode("Conv", {"x", "w1", "b1"}, {"c1"},
				 {{"kernel_shape", std::vector<int64_t>{3, 3, 3}}, {"pads", std::vector<int64_t>{1, 1, 1, 1, 1, 1}}});
	onnx.addNode("Relu", {"c1"}, {"r1"});
	onnx.addNode("Conv", {"r1", "w2", "b2"}, {"y"}, {{"kernel_shape", std::vector<int64_t>{1, 1, 1}}});
	onnx.addOutput("y", {1, 3, -1, -1, -1});
	onnxEngineTestSave(onnx, m_folder / "Features3D.onnx");
	// Sharing this text leaves the engine and the model file as the only differences between the
	// descriptions. The 3 channels match the first dimension of w2.
	const std::string body = "input:\n  dimension: 3\noutputs:\n  - prediction: image\n    channels: 3\n";
	writeText(path("Features3D-Torch.yaml"), "engine: torch\nmodelFile: Features3D.pt\n" + body);
	writeText(path("Features3D-ONNX.yaml"), "engine: onnx\nmodelFile: Features3D.onnx\n" + body);
	auto a = MachineLearningModel::create(path("Features3D-Torch.yaml"));
	auto b = MachineLearningModel::create(path("Features3D-ONNX.yaml"));
	ASSERT_TRUE(a);
	ASSERT_TRUE(b);

	// Three different sizes and spacings make an exchange of axes visible in the result's
	// dimensions.
	ImageDescriptor d(Float, 13, 11, 9, 1);
	d.setSpacing(Eigen::Vector3d(1.0, 1.5, 2.0), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	// Values lie between 0 and 1: the voxel (1, 1, 1) gives 33 % 23 = 10, stored as 10 / 22, about
	// 0.45.
	for (int z = 0; z < 9; ++z)
		for (int y = 0; y < 11; ++y)
			for (int x = 0; x < 13; ++x)
				image->at(x, y, z) = static_cast<float>(((x * 5 + y * 11 + z * 17) % 23) / 22.0);
	SharedImageSet volume;
	volume.add(std::static_pointer_cast<MemImage>(image));
	const auto fa = a->predict(volume);
	const auto fb = b->predict(volume);
	ASSERT_TRUE(fa);
	ASSERT_TRUE(fb);
	ASSERT_EQ(fb->mem(0)->dimensions(), Eigen::Vector3i(13, 11, 9));
	ASSERT_EQ(fb->mem(0)->channels(), 3);
	double largest = 0.0, spread = 0.0;
	for (int z = 0; z < 9; ++z)
		for (int y = 0; y < 11; ++y)
			for (int x = 0; x < 13; ++x)
				for (int c = 0; c < 3; ++c)
				{
					const double va = fa->mem(0)->valueAsDouble(x, y, z, c);
					largest = std::max(largest, std::abs(va - fb->mem(0)->valueAsDouble(x, y, z, c)));
					// Each channel is compared with its own value at the origin, so channels that
					// are constant but differ from each other do not count as spread.
					spread = std::max(spread, std::abs(va - fa->mem(0)->valueAsDouble(0, 0, 0, c)));
				}
	EXPECT_LT(largest, 1e-4);
	EXPECT_GT(spread, 0.1);
}

/*
 * Writes small TorchScript modules and YAML descriptions into a temporary folder, creates models
 * from them with MachineLearningModel::create() and runs predict() on generated frames. The
 * modules do simple arithmetic, such as 2·x or 1 − x, so the expected output can be computed from
 * the input. Failures are expected as a null result plus a log message, so a capture sink has to
 * exist before the call under test. Two tests change state shared by the whole process, the
 * resource repositories and the engine registry, and undo the change before they end.
 */
#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/ml/TorchEngine.h"
#include "tests/sdk/ml/ModelTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

using namespace Talvoren;
using namespace Talvoren::ML;
using namespace Talvoren::ML::Test;

namespace {

class MachineLearningModelTest : public ::testing::Test
{
protected:
	// Runs before each test of this fixture. The TorchScriptWriter test has no fixture and makes
	// the same call itself.
	void SetUp() override { useOneThread(); }

	std::string path(const std::string& name) const { return (m_folder / name).string(); }

	/// The level-4 messages of the model's category.
	static std::vector<std::string> errors(const Log::CaptureSink& log)
	{
		// Entries of any category from Warning up are taken, with the category in front, so a
		// stray message from elsewhere also counts and breaks a test that expects exactly one.
		std::vector<std::string> texts;
		for (const auto& e : log.entries())
			if (e.level >= Log::Warning)
				texts.push_back(e.category + ": " + e.message);
		return texts;
	}

	// GoogleTest builds a new fixture object for each test, so each starts with an empty folder
	// and may reuse file names.
	Talvoren::Test::TemporaryDirectory m_folder;
};

double largestDifference(const SharedImageSet& a, const SharedImageSet& b)
{
	// The loops follow the count and sizes of a, so b must have at least as many images, each at
	// least as large. An empty a gives 0.
	double largest = 0.0;
	for (int i = 0; i < a.size(); ++i)
	{
		const MemImage* x = a.mem(i);
		const MemImage* y = b.mem(i);
		for (int v = 0; v < x->height(); ++v)
			for (int u = 0; u < x->width(); ++u)
				largest = std::max(largest, std::abs(x->valueAsDouble(u, v) - y->valueAsDouble(u, v)));
	}
	return largest;
}

}    // namespace

// Every way a description can fail to give a model ends in null and one
// message that names the description and says why; nothing is thrown.
TEST_F(MachineLearningModelTest, DescriptionsThatGiveNoModelNameTheFileAndTheReason)
{
	writeModule(scalingModule(2.0f), m_folder / "Scaling.pt");
	// Three output channels against the one that description() announces by default: the module
	// loads, and only its output shape gives it away.
	writeModule(repeatingModule(3), m_folder / "Three.pt");
	{
		// The seed is fixed and the standard defines the generator's sequence, so the file has the
		// same bytes in each run.
		std::mt19937 random(7);
		std::ofstream noise(m_folder / "Noise.pt", std::ios::binary);
		for (int i = 0; i < 4096; ++i)
			noise.put(static_cast<char>(random()));
	}
	{
		// Other noise takes another way through libtorch's reader, one that
		// keeps an allocation of its own to the end of the process.
		std::mt19937 random(1);
		std::ofstream noise(m_folder / "OtherNoise.pt", std::ios::binary);
		for (int i = 0; i < 5000; ++i)
			noise.put(static_cast<char>(random()));
	}
	{
		// A module whose weight 3 has one bit flipped (it would read 12): the
		// archive's checksum tells, libtorch's reader does not look.
		std::string error;
		std::optional<ByteBuffer> bytes = scalingModule(3.0f).save(error);
		ASSERT_TRUE(bytes) << error;
		std::string damaged(bytes->view().asStringView());
		const float three = 3.0f;
		// The weight is looked up by its four raw bytes, which works because the archive holds it
		// uncompressed; the assertion below stops the test if that no longer holds.
		const size_t at = damaged.find(std::string(reinterpret_cast<const char*>(&three), sizeof three));
		ASSERT_NE(at, std::string::npos);
		// On a little-endian machine byte 3 is the highest of the float: 3.0 is 0x40400000, and
		// flipping its lowest bit gives 0x41400000, which is 12.0. The value stays plausible, so
		// nothing but the checksum can tell.
		damaged[at + 3] = static_cast<char>(damaged[at + 3] ^ 0x01);
		writeText(m_folder / "Damaged.pt", damaged);
	}
	{
		// Modules that run but give no usable probabilities.
		TorchScriptWriter nan("NotANumber");
		nan.define("def forward(self, x):\n    return x * float('nan')\n");
		writeModule(nan, m_folder / "NotANumber.pt");
		TorchScriptWriter whole("WholeNumbers");
		// The comparison gives true or false and long() turns that into the integers 1 and 0, so
		// the values look like probabilities but have the wrong type.
		whole.define("def forward(self, x):\n    return (x > 0.5).long()\n");
		writeModule(whole, m_folder / "WholeNumbers.pt");
	}
	struct Case
	{
		const char* name;
		std::string text;    // empty: no description file at all
		// A part of the expected message, not the whole. Those beginning with "': " include the
		// end of the quoted file name, so they also fix what follows it.
		const char* reason;
	};
	// Many texts append to description(), which already gives a complete description: an added
	// "engine: onnx" is therefore a second engine key. With one channel, thresholdChannel may run
	// from 0 to 0, so 1 is already out of range.
	const Case cases[] = {
		{"RepeatedKey", description("Scaling.pt") + "engine: onnx\n", "': the description gives the key 'engine' twice."},
		{"RepeatedKeyInAnOutput", description("Scaling.pt", 1, "    channels: 2\n"), "gives the key 'outputs[0].channels' twice"},
		{"RepeatedOperationSetting", description("Scaling.pt") + "preprocessing:\n  - operation: Resample\n    target_spacing: 1\n    target_spacing: 2\n",
			"gives the key 'preprocessing[0].target_spacing' twice"},
		{"OutputOfNaN", description("NotANumber.pt"), "the module returns NaN (value 0 of its output of the shape (1, 1, 16, 16))"},
		{"OutputOfWholeNumbers", description("WholeNumbers.pt"), "the module returns values of type Long, not floating-point values"},
		// A name with a terminal's escape sequence and a control character
		// comes out escaped; well-formed UTF-8 stays.
		{"RawBytesInAName", description("Scaling.pt") + "\"col\\e[2J\\x01our\xe2\x80\xa6\": blue\n",
			"has the unknown key 'col\\x1B[2J\\x01our\xe2\x80\xa6'."},
		{"UnknownEngine", "engine: sparkle\nmodelFile: Scaling.pt\noutputs:\n  - channels: 1\n", "the engine 'sparkle' is not registered (registered: torch"},
		{"MissingModelFile", description("Missing.pt"), "Missing.pt' does not exist"},
		{"MalformedYaml", "engine: torch\nmodelFile: [Scaling.pt\noutputs: {", "': the description is not valid YAML (line"},
		{"ModelOfRandomBytes", description("Noise.pt"), "Noise.pt' cannot be loaded by the engine 'torch'"},
		{"ModelOfOtherRandomBytes", description("OtherNoise.pt"), "OtherNoise.pt' cannot be loaded by the engine 'torch'"},
		{"ModelWithADamagedWeight", description("Damaged.pt"), "Damaged.pt' cannot be loaded by the engine 'torch': its entry '"},
		{"OutputOfTheWrongShape", description("Three.pt"), "the module returns the shape (1, 3, 16, 16)"},
		{"UnknownKey", description("Scaling.pt") + "colour: blue\n", "': the description has the unknown key 'colour'."},
		{"NoOutputs", "engine: torch\nmodelFile: Scaling.pt\n", "'outputs' must list at least one output"},
		{"ChannelsOutOfRange", description("Scaling.pt", 0), "'outputs[0].channels' must lie between 1 and 1024, not 0"},
		{"UnknownPreprocessing", description("Scaling.pt") + "preprocessing:\n  - operation: Sharpen\n", "'Sharpen' is unknown"},
		{"UnknownOperationSetting", description("Scaling.pt") + "preprocessing:\n  - operation: Resample\n    spacing: 0.5\n",
			"the preprocessing operation 'Resample' has no setting 'spacing' (its settings: target_spacing)"},
		{"NotADescription", "a sentence, not a description\n", "': the description must be a map of keys."},
		{"ThresholdToFloat", description("Scaling.pt", 1, "    threshold: 0.5\n    pixelType: float\n"), "'outputs[0].threshold' gives an 8-bit label map"},
		{"ThresholdChannelAlone", description("Scaling.pt", 1, "    thresholdChannel: 0\n"), "'outputs[0].thresholdChannel' needs 'threshold'"},
		{"ThresholdChannelOutOfRange", description("Scaling.pt", 1, "    threshold: 0.5\n    thresholdChannel: 1\n"),
			"'outputs[0].thresholdChannel' must lie between 0 and 0, not 1"},
		{"ClipOutsideTheRangeMode", description("Scaling.pt") + "input:\n  normalization:\n    mode: zScore\n    clip: true\n",
			"'input.normalization.clip' belongs to the mode 'range' only"},
		{"ClipNeitherTrueNorFalse", description("Scaling.pt") + "input:\n  normalization:\n    mode: range\n    range: [0, 1]\n    clip: often\n",
			"'input.normalization.clip' must be true or false, not 'often'"},
		{"Absent", "", "there is no such file, nor a resource of that name"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The file is named after its case, so the name in the message belongs to this case and no
		// earlier file can be read by mistake.
		const std::string file = path(std::string(c.name) + ".yaml");
		// For an empty text nothing is written, which makes the path itself the flaw.
		if (!c.text.empty())
			writeText(file, c.text);
		Log::CaptureSink log(Log::Warning);
		std::unique_ptr<MachineLearningModel> model;
		EXPECT_NO_THROW(model = MachineLearningModel::create(file, ImagePrediction));
		EXPECT_FALSE(model);
		const auto messages = errors(log);
		// Exactly one message: a failure reported again by a caller further up would make two.
		ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
		EXPECT_NE(messages[0].find("ML.MachineLearningModel: Cannot create a model from '" + file + "': "), std::string::npos) << messages[0];
		EXPECT_NE(messages[0].find(c.reason), std::string::npos) << messages[0];
	}
}

TEST_F(MachineLearningModelTest, DescriptionsLargerThanTheLimitAreNotRead)
{
	writeModule(scalingModule(2.0f), m_folder / "Scaling.pt");
	// The filler alone has as many characters as the limit allows bytes, so the keys around it
	// push the file over, whatever their length.
	writeText(path("Large.yaml"), description("Scaling.pt") + "description: " + std::string(ModelDescription::maximumBytes, 'x') + "\n");
	Log::CaptureSink log(Log::Error);
	EXPECT_FALSE(MachineLearningModel::create(path("Large.yaml")));
	EXPECT_TRUE(log.contains(Log::Error, "is larger than 1048576 bytes"));
}

// 3 tracked frames of 200 × 150 at 0.3 mm: one output frame each, covering the
// frame's extent at its pose, with the module's values (2·x) where it keeps
// the grid; the input stays as it was.
TEST_F(MachineLearningModelTest, PredictionsCoverEachFrameAtItsPose)
{
	writeModule(scalingModule(2.0f), m_folder / "Double.pt");
	writeModule(complementModule(), m_folder / "Complement.pt");
	struct Case
	{
		const char* name;
		std::string text;
		// The expected size of each output frame, in pixels.
		Eigen::Vector3i size;
		int pixelType;
		// Set where the output keeps the input's grid and holds the module's plain values; only
		// then can pixels be compared one to one.
		bool doubled;
	};
	// A frame covers 60 × 45 mm. At 0.7 mm that is 85.7 × 64.3, rounded to 86 × 64; at the fixed
	// size 64 × 48 a pixel becomes 0.9375 mm wide and high. Padding to multiples of 16 means 208 ×
	// 160 for the module, and the output is cut back to 200 × 150.
	const Case cases[] = {
		{"AsItIs", description("Double.pt"), {200, 150, 1}, PixelType::Float, true},
		{"PaddedToMultiplesOf16", description("Double.pt") + "input:\n  multipleOf: 16\n", {200, 150, 1}, PixelType::Float, true},
		{"AtTheWorkingSpacing", description("Double.pt") + "preprocessing:\n  - operation: Resample\n    target_spacing: [0.7, 0.7, 1]\n",
			{86, 64, 1}, PixelType::Float, false},
		{"AtAFixedSize", description("Double.pt") + "input:\n  size: [64, 48]\n", {64, 48, 1}, PixelType::Float, false},
		{"AsALabelMap", description("Complement.pt", 2, "    activation: argmax\n    pixelType: uint8\n"), {200, 150, 1}, PixelType::UByte,
			false},
		{"AsAThresholdedChannel", description("Complement.pt", 2, "    threshold: 0.5\n    thresholdChannel: 1\n"), {200, 150, 1}, PixelType::UByte,
			false},
	};
	const std::unique_ptr<SharedImageSet> frames = trackedFrames(3, 200, 150, 0.3);
	// Copied before the first prediction, as the reference for the check that the input is
	// unchanged.
	const std::unique_ptr<SharedImageSet> original = frames->clone();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		writeText(path(std::string(c.name) + ".yaml"), c.text);
		auto model = MachineLearningModel::create(path(std::string(c.name) + ".yaml"), ImagePrediction);
		ASSERT_TRUE(model);
		const std::unique_ptr<SharedImageSet> result = model->predict(*frames);
		ASSERT_TRUE(result);
		ASSERT_EQ(result->size(), 3);
		for (int i = 0; i < 3; ++i)
		{
			const MemImage* in = frames->mem(i);
			const MemImage* out = result->mem(i);
			EXPECT_EQ(out->dimensions(), c.size);
			EXPECT_EQ(out->descriptor().pixelType(), c.pixelType);
			// Rounding to whole pixels must not change the covered area: 86 pixels have to span
			// the same 60 mm, so their spacing is slightly below 0.7 mm. Only x and y are
			// compared.
			EXPECT_TRUE(out->descriptor().extent().head<2>().isApprox(in->descriptor().extent().head<2>(), 1e-12))
				<< out->descriptor().extent().transpose();
			EXPECT_LT((result->matrix(i) - frames->matrix(i)).cwiseAbs().maxCoeff(), 1e-9);
			EXPECT_DOUBLE_EQ(result->timestamp(i), frames->timestamp(i));
			if (!c.doubled)
				continue;
			// Steps of 7 and 3 sample the frame instead of visiting all 30000 pixels.
			for (int y = 0; y < 150; y += 7)
				for (int x = 0; x < 200; x += 3)
				{
					ASSERT_NEAR(out->valueAsDouble(x, y), 2.0 * in->valueAsDouble(x, y), 1e-6) << x << ", " << y;
				}
		}
		// The frames are shared by all cases, so a change made by one would also falsify the next.
		EXPECT_EQ(largestDifference(*frames, *original), 0.0);
		EXPECT_EQ(frames->mem(0)->spacing(), original->mem(0)->spacing());
		if (c.pixelType == PixelType::UByte)
		{
			EXPECT_EQ(result->modality(), Data::Label);
			// Channel 1 (1 − x) is the larger one where x < 0.5, and at least
			// the threshold 0.5 where x <= 0.5.
			EXPECT_EQ(result->mem(1)->channels(), 1);
			for (int x = 0; x < 200; x += 11)
			{
				const double in = frames->mem(1)->valueAsDouble(x, 5);
				// The two cases part at exactly 0.5: both channels are then 0.5, so argmax stays
				// with channel 0 and gives 0, while the threshold is reached and gives 1.
				EXPECT_EQ(result->mem(1)->valueAsDouble(x, 5), (std::string(c.name) == "AsALabelMap" ? in < 0.5 : in <= 0.5) ? 1.0 : 0.0) << x;
			}
		}
	}
}

// The same description and module served as "Models/…" by a repository give
// the same predictions as from disk, the module named relative to the
// description in both.
TEST_F(MachineLearningModelTest, RepositoryEntriesPredictAsTheFilesOnDisk)
{
	std::filesystem::create_directories(m_folder / "Models" / "Test");
	// With multiples of 8 the frames of 45 × 30 are padded to 48 × 32, so both models go through
	// padding and normalization as well as the module.
	const std::string text = description("Double.pt") + "input:\n  multipleOf: 8\n  normalization:\n    mode: range\n    range: [0, 2]\n";
	writeModule(scalingModule(2.0f), m_folder / "Models" / "Test" / "Double.pt");
	writeText(path("Models/Test/Double.yaml"), text);

	std::string error;
	std::optional<ByteBuffer> module = scalingModule(2.0f).save(error);
	ASSERT_TRUE(module) << error;
	// Stored as the plug-in stores its models: compressed, then enciphered.
	const unsigned form = Resource::EmbeddedRepository::Compressed | Resource::EmbeddedRepository::Enciphered;
	Cryptography::MonoCypher::Key key;
	key.fill(0x5a);
	// The repository has to undo what seal() did, so both get the same form and key.
	Resource::EmbeddedRepository repository("TalvorenTestModels", form, key);
	repository.addOwnedEntry("Models/Test/Double.yaml", Resource::EmbeddedRepository::seal(ByteBufferView(text), form, key));
	repository.addOwnedEntry("Models/Test/Double.pt", Resource::EmbeddedRepository::seal(module->view(), form, key));
	// The repository is a local object registered by its address, so it must be removed again
	// before this function returns.
	Resource::addRepository(&repository);

	auto fromDisk = MachineLearningModel::create(path("Models/Test/Double.yaml"), ImagePrediction);
	// This name has no folder in front, unlike the one above, so it is found as the repository's
	// entry.
	auto fromRepository = MachineLearningModel::create("Models/Test/Double.yaml", ImagePrediction);
	// Removed before the assertions, because a failing ASSERT leaves the function at once and
	// would leave a dangling pointer registered. The predictions below then also show that a
	// finished model no longer needs its repository.
	Resource::removeRepository(&repository);
	ASSERT_TRUE(fromDisk);
	ASSERT_TRUE(fromRepository);
	const auto frames = trackedFrames(2, 45, 30, 0.5);
	const auto a = fromDisk->predict(*frames);
	const auto b = fromRepository->predict(*frames);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(largestDifference(*a, *b), 0.0);
	// The range maps [0, 2] onto [0, 1] before the module doubles it.
	EXPECT_NEAR(a->mem(1)->valueAsDouble(4, 3), frames->mem(1)->valueAsDouble(4, 3), 1e-6);
}

// A range maps its ends onto 0 and 1; clipped, it holds what lies beyond at
// the ends (a window), unclipped the mapping goes on past them.
TEST_F(MachineLearningModelTest, AClippedRangeHoldsValuesBeyondItAtItsEnds)
{
	// A module that multiplies by 1 passes its input on, so the prediction is the normalized frame
	// itself.
	writeModule(scalingModule(1.0f), m_folder / "Same.pt");
	struct Case
	{
		const char* clip;
		bool clipped;
	};
	// Leaving the key out must behave like giving false.
	const Case cases[] = {{"", false}, {"    clip: false\n", false}, {"    clip: true\n", true}};
	const auto frames = trackedFrames(2, 30, 20, 0.5);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.clip);
		// The same file is overwritten for each case, which works because a new model is created
		// from it each time.
		writeText(path("Window.yaml"), description("Same.pt") + "input:\n  normalization:\n    mode: range\n    range: [0.25, 0.75]\n" + c.clip);
		auto model = MachineLearningModel::create(path("Window.yaml"), ImagePrediction);
		ASSERT_TRUE(model);
		const auto result = model->predict(*frames);
		ASSERT_TRUE(result);
		int beyond = 0;
		for (int f = 0; f < frames->size(); ++f)
			for (int y = 0; y < 20; ++y)
				for (int x = 0; x < 30; ++x)
				{
					// The expected value is computed here on its own: 0.9 maps to 1.3 and is held
					// at 1 when clipped, 0.1 maps to −0.3 and is held at 0.
					const double mapped = (frames->mem(f)->valueAsDouble(x, y) - 0.25) / 0.5;
					beyond += mapped < 0.0 || mapped > 1.0 ? 1 : 0;
					ASSERT_NEAR(result->mem(f)->valueAsDouble(x, y), c.clipped ? std::clamp(mapped, 0.0, 1.0) : mapped, 1e-5) << x << ", " << y;
				}
		// Without enough values outside the range, clipped and unclipped results would agree and
		// the test would prove nothing. The two frames have 1200 values together.
		EXPECT_GT(beyond, 100);
	}
}

TEST_F(MachineLearningModelTest, FramesThatDoNotFitTheModelGiveNoPrediction)
{
	writeModule(scalingModule(2.0f), m_folder / "Double.pt");
	// The description is consistent in itself, with three channels in and out, so creation
	// succeeds and the mismatch appears only when frames arrive.
	writeText(path("Rgb.yaml"), description("Double.pt", 3) + "input:\n  channels: 3\n");
	auto model = MachineLearningModel::create(path("Rgb.yaml"), ImagePrediction);
	ASSERT_TRUE(model);
	Log::CaptureSink log(Log::Error);
	EXPECT_FALSE(model->predict(*trackedFrames(2, 20, 10, 0.5)));
	EXPECT_TRUE(log.contains(Log::Error, "image 0: it has 1 channel, the model takes 3")) << ::testing::PrintToString(errors(log));
	// An empty set is refused with a message of its own, not answered with an empty result.
	EXPECT_FALSE(model->predict(SharedImageSet()));
	EXPECT_TRUE(log.contains(Log::Error, "the input holds no images"));
}

// The registry starts with "torch" and "onnx"; without the first a torch description names the
// missing engine, and registering it again brings models back.
TEST_F(MachineLearningModelTest, TheEngineRegistryDecidesWhichDescriptionsRun)
{
	writeModule(scalingModule(2.0f), m_folder / "Double.pt");
	writeText(path("Double.yaml"), description("Double.pt"));
	// The second argument decides whether case counts: "Torch" is found with false but not with
	// true.
	EXPECT_TRUE(Engine::isRegistered("torch", true, 0));
	EXPECT_TRUE(Engine::isRegistered("Torch", false, 0));
	EXPECT_FALSE(Engine::isRegistered("Torch", true, 0));
	EXPECT_FALSE(Engine::isRegistered("torch", true, static_cast<int>(ComputingDevice::GPU)));
	// The name is still taken, so a second engine under it is refused and the first one stays.
	EXPECT_FALSE(Engine::registerEngine(std::make_shared<TorchEngine>()));

	ASSERT_TRUE(Engine::unregisterEngine("torch"));
	// Removing a name that is no longer there returns false and does no harm.
	EXPECT_FALSE(Engine::unregisterEngine("torch"));
	EXPECT_FALSE(Engine::isRegistered("torch", true, 0));
	Log::CaptureSink log(Log::Error);
	EXPECT_FALSE(MachineLearningModel::create(path("Double.yaml")));
	EXPECT_TRUE(log.contains(Log::Error, "the engine 'torch' is not registered (registered: onnx)"));

	// The registry outlives this test, so later tests that load torch models depend on this call.
	ASSERT_TRUE(Engine::registerEngine(std::make_shared<TorchEngine>()));
	EXPECT_TRUE(Engine::isRegistered("torch", true, 0));
	EXPECT_TRUE(MachineLearningModel::create(path("Double.yaml")));
}

// Models keep the preprocessing they were described with, and callers may
// change its settings before predicting.
TEST_F(MachineLearningModelTest, PreprocessingSettingsCanBeChangedBeforePredicting)
{
	writeModule(scalingModule(1.0f), m_folder / "Same.pt");
	writeText(path("Same.yaml"), description("Same.pt") + "preprocessing:\n  - operation: Resample\n    target_spacing: 0.5\n");
	auto model = MachineLearningModel::create(path("Same.yaml"), -1);
	ASSERT_TRUE(model);
	ASSERT_EQ(model->preprocessingSequence().operations().size(), 1u);
	// The sequence holds its operations by their base type; the cast reaches the setting and gives
	// null if the description had produced another kind.
	auto* resample = dynamic_cast<ResampleOperation*>(model->preprocessingSequence().operations()[0].get());
	ASSERT_TRUE(resample);
	// One number in the description fills all three axes.
	EXPECT_EQ(resample->targetSpacing.value(), Eigen::Vector3d(0.5, 0.5, 0.5));
	// This changes the model's own operation, not a copy, so the next prediction uses it.
	resample->targetSpacing = Eigen::Vector3d(1.0, 1.0, 1.0);
	const auto result = model->predict(*trackedFrames(1, 40, 20, 0.5));
	ASSERT_TRUE(result);
	// The frame covers 20 × 10 mm, which is 20 × 10 pixels at 1 mm. With the described 0.5 mm it
	// would have stayed 40 × 20.
	EXPECT_EQ(result->mem(0)->dimensions(), Eigen::Vector3i(20, 10, 1));
}

TEST(TorchScriptWriter, RefusesSourceWithoutAForwardMethodOrThatDoesNotCompile)
{
	useOneThread();
	struct Case
	{
		const char* source;
		// Short fragments, because the last two come out of the TorchScript compiler's longer
		// message.
		const char* reason;
	};
	const Case cases[] = {
		{"def backward(self, x):\n    return x\n", "defines no forward method"},
		{"def forward(self, x):\n    return x +\n", "expected"},
		{"def forward(self, x):\n    return self.missing * x\n", "missing"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.source);
		TorchScriptWriter writer;
		// The source is only handed over here; mistakes in it come to light in save(), which then
		// returns nothing and fills the error text.
		writer.define(c.source);
		std::string error;
		EXPECT_FALSE(writer.save(error));
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
	}
}

// Maps of a tracked set are a tracked set with its tracking, registration,
// timestamps and frame poses, so that they move and compound with it; label
// maps stay plain sets.
TEST_F(MachineLearningModelTest, MapsOfATrackedSetKeepItsTracking)
{
	writeModule(scalingModule(2.0f), m_folder / "Scaling.pt");
	writeText(path("Maps.yaml"), description("Scaling.pt"));
	writeText(path("Labels.yaml"), description("Scaling.pt", 1, "    threshold: 0.5\n"));
	const auto frames = trackedFrames(3, 12, 10, 0.5);
	TrackedSharedImageSet tracked;
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < frames->size(); ++i)
	{
		// The tracked set shares the images of frames instead of copying them, and the tracking
		// gets one pose per image under the same timestamp.
		tracked.add(frames->getShared(i), frames->timestamp(i));
		tracking->add(frames->matrix(i), frames->timestamp(i));
	}
	tracked.addTracking(std::move(tracking));
	Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
	// A pure shift with three different components, so an identity matrix or swapped axes in the
	// result would be noticed.
	registration.block<3, 1>(0, 3) = Eigen::Vector3d(4.0, -2.0, 7.0);
	tracked.setRegistration(registration);

	struct Case
	{
		const char* description;
		bool tracked;
	};
	for (const Case& c : {Case{"Maps.yaml", true}, Case{"Labels.yaml", false}})
	{
		SCOPED_TRACE(c.description);
		auto model = MachineLearningModel::create(path(c.description));
		ASSERT_TRUE(model);
		const auto maps = model->predict(tracked);
		ASSERT_TRUE(maps);
		ASSERT_EQ(maps->size(), 3);
		// The cast tells the two kinds of result apart: it gives null for a plain set.
		auto* result = dynamic_cast<TrackedSharedImageSet*>(maps.get());
		EXPECT_EQ(result != nullptr, c.tracked);
		for (int i = 0; i < 3; ++i)
		{
			// Checked for label maps as well: they lose the tracking but must still lie where the
			// input frames do.
			EXPECT_TRUE(maps->matrix(i).isApprox(tracked.matrix(i), 1e-12)) << i;
			EXPECT_DOUBLE_EQ(maps->timestamp(i), tracked.timestamp(i));
		}
		if (!result)
			continue;
		ASSERT_EQ(result->numTracking(), 1);
		EXPECT_TRUE(result->tracking(-1)->registration().isApprox(registration));
		EXPECT_NEAR(result->mem(1)->valueAsDouble(5, 4), 2.0 * tracked.mem(1)->valueAsDouble(5, 4), 1e-6);
		// Moving the maps' registration leaves the input where it was.
		result->setRegistration(Eigen::Matrix4d::Identity());
		// This fails if the result refers to the input's tracking object instead of having its
		// own.
		EXPECT_TRUE(tracked.tracking(-1)->registration().isApprox(registration));
	}
}

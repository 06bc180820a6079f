#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "tests/support/TestSupport.h"
#include "us/learning/BoneSegmentationBaseAlgorithm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace Talvoren;
using namespace Talvoren::US;
using Bone = BoneSegmentationBaseAlgorithm;

namespace {

/// A model description beside a module that multiplies its frames by
/// `factor`: the probability map is the frame itself (times the factor).
std::string boneSegmentationScalingModel(const std::filesystem::path& folder, const std::string& name, float factor)
{
	ML::TorchScriptWriter writer("Scaling");
	writer.addParameter("factor", ML::Tensor({1}, {factor}));
	writer.define("def forward(self, x):\n    return x * self.factor\n");
	std::string error;
	EXPECT_TRUE(writer.saveToFile(folder / (name + ".pt"), error)) << error;
	const std::filesystem::path description = folder / (name + ".yaml");
	std::ofstream(description) << "engine: torch\nmodelFile: " << name << ".pt\noutputs:\n  - prediction: image\n    channels: 1\n";
	return description.string();
}

/// A float frame of `width` × `height` pixels (0.35 mm) of the value
/// `background`, with a bright bone row `boneRow` (value 1) over the columns
/// [from, to), at a tracked pose.
std::shared_ptr<SharedImage> boneSegmentationFrame(int width, int height, int boneRow, int from, int to, float background = 0.05f, int frame = 0)
{
	auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, width, height));
	image->setSpacing(Eigen::Vector3d(0.35, 0.35, 1.0), true);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image->at(x, y) = y == boneRow && x >= from && x < to ? 1.0f : background;
	auto shared = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
	shared->setMatrix(Pose::eulerToMat(std::vector<double>{10.0 + frame, -20.0, 35.0 + 2.0 * frame, 12.0, -7.0, 30.0 + frame}));
	return shared;
}

std::shared_ptr<SharedImage> boneSegmentationMap(const std::vector<std::vector<float>>& rows)
{
	const int height = static_cast<int>(rows.size()), width = static_cast<int>(rows[0].size());
	auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, width, height));
	image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			image->at(x, y) = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
	return std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
}

/// Surface points back in the frame's pixels.
std::vector<Eigen::Vector2d> boneSegmentationPixels(const SharedImage& frame, const std::vector<Eigen::Vector3d>& points)
{
	std::vector<Eigen::Vector2d> pixels;
	const Eigen::Matrix4d toPixel = frame.worldToPixelMatrix();
	for (const Eigen::Vector3d& p : points)
		pixels.push_back((toPixel * p.homogeneous()).head<2>());
	return pixels;
}

int boneSegmentationCount(const Log::CaptureSink& log, int level, const std::string& text)
{
	int n = 0;
	for (const auto& e : log.entries())
		n += e.level == level && e.message.find(text) != std::string::npos;
	return n;
}

}    // namespace

// The depth weight (1 − y/H)^p after the last ten rows are cleared, renormalised
// so that the map's largest value keeps its value unless it lay in the cleared rows.
TEST(BoneSegmentation, DepthWeightingKeepsThePeakAndShrinksDeeperRows)
{
	Talvoren::Test::TemporaryDirectory folder;
	const std::string model = boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	struct Case
	{
		const char* name;
		float p;
		int peakRow;
		float at5, at20, at25, at35;
	};
	const Case cases[] = {
		{"Off", 0.0f, 20, 0.5f, 1.0f, 0.5f, 0.5f},
		{"MidDepthPeak", 1.0f, 20, 0.5f * 0.875f * 2.0f, 1.0f, 0.5f * 0.375f * 2.0f, 0.0f},
		{"PeakInTheLastTenRows", 1.0f, 35, 0.5f * 0.875f, 0.5f * 0.5f, 0.5f * 0.375f, 0.0f},
		{"Squared", 2.0f, 20, 0.5f * 0.875f * 0.875f * 4.0f, 1.0f, 0.5f * 0.375f * 0.375f * 4.0f, 0.0f},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SharedImageSet frames;
		Bone bone(frames);
		bone.predictionModel = model;
		bone.depthPenalization = c.p;
		ASSERT_TRUE(bone.init());
		auto frame = boneSegmentationFrame(16, 40, c.peakRow, 0, 16, 0.5f);
		bone.setCurrentFrame(frame);
		const Bone::PredictionMap map = bone.computePredictionMap();
		ASSERT_TRUE(map.image);
		EXPECT_TRUE(map.channelFractions.empty());
		const MemImage& m = *map.image->mem();
		ASSERT_EQ(m.dimensions(), Eigen::Vector3i(16, 40, 1));
		EXPECT_FLOAT_EQ(static_cast<float>(m.valueAsDouble(7, 5)), c.at5);
		EXPECT_FLOAT_EQ(static_cast<float>(m.valueAsDouble(7, 20)), c.at20);
		EXPECT_FLOAT_EQ(static_cast<float>(m.valueAsDouble(7, 25)), c.at25);
		EXPECT_FLOAT_EQ(static_cast<float>(m.valueAsDouble(7, 35)), c.at35);
		for (int y = 0; y < 40 && c.p == 0.0f; ++y)
			ASSERT_EQ(m.valueAsDouble(3, y), frame->mem()->valueAsDouble(3, y)) << y;
	}
}

// Detection labels the pixels at or above the threshold and gives one point
// per inner column at the labelled rows' mean; its confidence weighs the
// squared probabilities inside against those outside.
TEST(BoneSegmentation, DetectionGivesOnePointPerColumnAtTheMeanRow)
{
	SharedImageSet frames;
	Bone bone(frames);
	const std::vector<float> zeros(12, 0.0f);
	std::vector<std::vector<float>> band(8, zeros);
	for (int x = 3; x < 10; ++x)
		band[4][x] = band[6][x] = 0.9f;
	band[2][0] = 0.6f;    // labelled, but in the border column
	std::vector<std::vector<float>> faint(8, std::vector<float>(12, 0.2f));
	std::vector<std::vector<float>> mixed = band;
	mixed[1][1] = 0.15f;    // below the threshold: counts against
	struct Case
	{
		const char* name;
		std::vector<std::vector<float>> map;
		std::vector<int> columns;    // each with a point at row 5
		double confidence;
	};
	const double inside = 14 * 9.0 + 4.0, outside = 0.25;
	const Case cases[] = {
		{"Band", band, {3, 4, 5, 6, 7, 8, 9}, 1.0},
		{"OneFaintPixelOutside", mixed, {3, 4, 5, 6, 7, 8, 9}, (inside - outside) / (inside + outside)},
		{"NothingLabelled", faint, {}, -1.0},
		{"ZerosEverywhere", std::vector<std::vector<float>>(8, zeros), {}, -1.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto map = boneSegmentationMap(c.map);
		const Bone::DetectionResult result = bone.computeDetectedBone(*map);
		EXPECT_NEAR(result.confidence, c.confidence, 1e-6);
		ASSERT_EQ(result.points.size(), c.columns.size());
		for (size_t i = 0; i < c.columns.size(); ++i)
			EXPECT_TRUE(result.points[i].isApprox(map->descriptor().pixelToImage(Eigen::Vector3d(c.columns[i], 5.0, 0.0)))) << i;
	}

	// A map of several channels is refused rather than read as one.
	auto twoChannels = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 12, 8, 1, 2));
	std::fill(twoChannels->pointer(), twoChannels->pointer() + 12 * 8 * 2, 0.9f);
	Log::CaptureSink log(Log::Error);
	const Bone::DetectionResult refused = bone.computeDetectedBone(SharedImage(std::static_pointer_cast<MemImage>(twoChannels)));
	EXPECT_TRUE(refused.points.empty());
	EXPECT_EQ(refused.confidence, -1.0);
	EXPECT_TRUE(log.contains(Log::Error, "The probability map has 2 channels; bone detection takes a map of one channel."));
}

// The refinement searches each column of the band around the detection for
// its brightest pixel and then the strongest edge just above it; columns up
// to but excluding the rightmost detected one get a point.
TEST(BoneSegmentation, RefinementFindsTheUpperEdgeOfTheBrightRow)
{
	struct Case
	{
		const char* name;
		float gradient;
		double offset;
		float sides;
		int spline;
		int count, firstColumn, lastColumn;
		double row;
	};
	const Case cases[] = {
		{"Edge", 5.0f, 1.0, 0.0f, 0, 50, 5, 54, 19.0},
		{"SidesRemoved", 5.0f, 1.0, 0.2f, 0, 40, 10, 49, 19.0},
		{"TooFewSidesToRemove", 5.0f, 1.0, 0.01f, 0, 50, 5, 54, 19.0},
		{"AllSidesRemoved", 5.0f, 1.0, 1.0f, 0, 0, 0, 0, 0.0},
		{"NoWindowAboveTheMaximum", 5.0f, 0.0, 0.0f, 0, 0, 0, 0, 0.0},
		{"WindowLongerThanTheFrame", 5.0f, 1e12, 0.0f, 0, 50, 5, 54, 19.0},
		{"BrightestPixelShiftedDown", 0.0f, 1.0, 0.0f, 0, 50, 5, 54, 23.0},
		{"Spline", 5.0f, 1.0, 0.0f, 7, 7, 5, 54, 19.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SharedImageSet frames;
		Bone bone(frames);
		bone.segmentationGradientFactor = c.gradient;
		bone.segmentationOffset = c.offset;
		bone.removeSidePercent = c.sides;
		bone.splinePoints = c.spline;
		auto frame = boneSegmentationFrame(60, 40, 20, 0, 60, 0.0f);
		bone.setCurrentFrame(frame);
		std::vector<Eigen::Vector3d> detected;
		for (int x = 5; x <= 55; ++x)
			detected.push_back(frame->descriptor().pixelToImage(Eigen::Vector3d(x, 20.0, 0.0)));
		const std::vector<Eigen::Vector2d> pixels = boneSegmentationPixels(*frame, bone.computeSegmentedBone(detected));
		ASSERT_EQ(static_cast<int>(pixels.size()), c.count);
		if (pixels.empty())
			continue;
		EXPECT_NEAR(pixels.front().x(), c.firstColumn, 1e-6);
		EXPECT_NEAR(pixels.back().x(), c.lastColumn, 1e-6);
		for (const Eigen::Vector2d& p : pixels)
			EXPECT_NEAR(p.y(), c.row, 1e-6) << p.transpose();
	}

	SharedImageSet frames;
	Bone bone(frames);
	bone.setCurrentFrame(boneSegmentationFrame(60, 40, 20, 0, 60, 0.0f));
	EXPECT_TRUE(bone.computeSegmentedBone({}).empty());
}

// A frame whose prediction fails keeps the previous frame's detection and
// confidence, and is refined from it.
TEST(BoneSegmentation, AFailedPredictionCarriesThePreviousDetection)
{
	Talvoren::Test::TemporaryDirectory folder;
	SharedImageSet frames;
	Bone bone(frames);
	bone.predictionModel = boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	ASSERT_TRUE(bone.init());
	bone.setCurrentFrame(boneSegmentationFrame(40, 30, 15, 5, 35));
	bone.updatePrediction();
	bone.detection();
	bone.tracking();
	const std::vector<Eigen::Vector3d> detected = bone.detectedPoints();
	const float confidence = bone.confidence();
	ASSERT_FALSE(detected.empty());
	EXPECT_GT(confidence, 0.0f);

	// Two channels do not fit a model that takes one.
	auto twoChannels = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 40, 30, 1, 2));
	twoChannels->setSpacing(Eigen::Vector3d(0.35, 0.35, 1.0), true);
	for (int y = 0; y < 30; ++y)
		for (int x = 0; x < 40; ++x)
			twoChannels->at(x, y, 0, 0) = twoChannels->at(x, y, 0, 1) = y == 15 ? 1.0f : 0.05f;
	auto bad = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(twoChannels));
	bad->setMatrix(boneSegmentationFrame(40, 30, 15, 5, 35)->matrix());
	Log::CaptureSink log(Log::Error);
	bone.setCurrentFrame(bad);
	bone.updatePrediction();
	bone.detection();
	bone.tracking();
	EXPECT_FALSE(bone.currentPrediction());
	bool categorised = false;
	for (const auto& e : log.entries())
		categorised |= e.category == "BoneSegmentationBaseAlgorithm" && e.message == "Error during prediction";
	EXPECT_TRUE(categorised);
	EXPECT_EQ(bone.detectedPoints(), detected);
	EXPECT_EQ(bone.confidence(), confidence);
	EXPECT_FALSE(bone.segmentedPoints().empty());
}

// The model follows "Prediction Model": a changed path drops the loaded
// model and the next init loads the new one; a model that cannot be made
// fails the run with a message instead of a run of empty frames.
TEST(BoneSegmentation, TheModelFollowsThePredictionModelSetting)
{
	Talvoren::Test::TemporaryDirectory folder;
	SharedImageSet frames;
	frames.add(boneSegmentationFrame(40, 30, 15, 5, 35));
	Bone bone(frames);
	{
		Log::CaptureSink log(Log::Warning);
		bone.compute();
		EXPECT_EQ(bone.status(), Algorithm::Error);
		EXPECT_EQ(bone.takeOutput().size(), 0);
		EXPECT_TRUE(log.contains(Log::Error, "ML model could not be generated."));
		EXPECT_TRUE(log.contains(Log::Error, "Models/BoneSegmentation-Torch.yaml"));
	}
	auto peak = [&] {
		bone.setCurrentFrame(frames.getShared(0));
		return bone.computePredictionMap().image->mem()->valueAsDouble(10, 15);
	};
	Properties settings;
	settings.setParam("Prediction Model", boneSegmentationScalingModel(folder.path(), "Same", 1.0f));
	bone.configure(&settings);
	ASSERT_TRUE(bone.init());
	EXPECT_FLOAT_EQ(static_cast<float>(peak()), 1.0f);
	settings.setParam("Prediction Model", boneSegmentationScalingModel(folder.path(), "Double", 2.0f));
	bone.configure(&settings);
	ASSERT_TRUE(bone.init());
	EXPECT_FLOAT_EQ(static_cast<float>(peak()), 2.0f);
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Success);

	// A relative path that leads nowhere is named as the file looked for,
	// and the model loaded before is not used in its place.
	settings.setParam("Prediction Model", std::string("missing-models/Bone.yaml"));
	bone.configure(&settings);
	Log::CaptureSink log(Log::Warning);
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Error);
	const std::string absolute = (std::filesystem::current_path() / "missing-models/Bone.yaml").string();
	EXPECT_EQ(bone.statusMeaning(), "the model could not be loaded from \"" + absolute + "\": there is no such file, nor a resource of that name");
	EXPECT_TRUE(log.contains(Log::Error, "ML model could not be generated. No model could be made from \"" + absolute + "\""));
	EXPECT_EQ(bone.takeOutput().size(), 0);
}

// A model whose preprocessing fails on every frame predicts nothing: the
// run ends with status 1 naming the model and the cause, and hands out no
// maps of zeros that would pass for frames without bone. A run in which
// only some frames fail keeps the others and says how many failed.
TEST(BoneSegmentation, ARunThatPredictsNoFrameFailsNamingTheModelAndTheCause)
{
	Talvoren::Test::TemporaryDirectory folder;
	boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	const std::filesystem::path description = folder.path() / "Fine.yaml";
	std::ofstream(description) << "engine: torch\nmodelFile: Same.pt\npreprocessing:\n  - operation: Resample\n    target_spacing: [0.0001, 0.0001, 1]\n"
							   << "outputs:\n  - prediction: image\n    channels: 1\n";
	SharedImageSet frames;
	for (int i = 0; i < 3; ++i)
		frames.add(boneSegmentationFrame(40, 30, 15, 5, 35, 0.05f, i));
	Bone bone(frames);
	bone.predictionModel = description.string();
	Log::CaptureSink log(Log::Warning);
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Error);
	EXPECT_NE(bone.statusMeaning().find("no frame could be predicted with the model \"" + description.string() + "\": the preprocessing fails"),
		std::string::npos)
		<< bone.statusMeaning();
	EXPECT_TRUE(bone.takeOutput().empty());

	// Two channels in one frame of three: that frame fails, the others run.
	auto twoChannels = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 40, 30, 1, 2));
	twoChannels->setSpacing(Eigen::Vector3d(0.35, 0.35, 1.0), true);
	auto bad = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(twoChannels));
	bad->setMatrix(frames.matrix(1));
	frames.replace(1, bad);
	bone.predictionModel = boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Success);
	EXPECT_EQ(bone.takeOutput().size(), 1);
	EXPECT_TRUE(log.contains(Log::Warning, "1 of 3 frames could not be predicted (image 0: it has 2 channels, the model takes 1)"));
}

// Settings: the legacy request is refused with a warning; a set that is not
// stored top-down is warned about once and runs.
TEST(BoneSegmentation, LegacyRequestsAndFramesNotTopDownAreWarnedAbout)
{
	Talvoren::Test::TemporaryDirectory folder;
	Log::CaptureSink log(Log::Warning);
	SharedImageSet frames;
	frames.add(boneSegmentationFrame(40, 30, 15, 5, 35));
	frames.add(boneSegmentationFrame(40, 30, 16, 5, 35, 0.05f, 1));
	frames.properties().setParam("topDown", false);
	Bone bone(frames);
	Properties settings;
	settings.setParam("Use Legacy Algorithm", true);
	settings.setParam("Prediction Model", boneSegmentationScalingModel(folder.path(), "Same", 1.0f));
	bone.configure(&settings);
	EXPECT_FALSE(bone.useLegacyAlgorithm.value());
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Success);
	auto output = bone.takeOutput().extractFirstImage();
	ASSERT_TRUE(output);
	EXPECT_EQ(output->size(), 2);
	EXPECT_EQ(boneSegmentationCount(log, Log::Warning, "Input image set was not encoded top-down - results may be incorrect"), 1);
	EXPECT_EQ(boneSegmentationCount(log, Log::Warning, "Legacy algorithm has not been compiled - falling back to standard algorithm"), 1);

	Properties written;
	bone.configuration(&written);
	const std::vector<std::string> keys = written.paramKeys();
	ASSERT_GE(keys.size(), 18u);
	EXPECT_EQ(keys.front(), "Use Legacy Algorithm");
	EXPECT_EQ(keys[keys.size() - 2], "Prediction Model");
	EXPECT_EQ(keys.back(), "Stats File");
}

// Frames grabbed in colour are read by a one-channel model as their grey
// values, rather than failing every frame.
TEST(BoneSegmentation, ColourFramesArePredictedFromTheirGreyValues)
{
	Talvoren::Test::TemporaryDirectory folder;
	boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	const std::filesystem::path description = folder.path() / "Grey.yaml";
	std::ofstream(description) << "engine: torch\nmodelFile: Same.pt\ninput:\n  channels: 1\noutputs:\n  - prediction: image\n    channels: 1\n";
	ImageDescriptor d(PixelType::UByte, Eigen::Vector3i(40, 30, 1), 3);
	d.setSpacing(Eigen::Vector3d(0.35, 0.35, 1.0), true);
	std::shared_ptr<MemImage> rgb = MemImage::create(d);
	for (int y = 0; y < 30; ++y)
		for (int x = 0; x < 40; ++x)
			for (int c = 0; c < 3; ++c)
				rgb->setValueFromDouble(y == 15 ? 200.0 : 20.0, x, y, 0, c);
	SharedImageSet frames;
	frames.add(std::make_shared<SharedImage>(rgb));
	Bone bone(frames);
	bone.predictionModel = description.string();
	ASSERT_TRUE(bone.init());
	Log::CaptureSink log(Log::Error);
	bone.setCurrentFrame(frames.getShared(0));
	const Bone::PredictionMap map = bone.computePredictionMap();
	ASSERT_TRUE(map.image && map.image->mem());
	EXPECT_EQ(map.image->mem()->channels(), 1);
	EXPECT_NEAR(map.image->mem()->valueAsDouble(10, 15), 200.0, 1e-3);
	EXPECT_NEAR(map.image->mem()->valueAsDouble(10, 5), 20.0, 1e-3);
	EXPECT_TRUE(log.entries().empty());
}

// Settings that would ask for more memory than a frame needs are refused:
// a spline of billions of samples when set, a working grid too fine for the
// frames when the run starts (before any frame, with nothing handed out).
TEST(BoneSegmentation, SettingsThatWouldExhaustMemoryAreRefused)
{
	Talvoren::Test::TemporaryDirectory folder;
	Log::CaptureSink log(Log::Error);
	SharedImageSet frames;
	frames.add(boneSegmentationFrame(40, 30, 15, 5, 35));
	Bone bone(frames);
	Properties settings;
	settings.setParam("Spline Points", 2000000000);
	bone.configure(&settings);
	EXPECT_EQ(bone.splinePoints.value(), 0);

	bone.predictionModel = boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	bone.workingResolution = 1e-4;
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Error);
	EXPECT_TRUE(bone.takeOutput().empty());
	EXPECT_EQ(boneSegmentationCount(log, Log::Error, "Working Resolution"), 1);
}

// Scoring a frame's points against its labels (1 bone, 2 other bright
// structures): points on other labels are not scored, a map without bone
// scores nothing, points outside count at the border.
TEST(BoneSegmentation, FramesAreScoredAgainstTheirLabels)
{
	TypedImage<uint8_t> labels(ImageDescriptor(PixelType::UByte, 10, 8));
	labels.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	std::fill(labels.pointer(), labels.pointer() + 80, uint8_t(0));
	for (int x = 0; x < 10; ++x)
		labels.at(x, 1) = 2;
	for (int x = 2; x < 10; ++x)
		labels.at(x, 4) = 1;
	TypedImage<uint8_t> noBone = labels;
	for (int x = 0; x < 10; ++x)
		noBone.at(x, 4) = 0;
	struct Case
	{
		const char* name;
		const TypedImage<uint8_t>* map;
		std::vector<Eigen::Vector2d> pixels;
		bool scored;
		int hits, evaluated, covered;
		float precision, recall;
	};
	const Case cases[] = {
		{"AllOnOtherStructures", &labels, {{1, 1}, {5, 1}}, true, 0, 2, 0, 0.0f, 0.0f},
		{"AllOnBackground", &labels, {{1, 6}, {5, 6}}, false, 0, 0, 0, 0, 0},
		{"NoBoneInTheLabels", &noBone, {{3, 4}, {5, 1}}, false, 0, 1, 0, 0, 0},
		{"OutsideCountsAtTheBorder", &labels, {{20, 4.2}, {3, 3.6}}, true, 2, 2, 7, 1.0f, 7.0f / 8.0f},
		{"Mixed", &labels, {{2, 4}, {7, 4}, {5, 1}, {5, 7}}, true, 2, 3, 6, 2.0f / 3.0f, 6.0f / 8.0f},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<Eigen::Vector3d> points;
		for (const Eigen::Vector2d& p : c.pixels)
			points.push_back(c.map->descriptor().pixelToImage(Eigen::Vector3d(p.x(), p.y(), 0.0)));
		TypedImage<uint8_t> marks(ImageDescriptor(PixelType::UByte, 10, 8));
		std::fill(marks.pointer(), marks.pointer() + 80, uint8_t(0));
		const Bone::FrameScore score = Bone::scoreFrame(points, *c.map, &marks);
		EXPECT_EQ(score.scored(), c.scored);
		EXPECT_EQ(score.hits, c.hits);
		EXPECT_EQ(score.evaluated, c.evaluated);
		EXPECT_EQ(score.covered, c.covered);
		if (c.scored)
		{
			EXPECT_EQ(score.precision(), c.precision);
			EXPECT_EQ(score.recall(), c.recall);
		}
		int marked = 0;
		for (int i = 0; i < 80; ++i)
			marked += marks.pointer()[i];
		EXPECT_EQ(marked, static_cast<int>(c.pixels.size()));
	}
}

// The statistics file: frame, precision, recall, confidence and normalised
// confidence, tab-separated, six significant digits.
TEST(BoneSegmentation, StatisticsLinesAreTabSeparated)
{
	struct Case
	{
		const char* name;
		std::vector<Bone::FrameRecord> records;
		std::string text;
	};
	const Case cases[] = {
		{"Three", {{1, 0.2f, 1.0f, 0.5f}, {3, 0.4f, 2.0f / 3.0f, 0.75f}, {4, 0.6f, 0.0f, 0.0f}},
			"1\t1\t0.5\t0.2\t0\n3\t0.666667\t0.75\t0.4\t0.5\n4\t0\t0\t0.6\t1\n"},
		{"One", {{2, 0.3f, 0.5f, 0.25f}}, "2\t0.5\t0.25\t0.3\t0\n"},
		{"AllEqual", {{1, 0.7f, 1.0f, 1.0f}, {2, 0.7f, 1.0f, 1.0f}}, "1\t1\t1\t0.7\t0\n2\t1\t1\t0.7\t0\n"},
		{"None", {}, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(Bone::statisticsText(c.records), c.text);
	}
}

// A whole run with reference labels: one mark image per frame, a record per
// frame that shows bone, the statistics file; a file that cannot be opened
// fails the run, which still hands out its frames and says that only the
// file is missing (it once ended successfully with a warning alone); an
// empty path stays silent.
TEST(BoneSegmentation, RunsWithReferenceLabelsWriteTheirScores)
{
	Talvoren::Test::TemporaryDirectory folder;
	const std::string model = boneSegmentationScalingModel(folder.path(), "Same", 1.0f);
	SharedImageSet frames, labels;
	for (int f = 0; f < 3; ++f)
	{
		const bool bone = f != 1;
		frames.add(boneSegmentationFrame(60, 40, 20, 10, bone ? 51 : 10, 0.0f, f), 0.1 * f);
		auto map = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 60, 40));
		map->setSpacing(Eigen::Vector3d(0.35, 0.35, 1.0), true);
		std::fill(map->pointer(), map->pointer() + 60 * 40, uint8_t(0));
		for (int x = 0; x < 60; ++x)
			map->at(x, 3) = 2;
		for (int y = 18; y < 22 && bone; ++y)
			for (int x = 10; x < 51; ++x)
				map->at(x, y) = 1;
		labels.add(std::static_pointer_cast<MemImage>(map));
	}
	ASSERT_TRUE(Bone::createCompatible(DataList({&frames, &labels})));
	ASSERT_FALSE(Bone::createCompatible(DataList({&labels, &frames})));
	struct Case
	{
		const char* name;
		std::string statsFile;
		std::string warning;
	};
	const Case cases[] = {
		{"Written", (folder / "stats.txt").string(), ""},
		{"Unopenable", (folder / "missing" / "stats.txt").string(), (folder / "missing" / "stats.txt").string()},
		{"NoPath", "", ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Algorithm* created = nullptr;
		ASSERT_TRUE(Bone::createCompatible(DataList({&frames, &labels}), &created));
		std::unique_ptr<Bone> bone(static_cast<Bone*>(created));
		bone->predictionModel = model;
		bone->statsFile = c.statsFile;
		Log::CaptureSink log(Log::Info);
		bone->compute();
		ASSERT_EQ(bone->status(), c.warning.empty() ? Algorithm::Success : Algorithm::Error);
		EXPECT_EQ(bone->failureBesideResults().find(c.warning) != std::string::npos, true) << bone->failureBesideResults();
		EXPECT_EQ(bone->failureBesideResults().empty(), c.warning.empty());
		ASSERT_EQ(bone->records().size(), 2u);
		EXPECT_EQ(bone->records()[0].frame, 1);
		EXPECT_EQ(bone->records()[1].frame, 3);
		EXPECT_EQ(bone->records()[0].precision, 1.0f);
		EXPECT_EQ(bone->records()[0].recall, 40.0f / 41.0f);
		EXPECT_TRUE(log.contains(Log::Info, "1 - Precision = 1 (40 / 40) - Recall = 0.97561 (40 / 41) - Confidence = 1"));
		EXPECT_EQ(boneSegmentationCount(log, Log::Warning, "No bone detected"), 1);
		int otherWarnings = 0;
		for (const auto& e : log.entries())
			otherWarnings += e.level >= Log::Warning && e.message != "No bone detected";
		EXPECT_EQ(otherWarnings, c.warning.empty() ? 0 : 1);
		if (!c.warning.empty())
		{
			EXPECT_TRUE(log.contains(Log::Error, c.warning));
		}
		auto marks = bone->takeOutput().extractFirstImage();
		ASSERT_TRUE(marks);
		ASSERT_EQ(marks->size(), 3);
		int marked = 0;
		for (int i = 0; i < 60 * 40; ++i)
			marked += static_cast<const uint8_t*>(marks->mem(0)->data())[i];
		EXPECT_EQ(marked, 40);
		EXPECT_EQ(marks->matrix(2), frames.matrix(2));
	}
	std::ifstream written(folder / "stats.txt");
	std::stringstream text;
	text << written.rdbuf();
	EXPECT_EQ(text.str(), "1\t1\t0.97561\t1\t0\n3\t1\t0.97561\t1\t0\n");

	// A threshold no probability reaches leaves every frame without bone:
	// the run says that it was the threshold, once.
	Algorithm* created = nullptr;
	ASSERT_TRUE(Bone::createCompatible(DataList({&frames, &labels}), &created));
	std::unique_ptr<Bone> bone(static_cast<Bone*>(created));
	bone->predictionModel = model;
	bone->probabilityThreshold = 2.0f;
	Log::CaptureSink log(Log::Info);
	bone->compute();
	ASSERT_EQ(bone->status(), Algorithm::Success);
	EXPECT_EQ(boneSegmentationCount(log, Log::Warning, "No bone detected"), 3);
	EXPECT_TRUE(log.contains(Log::Warning, "no pixel of the bone probability reaches the \"Probability Threshold\" of 2"));
}

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "tests/support/TestSupport.h"
#include "tests/us/learning/BoneSweepTestSupport.h"
#include "tests/us/learning/LearningTestSupport.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <utility>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::BoneSweepTest;

namespace {

int boneSweepCount(const Log::CaptureSink& log, int level, const std::string& text)
{
	int n = 0;
	for (const auto& e : log.entries())
		n += e.level == level && e.message.find(text) != std::string::npos;
	return n;
}

/// Counts the predictions per frame image and opens the records to the tests.
class BoneSweepProbe : public BoneSegmentationAlgorithm
{
public:
	using BoneSegmentationAlgorithm::BoneSegmentationAlgorithm;
	using BoneSegmentationAlgorithm::boneProbability;
	using BoneSegmentationAlgorithm::record;

	void updatePrediction() override
	{
		++predictions[currentFrame().get()];
		BoneSegmentationBaseAlgorithm::updatePrediction();
	}
	int mostPredictions() const
	{
		int most = 0;
		for (const auto& [frame, count] : predictions)
			most = std::max(most, count);
		return most;
	}
	std::map<const SharedImage*, int> predictions;
};

/// The other plug-in's frame analysis, faked: it leaves `values` values of 0.25 in the sweep's properties.
class BoneSweepAnalysis : public Algorithm
{
public:
	static inline int values = 0;
	static inline int seenSmoothingSize = 0;
	static inline const SharedImageSet* seenSweep = nullptr;

	explicit BoneSweepAnalysis(SharedImageSet* sweep) : m_sweep(sweep) {}
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		const auto sets = data.getImages();
		if (sets.size() != 1 || data.size() != 1)
			return false;
		if (out)
			*out = new BoneSweepAnalysis(sets[0]);
		return true;
	}
	void configure(const Properties* p) override { seenSmoothingSize = p ? p->paramValue<int>("Smoothing Size").value_or(0) : 0; }
	void compute() override
	{
		seenSweep = m_sweep;
		m_sweep->properties().setParam("SweepAnalysisOutput", std::vector<double>(static_cast<size_t>(values), 0.25));
	}

private:
	SharedImageSet* m_sweep;
};

class BoneSweepAnalysisFactory : public AlgorithmFactory
{
public:
	BoneSweepAnalysisFactory() : AlgorithmFactory("DorvantOrtho") { registerAlgorithm<BoneSweepAnalysis>("UltrasoundSweepAnalysis", "Test;Sweep analysis"); }
};

/// Registers the fake analysis for the life of the object.
struct BoneSweepAnalysisRegistration
{
	explicit BoneSweepAnalysisRegistration(int values)
	{
		BoneSweepAnalysis::values = values;
		BoneSweepAnalysis::seenSmoothingSize = 0;
		BoneSweepAnalysis::seenSweep = nullptr;
		auto factory = std::make_unique<BoneSweepAnalysisFactory>();
		m_factory = factory.get();
		FactoryRegistry::get().registerFactories(std::move(factory), nullptr);
	}
	~BoneSweepAnalysisRegistration() { FactoryRegistry::get().removeAlgorithmFactory(m_factory); }
	const AlgorithmFactory* m_factory;
};

class BoneSweepSegmentation : public ::testing::Test
{
protected:
	void SetUp() override { m_model = boneSweepIdentityModel(m_folder.path()); }
	void use(BoneSegmentationAlgorithm& bone) { bone.predictionModel = m_model; }

	Talvoren::Test::TemporaryDirectory m_folder;
	std::string m_model;
};

}    // namespace

// The best slice is searched on the multiples of the step away from both
// ends; the most confident frame wins, the earlier one on a tie, and the log
// counts slices from 1.
TEST_F(BoneSweepSegmentation, BestSliceIsTheMostConfidentCandidate)
{
	struct Case
	{
		const char* name;
		int frames;
		int step;
		int clearFrame;    // a frame with less background, so a higher confidence; -1 none
		int best;
	};
	const Case cases[] = {
		{"one frame", 1, 1, -1, -1},
		{"two frames", 2, 1, -1, -1},
		{"2s frames", 6, 3, -1, -1},
		{"2s + 1 frames", 7, 3, -1, 3},
		{"clearest frame 4", 10, 1, 4, 4},
		{"clearest frame 4 off the step", 10, 3, 4, 3},
		{"tie keeps the earlier", 10, 1, -1, 1},
		{"never among the last s frames", 10, 3, 9, 3},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto frames = boneSweepFrames(c.frames);
		if (c.clearFrame >= 0)
			frames[static_cast<size_t>(c.clearFrame)].background = 0.01f;
		auto sweep = boneSweep(frames);
		BoneSweepProbe bone({sweep.get()});
		use(bone);
		bone.sliceStep = c.step;
		Log::CaptureSink log(Log::Info);
		bone.compute();
		EXPECT_EQ(bone.bestSlice(), c.best);
		if (c.best < 0)
		{
			EXPECT_EQ(boneSweepCount(log, Log::Warning, "Could not find best slice"), 1);
			for (int i = 0; i < c.frames; ++i)
				EXPECT_TRUE(bone.segmentedBone(i).empty());
			EXPECT_EQ(bone.outlierness(), std::vector<double>(static_cast<size_t>(c.frames), 0.0));
		}
		else
		{
			EXPECT_EQ(boneSweepCount(log, Log::Info, "Best slice " + std::to_string(c.best + 1) + " with a score of"), 1);
			for (int i = 0; i < c.frames; ++i)
				EXPECT_FALSE(bone.segmentedBone(i).empty()) << "frame " << i;
		}
		// Every frame is predicted at most once between two inits.
		EXPECT_LE(bone.mostPredictions(), 1);
	}
}

// The segmentation carried from the best slice lies on the bone row in
// every frame, and the point cloud puts it there in the world.
TEST_F(BoneSweepSegmentation, PropagatedSegmentationLiesOnTheBoneInTheWorld)
{
	for (int step : {1, 4})
	{
		SCOPED_TRACE(step);
		auto sweep = boneSweep(boneSweepFrames(12));
		BoneSweepProbe bone({sweep.get()});
		use(bone);
		bone.sliceStep = step;
		bone.exportPointCloud = true;
		bone.compute();
		// Fresh predictions: the candidates and the step frames only.
		EXPECT_EQ(static_cast<int>(bone.predictions.size()), step == 1 ? 12 : 3);
		OwningDataList output = bone.takeOutput();
		ASSERT_EQ(output.size(), 1);
		const auto* cloud = dynamic_cast<const PointCloud*>(output.at(0));
		ASSERT_TRUE(cloud);
		ASSERT_GT(cloud->size(), 12 * 10);
		// The line lies on the upper edge of the bone row (row 12), within a pixel.
		for (int i = 0; i < cloud->size(); ++i)
		{
			const Eigen::Vector3d& p = cloud->points()[static_cast<size_t>(i)];
			double nearest = 1e9;
			for (int f = 0; f < sweep->size(); ++f)
			{
				const Eigen::Vector3d local = (sweep->matrix(f).inverse() * p.homogeneous()).head<3>();
				if (std::abs(local.z()) < 1e-6)
					nearest = std::min(nearest, std::abs(sweep->get(f)->descriptor().imageToPixel(local).y() - 12.0));
			}
			EXPECT_LE(nearest, 1.0) << "point " << i;
			// The normal is perpendicular to the line, in the frame's plane.
			EXPECT_NEAR(cloud->normals()[static_cast<size_t>(i)].norm(), 1.0, 1e-9);
		}
		EXPECT_TRUE(bone.takeOutput().empty());
	}
}

TEST_F(BoneSweepSegmentation, SettingsAndAccessors)
{
	auto sweep = boneSweep(boneSweepFrames(6));
	auto other = boneSweep(boneSweepFrames(3));
	BoneSegmentationAlgorithm bone({sweep.get()});
	for (int step : {0, -3})
	{
		Properties p;
		p.setParam("Slice Step", step);
		bone.configure(&p);
		EXPECT_EQ(bone.sliceStep.value(), 1) << step;
	}
	// A negative share of the worst outlierness would drop even plausible
	// frames: refused, the share stays; 0 is taken.
	for (const auto& [share, kept] : {std::pair{-0.5, 1.0}, std::pair{0.0, 0.0}, std::pair{1.0, 1.0}})
	{
		Properties p;
		p.setParam("Point Cloud Max Outlierness", share);
		bone.configure(&p);
		EXPECT_EQ(bone.pointCloudMaxOutlierness.value(), kept) << share;
	}
	Properties written;
	bone.configuration(&written);
	ASSERT_TRUE(written.subProperties("Outlier Detection"));
	EXPECT_EQ(written.subProperties("Outlier Detection")->paramValue<int>("Smoothing Size"), 15);
	EXPECT_EQ(written.paramValue<double>("Point Cloud Max Outlierness"), 1.0);

	// Before a run no sweep has a record; a foreign sweep never has one.
	try
	{
		(void)bone.bestSlice(other.get());
		FAIL() << "no error";
	}
	catch (const std::out_of_range& e)
	{
		EXPECT_STREQ(e.what(), "invalid map<K, T> key");
	}
	use(bone);
	bone.compute();
	EXPECT_THROW((void)bone.outlierness(other.get()), std::out_of_range);
	EXPECT_THROW((void)bone.detectedBone(6), std::out_of_range);
	EXPECT_THROW((void)bone.segmentedBone(-1), std::out_of_range);
	EXPECT_FALSE(bone.isResultAvailable(6));
	EXPECT_TRUE(bone.isResultAvailable(5));

	// A frame outside the sweep is refused and changes nothing.
	Log::CaptureSink log(Log::Warning);
	const auto before = bone.segmentedBone(2);
	bone.computeDetection(6);
	bone.computeDetection(-1);
	EXPECT_EQ(boneSweepCount(log, Log::Warning, "is not a frame of the sweep"), 2);
	EXPECT_EQ(bone.segmentedBone(2), before);
}

// Several sweeps: one that fails is skipped, the others are segmented and
// rated, the signal comes once, and the accessors answer for the last sweep.
TEST_F(BoneSweepSegmentation, ASweepThatFailsIsSkipped)
{
	auto first = boneSweep(boneSweepFrames(8));
	auto failing = boneSweep(boneSweepFrames(2));
	auto third = boneSweep(boneSweepFrames(9));
	BoneSegmentationAlgorithm bone({first.get(), failing.get(), third.get()});
	use(bone);
	int emitted = 0;
	bone.outputChanged.connect([&] { ++emitted; });
	Log::CaptureSink log(Log::Warning);
	bone.compute();
	EXPECT_EQ(emitted, 1);
	EXPECT_EQ(bone.sweep(), third.get());
	EXPECT_EQ(bone.bestSlice(), bone.bestSlice(third.get()));
	EXPECT_GE(bone.bestSlice(first.get()), 1);
	EXPECT_EQ(bone.bestSlice(failing.get()), -1);
	EXPECT_GE(bone.bestSlice(third.get()), 1);
	EXPECT_FALSE(bone.segmentedBone(0, first.get()).empty());
	EXPECT_TRUE(bone.segmentedBone(0, failing.get()).empty());
	EXPECT_FALSE(bone.segmentedBone(8, third.get()).empty());
	EXPECT_EQ(boneSweepCount(log, Log::Warning, "Could not find best slice"), 1);
}

// A run that finds no bone says why, per sweep and for an empty cloud, and
// still succeeds: a sweep without bone is skipped, an empty cloud is an
// answer. Only a model that cannot be made fails the run, naming the file.
TEST_F(BoneSweepSegmentation, ARunThatFindsNoBoneSaysWhy)
{
	struct Case
	{
		const char* name;
		std::vector<BoneSweepFrame> frames;
		std::vector<double> qualities;
		int sliceStep;
		double segmentationOffset;
		bool exportCloud;
		std::vector<std::string> warnings;    // exactly these, in order
		float removeSides = 0.0f;
	};
	std::vector<BoneSweepFrame> noBone = boneSweepFrames(6);
	for (BoneSweepFrame& f : noBone)
		f.boneRow = -1;
	const std::vector<Case> cases = {
		{"no frame reaches the threshold", noBone, {}, 1, 1.0, true,
			{"Could not find best slice",
				"No bone was found in sweep 2/2: no pixel of its frames' bone probability reaches the \"Probability Threshold\" of 0.3: the "
				"largest, 0.05, lies in frame 1.",
				"The bone point cloud is empty: no frame has a bone line."}},
		{"the step leaves no frame", boneSweepFrames(4), {}, 2, 1.0, false,
			{"Could not find best slice", "Could not find best slice",
				"No bone was found in sweep 2/2: its 4 frames leave no frame to search at a \"Slice Step\" of 2 (the first and the last 2 frames are "
				"never searched)."}},
		{"the line cannot be refined", boneSweepFrames(6), {}, 1, 0.0, false,
			{"Could not find best slice",
				"No bone was found in sweep 2/2: the model marked bone on 6 frames, but a \"Segmentation Offset\" of 0 mm leaves the refinement no "
				"row to search above the brightest pixel (at a \"Working Resolution\" of 0.35 mm)."}},
		{"every point dropped at the sides", boneSweepFrames(6), {}, 1, 1.0, false,
			{"Could not find best slice",
				"No bone was found in sweep 2/2: the model marked bone on 6 frames, but a \"Remove Side Percent\" of 1 drops every point of the "
				"lines."},
			1.0f},
		{"every frame below the quality threshold", boneSweepFrames(6), std::vector<double>(6, 0.4), 1, 1.0, true,
			{"Could not find best slice",
				"The bone point cloud is empty: every frame with a bone line lies below the \"Quality Threshold\" of 0.5 (the best tracking quality "
				"found is 0.4)."}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The first sweep is too short to search, so that the sweep of the case is the second of two.
		auto first = boneSweep(boneSweepFrames(2), std::vector<double>(2, 0.4));
		auto sweep = boneSweep(c.frames, c.qualities);
		BoneSegmentationAlgorithm bone({first.get(), sweep.get()});
		use(bone);
		bone.sliceStep = c.sliceStep;
		bone.segmentationOffset = c.segmentationOffset;
		bone.removeSidePercent = c.removeSides;
		bone.exportPointCloud = c.exportCloud;
		Log::CaptureSink log(Log::Warning);
		bone.compute();
		EXPECT_EQ(bone.status(), Algorithm::Success);
		std::vector<std::string> warnings;
		for (const auto& e : log.entries())
			if (e.message.find("sweep 1/2") == std::string::npos)
				warnings.push_back(e.message);
		EXPECT_EQ(warnings, c.warnings);
		EXPECT_EQ(boneSweepCount(log, Log::Warning, "No bone was found in sweep 1/2: its 2 frames leave no frame to search"), 1);
		// A map below the threshold everywhere scores exactly -1, not a rounding below it.
		if (c.frames.front().boneRow < 0)
			for (double confidence : bone.detectionConfidence(sweep.get()))
				EXPECT_GE(confidence, -1.0);
		const bool skipped =
			std::any_of(c.warnings.begin(), c.warnings.end(), [](const std::string& w) { return w.starts_with("No bone was found in sweep 2/2"); });
		for (int i = 0; i < sweep->size(); ++i)
			EXPECT_EQ(bone.segmentedBone(i, sweep.get()).empty(), skipped);
		OwningDataList output = bone.takeOutput();
		if (c.exportCloud)
		{
			ASSERT_EQ(output.size(), 1);
			auto* cloud = dynamic_cast<PointCloud*>(output[0]);
			ASSERT_NE(cloud, nullptr);
			EXPECT_EQ(cloud->size(), 0);
		}
	}

	// A model that cannot be made ends the run; a relative path is named as
	// the file it was looked for.
	auto sweep = boneSweep(boneSweepFrames(6));
	BoneSegmentationAlgorithm bone({sweep.get()});
	bone.predictionModel = "no-such-folder/Bone.yaml";
	Log::CaptureSink log(Log::Warning);
	bone.compute();
	EXPECT_EQ(bone.status(), Algorithm::Error);
	const std::string absolute = (std::filesystem::current_path() / "no-such-folder/Bone.yaml").string();
	EXPECT_EQ(bone.statusMeaning(), "the model could not be loaded from \"" + absolute + "\": there is no such file, nor a resource of that name");
	EXPECT_TRUE(log.contains(Log::Error, "ML model could not be generated. No model could be made from \"" + absolute + "\""));
	EXPECT_EQ(bone.takeOutput().size(), 0);
}

// Runs that did not work end with status 1 and hand out nothing, not an
// empty cloud: a model whose preprocessing fails on every frame, and a
// working grid too fine for the frames (as the per-frame algorithm refuses it).
TEST_F(BoneSweepSegmentation, RunsThatDidNotWorkFailAndHandOutNothing)
{
	const std::filesystem::path failing = m_folder.path() / "Fine.yaml";
	std::ofstream(failing) << "engine: torch\nmodelFile: Same.pt\npreprocessing:\n  - operation: Resample\n    target_spacing: [0.0001, 0.0001, 1]\n"
						   << "outputs:\n  - prediction: image\n    channels: 1\n";
	auto sweep = boneSweep(boneSweepFrames(6));
	{
		BoneSegmentationAlgorithm bone({sweep.get()});
		bone.predictionModel = failing.string();
		bone.exportPointCloud = true;
		bone.compute();
		EXPECT_EQ(bone.status(), Algorithm::Error);
		EXPECT_NE(bone.statusMeaning().find("no frame could be predicted with the model \"" + failing.string() + "\": the preprocessing fails"),
			std::string::npos)
			<< bone.statusMeaning();
		EXPECT_EQ(bone.takeOutput().size(), 0);
	}
	// A grid coarser than the frames once ended with exit 0, an empty cloud
	// and the model blamed for it.
	for (const auto& [resolution, said] : {std::pair{1e-6, "is too fine for the frames"}, std::pair{1000.0, "is too coarse for the frames"}})
	{
		SCOPED_TRACE(resolution);
		BoneSegmentationAlgorithm bone({sweep.get()});
		use(bone);
		bone.exportPointCloud = true;
		bone.workingResolution = resolution;
		bone.compute();
		EXPECT_EQ(bone.status(), Algorithm::Error);
		EXPECT_NE(bone.statusMeaning().find(said), std::string::npos) << bone.statusMeaning();
		EXPECT_EQ(bone.takeOutput().size(), 0);
	}
	Properties settings;
	settings.setParam("Remove Side Percent", 1.5);
	BoneSegmentationAlgorithm bone({sweep.get()});
	bone.configure(&settings);
	EXPECT_EQ(bone.removeSidePercent.value(), 0.0f);
}

// The median rule: the upper middle quality minus 0.02; sweeps without
// frames keep the threshold.
TEST_F(BoneSweepSegmentation, MedianQualityThreshold)
{
	auto sweep = boneSweep(boneSweepFrames(4), {0.9, 0.6, 0.8, 0.7});
	BoneSegmentationAlgorithm bone({sweep.get()});
	use(bone);
	bone.medianQualityThreshold = true;
	Log::CaptureSink log(Log::Info);
	bone.compute();
	EXPECT_NEAR(bone.qualityThreshold.value(), 0.78, 1e-12);
	EXPECT_EQ(boneSweepCount(log, Log::Info, "Median tracking quality is 0.8"), 1);
	EXPECT_EQ(boneSweepCount(log, Log::Info, "Mean tracking quality is 0.75"), 1);

	UltrasoundSweep empty;
	BoneSegmentationAlgorithm none({&empty});
	use(none);
	none.medianQualityThreshold = true;
	none.qualityThreshold = 0.4;
	Log::CaptureSink warnings(Log::Warning);
	none.compute();
	EXPECT_EQ(none.qualityThreshold.value(), 0.4);
	EXPECT_EQ(boneSweepCount(warnings, Log::Warning, "no frames"), 1);
}

// The frames' outlierness: none without a "Model Configuration"; with one,
// the other plug-in's analysis when it is there (1 - its value per frame), or
// the fallback: how far the line lies from the median height of its neighbours.
TEST_F(BoneSweepSegmentation, OutlierRating)
{
	struct Case
	{
		const char* name;
		bool configured;
		int analysisValues;    // -1: no analysis registered
		double frame6;
		double others;
		bool warning;
	};
	const Case cases[] = {
		{"not configured", false, -1, 0.0, 0.0, false},
		{"fallback heuristic", true, -1, 4.0, 0.0, false},
		{"the analysis's output", true, 9, 0.75, 0.75, false},
		{"output of the wrong length", true, 5, 0.0, 0.0, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<BoneSweepAnalysisRegistration> analysis;
		if (c.analysisValues >= 0)
			analysis = std::make_unique<BoneSweepAnalysisRegistration>(c.analysisValues);
		auto frames = boneSweepFrames(9);
		frames[6].boneRow = 16;
		auto sweep = boneSweep(frames);
		BoneSegmentationAlgorithm bone({sweep.get()});
		use(bone);
		if (c.configured)
		{
			Properties p;
			Properties* block = p.addSubProperties("Outlier Detection");
			block->setParam("Model Configuration", std::string("analysis.yaml"));
			block->setParam("Smoothing Size", 7);
			bone.configure(&p);
		}
		Log::CaptureSink log(Log::Warning);
		bone.compute();
		const std::vector<double>& o = bone.outlierness();
		ASSERT_EQ(o.size(), 9u);
		for (int i = 0; i < 9; ++i)
			// The lines' heights differ by the 4 rows within the refinement grid's 0.35 mm.
			EXPECT_NEAR(o[static_cast<size_t>(i)], i == 6 ? c.frame6 : c.others, 0.36) << i;
		EXPECT_EQ(boneSweepCount(log, Log::Warning, "Problem during analysis of sweep outliers"), c.warning ? 1 : 0);
		if (analysis)
		{
			// The whole block reached the analysis, on the current sweep alone.
			EXPECT_EQ(BoneSweepAnalysis::seenSmoothingSize, 7);
			EXPECT_EQ(BoneSweepAnalysis::seenSweep, sweep.get());
		}
	}
}

// Point clouds from hand-made records: point thinning, frame steps, the
// outlierness and quality filters, and frame references.
TEST_F(BoneSweepSegmentation, PointCloudsFromRecords)
{
	auto line = [](int points) {
		std::vector<Eigen::Vector3d> l;
		for (int i = 0; i < points; ++i)
			l.emplace_back(-10.0 + 0.2 * i, 5.0, 0.0);
		return l;
	};
	struct Case
	{
		const char* name;
		int frames;
		int pointsPerFrame;
		int skip;
		double maxOutlierness;
		int lowQualityFrame;
		int expectedPoints;
	};
	const Case cases[] = {
		{"one point gives nothing", 3, 1, 0, 1.0, -1, 0},
		{"40 points all", 3, 40, 0, 1.0, -1, 120},
		{"100 points every third", 3, 100, 0, 1.0, -1, 102},
		{"skip 2", 9, 40, 2, 1.0, -1, 3 * 40},
		{"automatic skip on 900 frames", 900, 2, -1, 1.0, -1, 225 * 2},
		{"the largest skip keeps the first frame", 3, 40, std::numeric_limits<int>::max(), 1.0, -1, 40},
		{"max outlierness 0", 4, 40, 0, 0.0, -1, 2 * 40},
		{"low tracking quality", 3, 40, 0, 1.0, 1, 80},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<double> qualities(static_cast<size_t>(c.frames), 1.0);
		if (c.lowQualityFrame >= 0)
			qualities[static_cast<size_t>(c.lowQualityFrame)] = 0.2;
		auto sweep = boneSweep(boneSweepFrames(c.frames), qualities);
		BoneSweepProbe bone({sweep.get()});
		use(bone);
		bone.init();
		SweepBoneResult& r = bone.record(sweep.get());
		for (int i = 0; i < c.frames; ++i)
			r.segmentedBone[static_cast<size_t>(i)] = line(c.pointsPerFrame);
		// Frames 1 and 3 are rated; a maximum of 0 keeps only the others.
		if (c.frames == 4)
			r.outlierness = {0.0, 2.0, 0.0, 1.0};
		std::vector<double> perPoint;
		const auto clouds = bone.extractPointClouds(c.skip, c.maxOutlierness, &perPoint);
		ASSERT_EQ(clouds.size(), 1u);
		EXPECT_EQ(clouds[0]->size(), c.expectedPoints);
		EXPECT_EQ(static_cast<int>(perPoint.size()), c.expectedPoints);
		for (double v : perPoint)
			EXPECT_LE(v, c.maxOutlierness * 2.0);
	}

	// Frame-based clouds keep frame coordinates and reference sweep and frame.
	auto a = boneSweep(boneSweepFrames(2));
	auto b = boneSweep(boneSweepFrames(3));
	BoneSweepProbe bone({a.get(), b.get()});
	bone.init();
	bone.record(a.get()).segmentedBone[1] = line(2);
	bone.record(b.get()).segmentedBone[2] = line(2);
	bone.record(b.get()).boneClassification[2] = {0.25, 0.75};
	bone.exportFrameBased = true;
	const auto clouds = bone.extractPointClouds(0, 1.0);
	ASSERT_EQ(clouds.size(), 1u);
	const auto* frames = dynamic_cast<const FrameBasedPointCloud*>(clouds[0].get());
	ASSERT_TRUE(frames);
	EXPECT_EQ(frames->frameReferences(), (std::vector<std::uint64_t>{1, 1, (std::uint64_t(1) << 24) + 2, (std::uint64_t(1) << 24) + 2}));
	EXPECT_TRUE(frames->points()[0].isApprox(line(2)[0]));
	EXPECT_TRUE(frames->colors()[0].isApprox(Eigen::Vector3d(1, 1, 0)));
	EXPECT_TRUE(frames->colors()[2].isApprox(Eigen::Vector3d(0.25, 0.75, 0)));
	// The line runs along x: its normal points along -y of the frame.
	EXPECT_TRUE(frames->normals()[0].isApprox(Eigen::Vector3d(0, -1, 0)));
	EXPECT_TRUE(frames->worldPoint(2).isApprox((b->matrix(2) * line(2)[0].homogeneous()).head<3>()));

	// Before any run there is nothing to extract.
	BoneSegmentationAlgorithm fresh({a.get()});
	EXPECT_TRUE(fresh.extractPointClouds(0, 1.0).empty());
}

// One cloud per other tracking sequence, each relative to it; the tracking in
// use is relative to its reference again afterwards.
TEST_F(BoneSweepSegmentation, RelativePointCloudsPerTrackingSequence)
{
	auto sweep = boneSweep(boneSweepFrames(3));
	for (int k = 1; k <= 2; ++k)
	{
		auto extra = std::make_unique<TrackingSequence>();
		for (int i = 0; i < 3; ++i)
			extra->add(Pose::eulerToMat(std::vector<double>{5.0 * k, 2.0, -3.0 * k, 4.0 * k, 0.0, 10.0 * k + i}), 100.0 + 0.05 * i, 1.0);
		sweep->addTracking(std::move(extra));
	}
	sweep->tracking(0)->setRelativeTracking(sweep->tracking(1));
	ASSERT_EQ(sweep->relativeTrackingIndex(0), 1);
	BoneSweepProbe bone({sweep.get()});
	bone.init();
	for (int i = 0; i < 3; ++i)
		bone.record(sweep.get()).segmentedBone[static_cast<size_t>(i)] = {{-5.0, 3.0, 0.0}, {0.0, 3.0, 0.0}, {5.0, 3.0, 0.0}};
	bone.exportAllRelative = true;
	const auto clouds = bone.extractPointClouds(0, 1.0);
	ASSERT_EQ(clouds.size(), 2u);
	EXPECT_TRUE(clouds[0]->matrixToWorld().isApprox(Eigen::Matrix4d::Identity()));
	EXPECT_FALSE(clouds[1]->matrixToWorld().isApprox(Eigen::Matrix4d::Identity()));
	EXPECT_EQ(clouds[0]->size(), 9);
	EXPECT_EQ(sweep->tracking(0)->relativeTracking(), sweep->tracking(1));

	// Without a relative tracking: one cloud and the warning.
	sweep->tracking(0)->setRelativeTracking(nullptr);
	Log::CaptureSink log(Log::Warning);
	EXPECT_EQ(bone.extractPointClouds(0, 1.0).size(), 1u);
	EXPECT_EQ(boneSweepCount(log, Log::Warning, "No relative tracking found"), 1);
	EXPECT_EQ(sweep->tracking(0)->relativeTracking(), nullptr);
}

namespace {

class BoneSweepCompounding : public US::LearningTest::LearningGlTest
{
protected:
	void SetUp() override
	{
		LearningGlTest::SetUp();
		m_model = boneSweepIdentityModel(m_folder.path());
	}
	Talvoren::Test::TemporaryDirectory m_folder;
	std::string m_model;
};

/// The world centre of a volume.
Eigen::Vector3d boneSweepVolumeCentre(const SharedImageSet& volume)
{
	return (volume.get(0)->matrix() * Eigen::Vector4d(0.0, 0.0, 0.0, 1.0)).head<3>();
}

}    // namespace

// Every step frame's probability is compounded where its frame lies; the
// held volume is the last sweep's, and a failure keeps the earlier volume.
TEST_F(BoneSweepCompounding, StepFramesCompoundIntoAProbabilityVolume)
{
	auto first = boneSweep(boneSweepFrames(10));
	auto second = boneSweep(boneSweepFrames(7));
	// The second sweep lies 40 mm away from the first.
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	shift(0, 3) = 40.0;
	second->tracking(0)->setRegistration(shift);
	BoneSweepProbe bone({first.get(), second.get()});
	bone.predictionModel = m_model;
	bone.sliceStep = 3;
	int emitted = 0;
	bone.outputChanged.connect([&] { ++emitted; });
	bone.computeCompoundedProbability();
	EXPECT_EQ(emitted, 2);
	EXPECT_EQ(bone.sweep(), second.get());
	// Only the last sweep's record holds probabilities: those of its step frames.
	for (int i = 0; i < 10; ++i)
		EXPECT_FALSE(bone.record(first.get()).probability[static_cast<size_t>(i)]) << i;
	for (int i = 0; i < 7; ++i)
		EXPECT_EQ(bone.record(second.get()).probability[static_cast<size_t>(i)] != nullptr, i % 3 == 0) << i;
	OwningDataList output = bone.takeOutput();
	ASSERT_EQ(output.size(), 1);
	const auto* volume = dynamic_cast<const SharedImageSet*>(output.at(0));
	ASSERT_TRUE(volume && volume->mem(0));
	EXPECT_EQ(volume->mem(0)->type(), PixelType::Float);
	// The volume lies where the second sweep's frames lie.
	Eigen::Vector3d frames = Eigen::Vector3d::Zero();
	for (int i = 0; i < 7; ++i)
		frames += second->matrix(i).col(3).head<3>() / 7.0;
	EXPECT_LT((boneSweepVolumeCentre(*volume) - frames).norm(), 6.0);
	// The bone row is bright in it: its maximum is the model's 1.
	double largest = 0.0;
	const MemImage& mem = *volume->mem(0);
	for (int z = 0; z < mem.slices(); ++z)
		for (int y = 0; y < mem.height(); ++y)
			for (int x = 0; x < mem.width(); ++x)
				largest = std::max(largest, mem.valueAsDouble(x, y, z));
	EXPECT_GT(largest, 0.5);
	EXPECT_LE(largest, 1.0 + 1e-3);

	// Step 3 on 10 frames compounds frames 0, 3, 6 and 9, each predicted once.
	BoneSweepProbe single({first.get()});
	single.predictionModel = m_model;
	single.sliceStep = 3;
	single.computeCompoundedProbability();
	std::set<int> predicted;
	for (const auto& [image, count] : single.predictions)
	{
		EXPECT_EQ(count, 1);
		for (int i = 0; i < 10; ++i)
			if (first->get(i) == image)
				predicted.insert(i);
	}
	EXPECT_EQ(predicted, (std::set<int>{0, 3, 6, 9}));

	// A failed compounding (no model) says so, emits nothing and keeps the earlier volume.
	emitted = 0;
	single.outputChanged.connect([&] { ++emitted; });
	single.predictionModel = (m_folder / "missing.yaml").string();
	Log::CaptureSink log(Log::Error);
	single.computeCompoundedProbability();
	EXPECT_EQ(emitted, 0);
	EXPECT_EQ(boneSweepCount(log, Log::Error, "Error during probability map compounding"), 1);
	EXPECT_EQ(single.takeOutput().size(), 1);
}

// A sweep without timestamps compounds by frame index.
TEST_F(BoneSweepCompounding, SweepWithoutTimestamps)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	auto timed = boneSweep(boneSweepFrames(6));
	for (int i = 0; i < 6; ++i)
	{
		sweep->add(std::shared_ptr<SharedImage>(timed->get(i)->clone()));
		tracking->add(timed->matrix(i));
	}
	sweep->addTracking(std::move(tracking));
	ASSERT_FALSE(sweep->hasTimestamps());
	BoneSegmentationAlgorithm bone({sweep.get()});
	bone.predictionModel = m_model;
	bone.computeCompoundedProbability();
	OwningDataList output = bone.takeOutput();
	ASSERT_EQ(output.size(), 1);
	EXPECT_LT((boneSweepVolumeCentre(*output.getImages()[0]) - 0.5 * (sweep->matrix(0).col(3).head<3>() + sweep->matrix(5).col(3).head<3>())).norm(), 4.0);
}

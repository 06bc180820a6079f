// Weight volumes of the registration: the landmark kernel, the distance
// mapping of the segmentation, the custom function and their combinations.
#include "sdk/core/Log.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "tests/support/TestSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

namespace {

double weightAt(const SharedImageSet& w, int x, int y, int z)
{
	return w.mem(0)->valueAsDouble(x, y, z);
}

// World position of a voxel of the set's first image.
Eigen::Vector3d weightingWorld(const SharedImageSet& set, const Eigen::Vector3d& voxel)
{
	// The voxel is made homogeneous so that the matrix's translation applies as well as its
	// rotation. There is no clamping, so a voxel outside the grid such as x = -3 gives a point
	// beyond the border.
	return (set.get(0)->pixelToWorldMatrix() * voxel.homogeneous()).head<3>();
}

// googletest builds a new fixture for each test, so nothing one test does to these images reaches
// the next. The sweep and the CT mainly serve to construct a Registration; the weights themselves
// are computed on the reference's grid.
class UltrasoundRegistrationWeightingTest : public RegistrationGlTest
{
protected:
	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(6);
	// Both volumes get turned poses, so code that mixed up voxel axes and world axes would give
	// different weights here, while an identity pose would hide it.
	std::unique_ptr<SharedImageSet> ct = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::CT, turnedPose());
	// The reference: a turned 1 mm ultrasound volume of 32³.
	std::unique_ptr<SharedImageSet> reference = makeVolume({32, 32, 32}, Eigen::Vector3d::Ones(), Data::Ultrasound, turnedPose(3, 4, 5));
};

}    // namespace

// The weight is 0.5 to the power (d / (FWHM / 2))². With 10 mm that gives 1 at the point, 0.5 at 5
// mm and 0.5^4 = 0.0625 at 10 mm.
TEST_F(UltrasoundRegistrationWeightingTest, LandmarkGaussiansHaveTheirWidthInMillimetres)
{
	// The point sits exactly on a voxel, so the peak of 1 is sampled without any offset.
	const Eigen::Vector3d centre = weightingWorld(*reference, {10, 12, 14});
	auto w = Registration::landmarkWeights(*reference, {centre}, 10.0);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->get(0)->descriptor().pixelType(), Float);
	// The weights must share the reference's pose, otherwise the voxel indices below would not
	// mean the same places in both volumes.
	EXPECT_TRUE(w->matrix(0).isApprox(reference->matrix(0), 1e-12));
	struct Case
	{
		Eigen::Vector3i voxel;
		double expected;
	};
	// At 1 mm per voxel the index offsets are the millimetres: the second row is 5 away along x,
	// the third 5 along y, the fourth 10 along z and the last 10 along x.
	const Case cases[] = {{{10, 12, 14}, 1.0}, {{15, 12, 14}, 0.5}, {{10, 7, 14}, 0.5}, {{10, 12, 24}, 0.0625}, {{20, 12, 14}, 0.0625}};
	for (const Case& c : cases)
		EXPECT_NEAR(weightAt(*w, c.voxel.x(), c.voxel.y(), c.voxel.z()), c.expected, 1e-6) << c.voxel.transpose();

	// On a grid of 0.5 mm across and 2 mm along z the same millimetres hold.
	auto aniso = makeVolume({40, 40, 10}, Eigen::Vector3d(0.5, 0.5, 2.0), Data::Ultrasound, turnedPose());
	// A width counted in voxels would swap the two results below: 10 voxels along x are only 5 mm,
	// and 5 slices along z are already 10 mm.
	const Eigen::Vector3d p = weightingWorld(*aniso, {20, 20, 5});
	auto wa = Registration::landmarkWeights(*aniso, {p}, 10.0);
	EXPECT_NEAR(weightAt(*wa, 30, 20, 5), 0.5, 1e-6);     // 5 mm along x
	EXPECT_NEAR(weightAt(*wa, 20, 20, 0), 0.0625, 1e-6);  // 10 mm along z
}

// Landmarks are merged by their maximum. Halfway between the two points both are 3 mm away and
// give 0.5^(9/25) = 0.779; a sum would give 1.56 and leave the range up to 1.
TEST_F(UltrasoundRegistrationWeightingTest, SeveralLandmarksTakeTheLargerAndOutsidePointsReachTheBorder)
{
	const Eigen::Vector3d a = weightingWorld(*reference, {5, 16, 16}), b = weightingWorld(*reference, {11, 16, 16});
	auto w = Registration::landmarkWeights(*reference, {a, b}, 10.0);
	// Between the points each Gaussian is 0.84; the larger, never their sum.
	EXPECT_NEAR(weightAt(*w, 8, 16, 16), std::exp(-std::log(2.0) * 9.0 / 25.0), 1e-6);
	// The other point is 6 mm away and adds 0.5^(36/25) = 0.37 in a sum, so 1 also shows that the
	// maximum is taken.
	EXPECT_NEAR(weightAt(*w, 5, 16, 16), 1.0, 1e-6);
	// The nearer point is sqrt(20² + 15² + 15²) = 29.2 mm away, and 0.5^34 is practically 0.
	EXPECT_LT(weightAt(*w, 31, 31, 31), 1e-6);

	// A point 3 mm beyond the x border.
	auto outside = Registration::landmarkWeights(*reference, {weightingWorld(*reference, {-3, 16, 16})}, 10.0);
	// Points outside the grid are not dropped: voxel 0 is 3 mm from this one and voxel 2 is 5 mm
	// from it, which gives 0.779 and 0.5.
	EXPECT_NEAR(weightAt(*outside, 0, 16, 16), std::exp(-std::log(2.0) * 9.0 / 25.0), 1e-6);
	EXPECT_GT(weightAt(*outside, 2, 16, 16), 0.3);
}

TEST_F(UltrasoundRegistrationWeightingTest, LandmarkWeightingReportsMissingPoints)
{
	struct Case
	{
		const char* what;
		double fwhm;
		// The source can be missing in three ways: an empty function, a function that returns
		// nullopt, and one that returns an empty list. Each is a case of its own below.
		std::function<std::optional<std::vector<Eigen::Vector3d>>()> source;
		const char* message;
		// Doubles as the expected outcome: Info stands for a volume, Warning for a null result.
		int level;
	};
	const Eigen::Vector3d p = weightingWorld(*reference, {4, 4, 4});
	// The nullptr in the first row makes an empty std::function, not one that returns nothing. The
	// last row passes the same point twice and expects 2 in the message, so duplicates are counted
	// rather than merged.
	const Case cases[] = {
		{"no source", 10.0, nullptr, "Cannot compute landmark weighting without sweep points. Must set an error function that provides them.", Log::Warning},
		{"no point set", 10.0, [] { return std::nullopt; }, "Cannot compute landmark weighting without sweep points.", Log::Warning},
		{"no point selected", 10.0, [] { return std::vector<Eigen::Vector3d>{}; }, "Cannot compute landmark weighting, since no point is selected", Log::Warning},
		{"width 0", 0.0, [p] { return std::vector<Eigen::Vector3d>{p}; }, "Cannot compute landmark weighting with FWHM <= 0", Log::Warning},
		{"two points", 10.0, [p] { return std::vector<Eigen::Vector3d>{p, p}; }, "Created US landmark weight volume from 2 points", Log::Info},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*sweep, *ct, nullptr);
		r.p_landmarkWeighting->landmarkFWHM.setValue(c.fwhm);
		r.setLandmarkSource(c.source);
		// Opened after the setters, so that the messages checked come from the computation itself.
		Log::CaptureSink log;
		auto w = r.computeLandmarkWeighting(*reference);
		EXPECT_EQ(w != nullptr, c.level == Log::Info);
		EXPECT_TRUE(log.contains(c.level, c.message));
	}
}

// The weight is 1 - strength * min(distance / maxDistance, 1), so it never falls below 1 -
// strength. With strength 0.25 and 20 mm, a distance of 10 gives 1 - 0.25 * 0.5 = 0.875 and one of
// 40 gives the floor, 0.75.
TEST_F(UltrasoundRegistrationWeightingTest, DistancesBecomeWeightsFallingLinearlyToTheFloor)
{
	struct Case
	{
		double strength, maxDistance, distance, expected;
	};
	// With maxDistance 0 the ramp becomes a step: distance 0 keeps 1 and anything beyond it gets
	// the floor. A plain quotient would be 0 / 0 there. The 3.4e38 is close to the largest float
	// and must still end at the floor.
	const Case cases[] = {
		{1.0, 20.0, 0.0, 1.0}, {1.0, 20.0, 10.0, 0.5}, {1.0, 20.0, 20.0, 0.0}, {1.0, 20.0, 35.0, 0.0}, {0.25, 20.0, 40.0, 0.75},
		{0.25, 20.0, 10.0, 0.875}, {0.5, 0.0, 0.0, 1.0}, {0.5, 0.0, 3.0, 0.5}, {1.0, 20.0, 3.4e38, 0.0},
	};
	for (const Case& c : cases)
	{
		float v = static_cast<float>(c.distance);
		// The conversion works in place, so v holds a distance before the call and a weight after
		// it.
		Registration::distancesToWeights(&v, 1, c.strength, c.maxDistance);
		EXPECT_NEAR(v, c.expected, 1e-6) << c.strength << " " << c.maxDistance << " " << c.distance;
		EXPECT_TRUE(std::isfinite(v));
	}
}

// A custom function may hand back anything, so its result is checked before use. Each refusal
// gives null and a warning, and an exception thrown by the function is caught and logged with its
// text instead of reaching the caller.
TEST_F(UltrasoundRegistrationWeightingTest, CustomWeightsAreCheckedAgainstTheReference)
{
	struct Case
	{
		const char* what;
		std::function<std::unique_ptr<SharedImageSet>(const SharedImageSet&)> function;
		const char* message;
	};
	const Case cases[] = {
		{"nothing", [](const SharedImageSet&) { return nullptr; }, "Custom weighting function returned no volume"},
		{"two images", [](const SharedImageSet&) {
			 // The dimensions match the reference, so only the number of images can be the reason
			 // for the refusal.
			 auto s = makeVolume({32, 32, 32}, Eigen::Vector3d::Ones(), Data::AnyModality);
			 s->add(std::shared_ptr<MemImage>(s->mem(0)->clone()));
			 return s;
		 },
		 "Custom weighting function returned volume with size 2, expected 1"},
		{"other dimensions", [](const SharedImageSet&) { return makeVolume({32, 32, 31}, Eigen::Vector3d::Ones(), Data::AnyModality); },
		 "Custom weighting function returned volume with different dimensions from compounded volume"},
		{"throws", [](const SharedImageSet&) -> std::unique_ptr<SharedImageSet> { throw std::runtime_error("bad model"); }, "bad model"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*sweep, *ct, nullptr);
		r.setCustomWeighting(c.function);
		Log::CaptureSink log;
		EXPECT_EQ(r.computeCustomWeighting(*reference), nullptr);
		EXPECT_TRUE(log.contains(Log::Warning, c.message));
	}
	Registration r(*sweep, *ct, nullptr);
	// The volume is built without the reference's pose, yet the result must lie exactly on the
	// turned reference: the pose is taken from there and the function only has to supply voxels.
	r.setCustomWeighting([](const SharedImageSet&) { return makeVolume({32, 32, 32}, Eigen::Vector3d::Ones(), Data::AnyModality); });
	auto w = r.computeCustomWeighting(*reference);
	ASSERT_NE(w, nullptr);
	EXPECT_TRUE(w->matrixToWorld().isApprox(reference->matrixToWorld(), 1e-12));
}

// In the mode bits 2 selects the landmarks, 4 the custom function and 1 the segmentation, so 6 is
// landmarks plus custom. Combination mode 0 is the product, 1 the geometric mean and 2 the
// arithmetic mean. Only the means divide the factors by their sum: 3 and 1 become 0.75 and 0.25.
TEST_F(UltrasoundRegistrationWeightingTest, CombinationsMergeTheSourcesByMode)
{
	// Sources: "segmentation" stands in as the custom function where the
	// table needs a third one; landmarks come from one point.
	const Eigen::Vector3d point = weightingWorld(*reference, {16, 16, 16});
	// Valid on the row y = z = 16 only, where the distance to the point is the difference in x. At
	// x = 16, 19 and 24 it gives 1, 0.779 and 0.170.
	auto landmarkAt = [&](int x) { return std::exp(-std::log(2.0) * double((x - 16) * (x - 16)) / 25.0); };
	auto custom = [](const SharedImageSet&) { return makeVolume({32, 32, 32}, Eigen::Vector3d::Ones(), Data::AnyModality, Eigen::Matrix4d::Identity(),
		                                                      [](int x, int, int) { return 0.1 + 0.02 * x; }); };
	auto customAt = [](int x) { return 0.1 + 0.02 * x; };
	struct Case
	{
		const char* what;
		int bits, mode;
		double landmarkFactor;
		// A source that fails keeps its share of the factor sum. With factors 3 and 1 the custom
		// weight is still multiplied by 0.25, so at x = 16 the result is 0.25 * 0.42 = 0.105.
		bool landmarksFail;
		std::function<double(int)> expected;
		bool normalisationMessage;
	};
	// Factor 0 in the geometric mean turns the landmarks into landmark^0 = 1, which leaves the
	// custom weights alone. The product applies its factor as it is: 2 * 1 * 0.42 = 0.84 at x =
	// 16.
	const Case cases[] = {
		{"mean of landmarks 3 and custom 1", 6, 2, 3.0, false, [&](int x) { return 0.75 * landmarkAt(x) + 0.25 * customAt(x); }, false},
		{"mean with failing landmarks", 6, 2, 3.0, true, [&](int x) { return 0.25 * customAt(x); }, false},
		{"geometric mean, landmark factor 0", 6, 1, 0.0, false, [&](int x) { return customAt(x); }, false},
		{"geometric mean of 1 and 1", 6, 1, 1.0, false, [&](int x) { return std::sqrt(landmarkAt(x) * customAt(x)); }, false},
		{"product with landmark factor 2", 6, 0, 2.0, false, [&](int x) { return 2.0 * landmarkAt(x) * customAt(x); }, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*sweep, *ct, nullptr);
		r.p_weightingMode.setValue(c.bits);
		r.p_weightingCombinationMode.setValue(c.mode);
		r.p_landmarkWeighting->landmarkFWHM.setValue(10.0);
		r.p_landmarkWeighting->scalingFactor.setValue(c.landmarkFactor);
		r.setCustomWeighting(custom);
		// The flag is copied into the lambda under its own name, while the point is captured by
		// reference and outlives the registration.
		r.setLandmarkSource([&, fail = c.landmarksFail]() -> std::optional<std::vector<Eigen::Vector3d>> {
			if (fail)
				return std::nullopt;
			return std::vector<Eigen::Vector3d>{point};
		});
		Log::CaptureSink log;
		// No sweep is needed, because bits 6 leave the segmentation out.
		auto w = r.computeCombinedWeighting(nullptr, *reference);
		ASSERT_NE(w, nullptr);
		for (int x : {16, 19, 24})
			EXPECT_NEAR(weightAt(*w, x, 16, 16), c.expected(x), 1e-6) << x;
		EXPECT_EQ(log.contains(Log::Warning, "Normalization of coefficients"), c.normalisationMessage);
	}

	// Mean modes with all factors 0: no normalisation, every voxel 1.
	Registration r(*sweep, *ct, nullptr);
	// Bits 3 ask for segmentation and landmarks. Both factors are 0, so their sum is 0 and cannot
	// divide them; the exponents stay 0 and each landmark weight becomes w^0 = 1, even 16 mm from
	// the point.
	r.p_weightingMode.setValue(3);
	r.p_weightingCombinationMode.setValue(1);
	r.p_segmentationWeighting->scalingFactor.setValue(0.0);
	r.p_landmarkWeighting->scalingFactor.setValue(0.0);
	r.p_landmarkWeighting->landmarkFWHM.setValue(10.0);
	r.setLandmarkSource([&]() -> std::optional<std::vector<Eigen::Vector3d>> { return std::vector<Eigen::Vector3d>{point}; });
	Log::CaptureSink log;
	auto w = r.computeCombinedWeighting(nullptr, *reference);
	ASSERT_NE(w, nullptr);
	EXPECT_TRUE(log.contains(Log::Warning, "Normalization of coefficients for combining weighting modes failed. No normalization applied."));
	// A factor of 0 does not skip a source: the segmentation is still attempted and reports the
	// missing sweep.
	EXPECT_TRUE(log.contains(Log::Warning, "Cannot compute segmentation weighting without a sweep"));
	for (int x : {0, 16, 31})
		EXPECT_EQ(weightAt(*w, x, 16, 16), 1.0);
}

// One step of the combination: r is the result so far, w the next source and a its factor. The
// product gives r * a * w, the geometric mode r * w^a and the arithmetic mode r + a * w. For 0.5,
// 0.64 and 0.5 that is 0.16, 0.5 * 0.8 = 0.4 and 0.5 + 0.32 = 0.82.
TEST_F(UltrasoundRegistrationWeightingTest, CombineWeightingFollowsItsTable)
{
	auto volume = [](double v) { return makeVolume({4, 4, 4}, Eigen::Vector3d::Ones(), Data::AnyModality, Eigen::Matrix4d::Identity(),
		                                           [v](int, int, int) { return v; }); };
	struct Case
	{
		const char* what;
		std::optional<double> r, w;
		double a;
		int mode;
		std::optional<double> expected;
	};
	// Without an earlier result the step starts from the scaled source alone: a * w, or w^a in the
	// geometric mode. An empty next source leaves the earlier result as it was, and two empty ones
	// stay empty.
	const Case cases[] = {
		{"both empty", std::nullopt, std::nullopt, 0.5, 0, std::nullopt},
		{"first, a = 1", std::nullopt, 0.64, 1.0, 1, 0.64},
		{"first, product", std::nullopt, 0.64, 0.5, 0, 0.32},
		{"first, geometric", std::nullopt, 0.64, 0.5, 1, 0.8},
		{"first, arithmetic", std::nullopt, 0.64, 0.5, 2, 0.32},
		{"next empty", 0.3, std::nullopt, 0.5, 2, 0.3},
		{"product", 0.5, 0.64, 0.5, 0, 0.16},
		{"geometric", 0.5, 0.64, 0.5, 1, 0.4},
		{"arithmetic", 0.5, 0.64, 0.5, 2, 0.82},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto out = combineWeighting(c.r ? volume(*c.r) : nullptr, c.w ? volume(*c.w) : nullptr, c.a, c.mode);
		ASSERT_EQ(out != nullptr, c.expected.has_value());
		if (out)
		{
			// The volumes are constant, so one voxel stands for the whole.
			EXPECT_NEAR(weightAt(*out, 3, 2, 1), *c.expected, 1e-6);
		}
	}
}

TEST_F(UltrasoundRegistrationWeightingTest, SegmentationWeightsFallAwayFromTheLabelledVoxels)
{
	// A model whose uint8 output is its input: frames of 0 with one row of 1
	// are their own labels.
	Talvoren::Test::TemporaryDirectory folder;
	ML::TorchScriptWriter writer("Identity");
	writer.define("def forward(self, x):\n    return x\n");
	std::string error;
	ASSERT_TRUE(writer.saveToFile(folder.path() / "labels.pt", error)) << error;
	// The stream is a temporary, so the file is flushed and closed at the end of this statement,
	// before the model is loaded.
	std::ofstream(folder.path() / "labels.yaml") << "engine: torch\nmodelFile: labels.pt\noutputs:\n  - prediction: image\n    channels: 1\n    pixelType: uint8\n";

	// 20 frames of 64 × 64 at 0.5 mm, 1 mm apart; rows 30 to 33 (a 2 mm band
	// at the frame centre) are labelled, thick enough for the 1 mm grid.
	auto labelled = makeSweep(20, 0.5);
	for (int i = 0; i < labelled->size(); ++i)
	{
		auto* frame = dynamic_cast<TypedImage<uint8_t>*>(labelled->mem(i));
		ASSERT_NE(frame, nullptr);
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
				frame->at(x, y) = y >= 30 && y <= 33 ? 1 : 0;
		// The pixels were written directly into memory, so the frame has to be told that they
		// changed.
		labelled->get(i)->setDirtyMem();
	}
	// The reference: 1 mm grid around the sweep, at the sweep's centre pose.
	Eigen::Matrix4d centre = labelled->matrix(10);
	// Frame 10 is in the middle of the 20, so the grid reaches to both sides of the sweep.
	auto ref = makeVolume({40, 40, 24}, Eigen::Vector3d::Ones(), Data::Ultrasound, centre);
	Registration r(*labelled, *ct, nullptr);
	r.setUseSegmentationWeighting((folder.path() / "labels.yaml").string(), 10.0, 0.8);
	Log::CaptureSink log;
	auto w = r.computeSegmentationWeighting(labelled.get(), *ref);
	ASSERT_NE(w, nullptr) << (log.entries().empty() ? "" : log.entries().back().message);
	EXPECT_TRUE(log.contains(Log::Info, "Created US segmentation weights with strength 0.8 and distance 10 mm"));
	// Voxels on the labelled plane (frame centre row) get 1; 5 mm away 0.6;
	// 10 mm or more away the floor 0.2.
	const Eigen::Matrix4d toVoxel = w->get(0)->worldToPixelMatrix();
	// Goes from millimetres in the centre frame through the world to the nearest voxel, because
	// the frame's origin need not fall on a voxel centre.
	auto at = [&](double yMm) {
		const Eigen::Vector3d world = (centre * Eigen::Vector4d(0.0, yMm, 0.0, 1.0)).head<3>();
		const Eigen::Vector3d v = (toVoxel * world.homogeneous()).head<3>();
		return weightAt(*w, int(std::lround(v.x())), int(std::lround(v.y())), int(std::lround(v.z())));
	};
	EXPECT_NEAR(at(0.0), 1.0, 1e-6);
	// The weight drops by 0.08 per millimetre here, so the tolerance of 0.1 allows 1.25 mm for the
	// thickness of the band and the rounding to a voxel. Beyond 10 mm the floor is flat, which is
	// why the next check can be tight.
	EXPECT_NEAR(at(5.0), 0.6, 0.1);
	EXPECT_NEAR(at(12.0), 0.2, 1e-6);

	// A missing model and a sweep-less call are reported.
	Registration missing(*labelled, *ct, nullptr);
	// The path is not checked here; a missing file shows only when the weights are computed.
	missing.setUseSegmentationWeighting((folder.path() / "none.yaml").string(), 10.0, 0.8);
	Log::CaptureSink log2;
	EXPECT_EQ(missing.computeSegmentationWeighting(labelled.get(), *ref), nullptr);
	EXPECT_TRUE(log2.contains(Log::Warning, "Failed to load segmentation model from "));
	EXPECT_EQ(missing.computeSegmentationWeighting(nullptr, *ref), nullptr);
	EXPECT_TRUE(log2.contains(Log::Warning, "Cannot compute segmentation weighting without a sweep"));
}

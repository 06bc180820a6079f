// The cone calibration end to end on tracked sweeps over the cone phantom,
// with their ground-truth label maps in place of the model.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/calibration/ConePhantomSweeps.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace Talvoren::US {
namespace {

/// How far two calibrations place the corners of the 36 × 38 mm frames apart (mm).
double coneGpuCornerError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	double worst = 0.0;
	for (const double x : {-18.0, 18.0})
		for (const double y : {-19.0, 19.0})
			worst = std::max(worst, ((found - truth) * Eigen::Vector4d(x, y, 0, 1)).norm());
	return worst;
}

double coneGpuAngle(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	double translation = 0.0, rotation = 0.0;
	Pose::distance(truth, found, translation, rotation);
	return rotation;
}

class ConeCalibrationGpuTest : public Talvoren::Test::GlTest
{
protected:
	// The frames are rendered once for all tests (most of a test's time in
	// the sanitizer build); each test gets sweeps and label maps of its own.
	static void SetUpTestSuite()
	{
		const US::Test::ConePhantom phantom = US::Test::ConePhantom::standard();
		s_pixels = new std::vector<US::Test::ConePassPixels>();
		for (const US::Test::ConePass& pass : US::Test::conePhantomPasses())
			s_pixels->push_back(US::Test::conePhantomPixels(phantom, pass));
	}
	static void TearDownTestSuite()
	{
		delete s_pixels;
		s_pixels = nullptr;
	}

	void SetUp() override
	{
		GlTest::SetUp();
		const std::vector<US::Test::ConePass> passes = US::Test::conePhantomPasses();
		for (size_t p = 0; p < passes.size(); ++p)
		{
			std::unique_ptr<SharedImageSet> labels;
			m_sweeps.push_back(
			    US::Test::conePhantomSweep((*s_pixels)[p], passes[p], US::Test::conePhantomCalibration(), US::Test::conePhantomRegistration(), &labels));
			m_labels.push_back(std::move(labels));
		}
		m_phantom = US::Test::ConePhantom::standard();
	}

	std::vector<UltrasoundSweep*> sweeps(size_t count = 3) const
	{
		std::vector<UltrasoundSweep*> out;
		for (size_t i = 0; i < count; ++i)
			out.push_back(m_sweeps[i].get());
		return out;
	}
	std::vector<SharedImageSet*> labels(size_t count = 3) const
	{
		std::vector<SharedImageSet*> out;
		for (size_t i = 0; i < count; ++i)
			out.push_back(m_labels[i].get());
		return out;
	}
	void startFrom(const Eigen::Matrix4d& calibration)
	{
		for (auto& s : m_sweeps)
			s->tracking(-1)->setCalibration(calibration);
	}

	US::Test::ConePhantom m_phantom;
	std::vector<std::unique_ptr<UltrasoundSweep>> m_sweeps;
	std::vector<std::unique_ptr<SharedImageSet>> m_labels;
	Talvoren::Test::PluginShaderSources m_sources;
	static std::vector<US::Test::ConePassPixels>* s_pixels;
};

std::vector<US::Test::ConePassPixels>* ConeCalibrationGpuTest::s_pixels = nullptr;

TEST_F(ConeCalibrationGpuTest, SweepsWithTheirLabelMapsGiveTheCalibrationAndASecondRunTheSameTips)
{
	const Eigen::Matrix4d truth = US::Test::conePhantomCalibration();
	const Eigen::Matrix4d registration = US::Test::conePhantomRegistration();
	// Far from the truth: the tips are found without the calibration's help.
	const Eigen::Matrix4d start = truth * Talvoren::Test::pose(15.0, -20.0, 10.0, 25.0, -30.0, 40.0);
	startFrom(start);
	UltrasoundConeCalibrationAlgorithm algorithm(sweeps());
	ASSERT_TRUE(algorithm.setSegmentations(labels()));
	// Fewer frames and one refinement run keep the test short.
	algorithm.imageFrames = 8;
	algorithm.imageBasedRepeats = 1;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);

	// Every tip lies on an apex, where the true calibration puts it.
	double worstTip = 0.0;
	ASSERT_GE(algorithm.tips().size(), 12u);
	for (const DetectedTip& tip : algorithm.tips())
	{
		const Eigen::Vector3d world = (registration * tip.trackingMatrix * truth * tip.imagePosition.homogeneous()).head<3>();
		double nearest = 1e9;
		for (const auto& cone : m_phantom.cones)
			nearest = std::min(nearest, (world - cone.apex()).norm());
		worstTip = std::max(worstTip, nearest);
		EXPECT_LT(nearest, 0.5) << "tip of sweep " << tip.sweep << " on frame " << tip.frame << " at height " << tip.height;
	}
	EXPECT_GE(algorithm.matches().size(), 4u);
	ASSERT_FALSE(algorithm.candidates().empty());
	const Eigen::Matrix4d first = algorithm.candidates()[0].calibration;
	EXPECT_LT(coneGpuCornerError(first, truth), 2.0);
	EXPECT_LT(coneGpuAngle(first, truth), 2.0);
	const Eigen::Matrix4d found = m_sweeps[0]->tracking(-1)->calibration();
	EXPECT_LT(coneGpuCornerError(found, truth), 1.0);
	EXPECT_LT(coneGpuAngle(found, truth), 1.0);
	for (const auto& s : m_sweeps)
	{
		EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->calibration(), found, 0.0));
		// The rating centres the sweeps; the run puts their registrations back.
		EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->registration(), registration, 0.0));
	}
	// Each kept label map lies over its own sweep.
	for (int i = 0; i < 3; ++i)
		EXPECT_TRUE(Talvoren::Test::posesNear(algorithm.segmentation(i)->matrix(7), m_sweeps[static_cast<size_t>(i)]->matrix(7), 1e-9));
	std::printf("[ cone calibration ] %zu tips, worst %.3f mm from an apex; %zu matches; first candidate %.3f mm / %.3f deg; refined %.3f mm / %.3f deg\n",
	            algorithm.tips().size(), worstTip, algorithm.matches().size(), coneGpuCornerError(first, truth), coneGpuAngle(first, truth),
	            coneGpuCornerError(found, truth), coneGpuAngle(found, truth));

	// A second run reuses the label maps and finds the same tips.
	const SharedImageSet* map0 = algorithm.segmentation(0);
	std::vector<std::pair<int, Eigen::Vector3d>> before;
	for (const DetectedTip& tip : algorithm.tips())
		before.emplace_back(tip.frame, tip.imagePosition);
	algorithm.imageBasedRepeats = 0;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(algorithm.segmentation(0), map0);
	ASSERT_EQ(algorithm.tips().size(), before.size());
	for (size_t k = 0; k < before.size(); ++k)
	{
		EXPECT_EQ(algorithm.tips()[k].frame, before[k].first);
		EXPECT_EQ(algorithm.tips()[k].imagePosition, before[k].second);
	}
	EXPECT_TRUE(Talvoren::Test::posesNear(algorithm.originalCalibration(), start, 0.0));
}

TEST_F(ConeCalibrationGpuTest, SweepsThatDoNotOverlapGetTheirOwnCalibrationsAndRegistrationsBack)
{
	// The second and third sweeps' trackers report them 300 and 600 mm
	// higher than they were: their tips still match the first sweep's by
	// height, but no candidate brings any two sweeps' frames together. (Three
	// sweeps: two leave the calibration undetermined and are refused first.)
	const Eigen::Matrix4d registration = US::Test::conePhantomRegistration();
	for (int k = 1; k < 3; ++k)
	{
		TrackingSequence* tracking = m_sweeps[static_cast<size_t>(k)]->tracking(-1);
		Eigen::Matrix4d lift = Eigen::Matrix4d::Identity();
		lift(2, 3) = 300.0 * k;
		for (int i = 0; i < tracking->size(); ++i)
			tracking->setRawMatrix(i, registration.inverse() * lift * registration * tracking->rawMatrix(i));
	}
	const Eigen::Matrix4d c0 = Talvoren::Test::pose(1, 2, 3, 4, 5, 6), c1 = Talvoren::Test::pose(-3, 1, 2, 170, -5, 8),
	                      c2 = Talvoren::Test::pose(2, -1, 4, -6, 3, 2);
	m_sweeps[0]->tracking(-1)->setCalibration(c0);
	m_sweeps[1]->tracking(-1)->setCalibration(c1);
	m_sweeps[2]->tracking(-1)->setCalibration(c2);
	const Eigen::Matrix4d r1 = Talvoren::Test::pose(5, 5, 5, 0, 0, 10) * registration;
	m_sweeps[1]->setRegistration(r1);

	UltrasoundConeCalibrationAlgorithm algorithm(sweeps(3));
	ASSERT_TRUE(algorithm.setSegmentations(labels(3)));
	// Every fit passes, however poorly it explains the matches.
	algorithm.eps = 1e6;
	algorithm.optimizationThreshold = 1e6;
	algorithm.ransacIterations = 200;
	algorithm.imageFrames = 8;
	Log::CaptureSink log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "All found calibrations are unfeasible"));
	ASSERT_FALSE(algorithm.candidates().empty());
	for (const auto& c : algorithm.candidates())
		EXPECT_FALSE(c.imageScore > 0.0);
	EXPECT_TRUE(Talvoren::Test::posesNear(m_sweeps[0]->tracking(-1)->calibration(), c0, 0.0));
	EXPECT_TRUE(Talvoren::Test::posesNear(m_sweeps[1]->tracking(-1)->calibration(), c1, 0.0));
	EXPECT_TRUE(Talvoren::Test::posesNear(m_sweeps[2]->tracking(-1)->calibration(), c2, 0.0));
	EXPECT_TRUE(Talvoren::Test::posesNear(m_sweeps[0]->tracking(-1)->registration(), registration, 0.0));
	EXPECT_TRUE(Talvoren::Test::posesNear(m_sweeps[1]->tracking(-1)->registration(), r1, 0.0));
}

// Three sweeps of which one saw the phantom 4.4 mm from where the others
// did once gave a calibration 9.8 mm off with exit status 0 and a warning.
// A calibration fitted to such sweeps is off: the run judges the sweeps with
// each one left out, names the moved one and ends without a calibration
// (the two sweeps left cannot determine one); every sweep keeps the
// calibration and registration it came with.
TEST_F(ConeCalibrationGpuTest, ASweepWhosePhantomMovedEndsTheRunWithoutACalibration)
{
	const Eigen::Matrix4d truth = US::Test::conePhantomCalibration();
	const Eigen::Matrix4d registration = US::Test::conePhantomRegistration();
	// The tracker reports sweep 1 where it would have been over a phantom
	// standing 4.4 mm from where the others saw it.
	TrackingSequence* tracking = m_sweeps[1]->tracking(-1);
	Eigen::Matrix4d bump = Eigen::Matrix4d::Identity();
	bump.topRightCorner<3, 1>() = Eigen::Vector3d(2.0, 3.0, -2.5);
	for (int i = 0; i < tracking->size(); ++i)
		tracking->setRawMatrix(i, registration.inverse() * bump * registration * tracking->rawMatrix(i));
	const Eigen::Matrix4d start = truth * Talvoren::Test::pose(3.0, -2.0, 2.5, 3.0, -2.0, 2.5);
	startFrom(start);

	UltrasoundConeCalibrationAlgorithm algorithm(sweeps());
	ASSERT_TRUE(algorithm.setSegmentations(labels()));
	algorithm.imageFrames = 8;
	algorithm.imageBasedRepeats = 1;
	Log::CaptureSink log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "The sweeps disagree: "));
	EXPECT_TRUE(log.contains(Log::Error, "Without sweep 1 the others agree: the phantom was moved before or after sweep 1."));
	EXPECT_TRUE(log.contains(Log::Error, "Record the sweeps again without moving the phantom; nothing was calibrated."));
	for (const auto& s : m_sweeps)
	{
		EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->calibration(), start, 0.0));
		EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->registration(), registration, 0.0));
	}
	for (const auto& entry : log.entries(Log::Error, "UltrasoundConeCalibrationAlgorithm"))
		std::printf("[ cone calibration, sweep 1 moved ] %s\n", entry.message.c_str());
}

}    // namespace
}    // namespace Talvoren::US

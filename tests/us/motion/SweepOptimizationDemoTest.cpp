/*
 * Lets an optimiser recover a known error in a simulated freehand recording, by way of
 * SweepOptimization. The optimiser proposes parameters, the mapping applies them to the sweep, and
 * the cost then reads the sweep's new matrices and compares them with the recording's true poses.
 * Sweep, recording, mapping and cost therefore share state and must all live until the optimiser
 * is done. One test disturbs the calibration, the other the motion of the frames.
 */
#include "us/motion/SweepOptimization.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/TrackingSequence.h"
#include "tools/phantom/ConvexProbe.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// The demo recording's frames, tracked by a sensor that `poses` places
/// (image to world, before the calibration) with the probe's calibration.
std::unique_ptr<UltrasoundSweep> demoSweep(const Tools::FreehandRecording& recording,
                                           const std::function<Eigen::Matrix4d(int)>& poses)
{
	auto sweep = recording.poseSweep();
	const Eigen::Matrix4d calibration = Tools::ConvexProbe::calibration();
	auto tracking = std::make_unique<TrackingSequence>("sensor");
	// The inverse calibration cancels the one set below, so each frame matrix comes out as
	// poses(i) again.
	for (int i = 0; i < sweep->size(); ++i)
		tracking->add(poses(i) * calibration.inverse(), sweep->timestamp(i));
	tracking->setCalibration(calibration);
	sweep->setUseTracking(sweep->addTracking(std::move(tracking)));
	return sweep;
}

/// Mean squared distance (mm²) of every tenth frame's four corners from where
/// the true poses put them; the optimiser evaluates it after `apply`.
class CornerCost : public CostFunction
{
public:
	CornerCost(const UltrasoundSweep& sweep, const Tools::FreehandRecording& recording, std::function<bool(const double*)> apply)
	    : m_sweep(sweep), m_recording(recording), m_apply(std::move(apply))
	{
		// Needs at least one frame, and takes the first one's extent for all. The corners lie in
		// the image plane around its centre, from minus half to plus half the extent.
		const Eigen::Vector3d e = sweep.get(0)->descriptor().extent();
		for (const double x : {-0.5, 0.5})
			for (const double y : {-0.5, 0.5})
				m_corners.emplace_back(x * e.x(), y * e.y(), 0.0);
	}

	double evaluate(int, const double* x, double*) override
	{
		// The parameters must be applied first, as the loop reads the matrices this changes. If
		// they are refused, the huge cost steers the optimiser away from them.
		if (!m_apply(x))
			return 1e12;
		double sum = 0.0;
		int n = 0;
		for (int i = 0; i < m_sweep.size(); i += 10)
			for (const Eigen::Vector3d& c : m_corners)
			{
				// Subtracting the matrices first gives the same vector as subtracting the two
				// mapped points. The fourth component cancels to 0, so the squared norm holds the
				// position alone.
				sum += ((m_sweep.matrix(i) - m_recording.imageToWorld(i)) * c.homogeneous()).squaredNorm();
				++n;
			}
		return sum / n;
	}

private:
	// Held by reference: the cost has to see the sweep as m_apply has just changed it, not a copy.
	const UltrasoundSweep& m_sweep;
	const Tools::FreehandRecording& m_recording;
	std::function<bool(const double*)> m_apply;
	std::vector<Eigen::Vector3d> m_corners;
};

std::vector<double> optimise(CostFunction& cost, int n)
{
	OptimizerNL optimizer(n, OptimizerNL::Bobyqa, &cost);
	// The first step is 1 for each parameter, millimetres and degrees alike.
	optimizer.setSteps(std::vector<double>(static_cast<size_t>(n), 1.0));
	// The best cost is close to zero, where a relative change says little, so the absolute
	// tolerance decides when to stop.
	optimizer.setRelativeTolerance(0.0);
	optimizer.setAbsoluteTolerance(1e-7);
	optimizer.setMaxEvaluations(3000);
	std::vector<double> x(static_cast<size_t>(n), 0.0);
	EXPECT_TRUE(optimizer.execute(x.data()));
	std::cout << "  " << optimizer.numberOfEvaluations() << " evaluations, cost " << optimizer.initialCost() << " -> "
	          << optimizer.bestCost() << " mm²\n";
	return x;
}

}    // namespace

// The calibration an optimiser finds through the mapping, from one 3 mm and
// 2° off, with the frames' corners against their true places as the cost.
TEST(SweepOptimizationDemo, BobyqaRecoversTheCalibrationThroughTheMapping)
{
	const Tools::FreehandRecording recording(Tools::FreehandRecording::Settings{});
	auto sweep = demoSweep(recording, [&](int i) { return recording.imageToWorld(i); });
	const Eigen::Matrix4d truth = Tools::ConvexProbe::calibration();
	// The shift is sqrt(1.8² + 2.0² + 1.4²) = 3.03 mm long. Multiplying on the right only rotates
	// it by the true calibration, so its length stays within the 3.0 ± 0.6 asserted below.
	sweep->tracking(-1)->setCalibration(truth * Pose::eulerToMat(std::vector<double>{1.8, -2.0, 1.4, 1.2, -1.0, 1.2}));
	const Eigen::Matrix4d off = sweep->tracking(-1)->calibration();
	ASSERT_NEAR((off.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm(), 3.0, 0.6);

	SweepOptimization mapping(sweep.get());
	CornerCost cost(*sweep, recording, [&](const double* x) { return mapping.applyCalibrationPars(x); });
	const std::vector<double> x = optimise(cost, 6);
	// Applied once more because the last point the optimiser tried need not be the best one, and
	// the sweep keeps whatever was applied last.
	ASSERT_TRUE(mapping.applyCalibrationPars(x.data()));
	const Eigen::Matrix4d found = sweep->tracking(-1)->calibration();
	const double translation = (found.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
	// The transpose undoes the found rotation, which leaves the remaining turn as a single angle,
	// here in degrees.
	const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(found.topLeftCorner<3, 3>().transpose() * truth.topLeftCorner<3, 3>())).angle() * 180.0 / M_PI;
	std::cout << "  calibration recovered within " << translation << " mm and " << angle << " degrees\n";
	EXPECT_LT(translation, 0.01);
	EXPECT_LT(angle, 0.01);
}

// A drift recorded into the poses, taken out by optimising the motion group.
TEST(SweepOptimizationDemo, BobyqaRecoversASimpleMotionDriftThroughTheMapping)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 60;
	settings.drift = Eigen::Vector3d(0, 3, 0);
	const Tools::FreehandRecording recording(settings);
	// The sweep gets the recorded poses with the drift, while the cost measures against
	// imageToWorld(), which is free of it.
	auto sweep = demoSweep(recording, [&](int i) { return recording.recordedImageToWorld(i); });

	SweepMotion motion(*sweep);
	Properties configuration;
	// Full weight for the modelled poses; the six zeros below make the start equal to the recorded
	// poses.
	configuration.setParam("replace", 1.0);
	configuration.setParam("addMotion", true);
	Properties* simple = configuration.addSubProperties("SimpleMotion");
	simple->setParam("parameters", std::vector<double>(6, 0.0));
	simple->setParam("distributeSymmetrically", false);
	motion.configure(&configuration);
	motion.compute();
	ASSERT_EQ(motion.status(), Algorithm::Success);

	SweepOptimization mapping(sweep.get());
	mapping.setMotion(&motion);
	// The reference has to be taken after the motion is set, since the number of parameters is
	// read from it.
	mapping.defineReferenceState();
	const int n = static_cast<int>(mapping.referenceMotionParameters().size());
	ASSERT_EQ(n, 6);
	CornerCost cost(*sweep, recording, [&](const double* x) { return mapping.applyMotionPars(n, x); });
	const std::vector<double> x = optimise(cost, n);
	ASSERT_TRUE(mapping.applyMotionPars(n, x.data()));
	std::vector<double> found;
	motion.parameters(found);
	// A recorded drift of +3 mm in y is cancelled by -3 in the second parameter, and the other
	// five must stay near zero.
	const std::vector<double> expected{0, -3, 0, 0, 0, 0};
	for (int i = 0; i < n; ++i)
		EXPECT_NEAR(found[size_t(i)], expected[size_t(i)], 0.01) << i;
	// The cost saw frames 0, 10 to 50. Steps of 7 visit 0, 7 to 56, which except for frame 0 are
	// frames the optimiser was not fitted to.
	for (int i = 0; i < sweep->size(); i += 7)
		EXPECT_LT((sweep->matrix(i).block<3, 1>(0, 3) - recording.imageToWorld(i).block<3, 1>(0, 3)).norm(), 0.01) << i;
}

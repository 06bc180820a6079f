/*
 * Builds the synthetic sweeps for the motion tests and reads back what an algorithm did to them:
 * frame poses, logged fits and the attached model. The sweeps carry a calibration and a
 * registration that are not identity, so a product that leaves one out gives visibly wrong poses.
 */
#pragma once

#include "tests/us/sweep/SweepTestSupport.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "sdk/core/Log.h"
#include "us/motion/SweepMotion.h"

#include <string>

namespace Talvoren::US::Test {

inline const Eigen::Matrix4d kCalibration = Talvoren::Test::pose(1, -2, 3, 0, 0, 10);
inline const Eigen::Matrix4d kRegistration = Talvoren::Test::pose(5, 6, -7, 20, 0, 0);

/// A sweep of n small frames tracked along a hand-held path (or standing
/// still at its first pose), with a calibration and a registration.
inline std::unique_ptr<UltrasoundSweep> trackedSweep(int n, bool still = false, int streams = 1)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	for (int i = 0; i < n; ++i)
		sweep->add(US::Test::makeFrame(8, 6, uint32_t(i)));
	// At least two samples, so a sweep of one or no frames still has a path; a test wanting a
	// single sample removes one.
	const int samples = std::max(n, 2);
	const auto path = Talvoren::Test::wavyPath(samples);
	for (int s = 0; s < streams; ++s)
	{
		auto tracking = std::make_unique<TrackingSequence>("probe" + std::to_string(s));
		// Stream s lies s mm along the sensor's x axis, applied on the right.
		for (int i = 0; i < samples; ++i)
			tracking->add((still ? path[0] : path[size_t(i)]) * Talvoren::Test::pose(s, 0, 0, 0, 0, 0));
		tracking->setCalibration(kCalibration);
		tracking->setRegistration(kRegistration);
		sweep->addTracking(std::move(tracking));
	}
	sweep->setUseTracking(0);
	return sweep;
}

inline std::vector<Eigen::Matrix4d> framePoses(const UltrasoundSweep& sweep)
{
	std::vector<Eigen::Matrix4d> m;
	for (int i = 0; i < sweep.size(); ++i)
		m.push_back(sweep.matrix(i));
	return m;
}

inline size_t fits(const Log::CaptureSink& log)
{
	size_t n = 0;
	// rfind with position 0 matches at the start alone, making this a prefix test.
	for (const auto& e : log.entries(Log::Diagnostic))
		n += e.message.rfind("Fitted ", 0) == 0;
	return n;
}

inline std::string modelName(const SweepMotion& motion)
{
	return motion.motionModel() ? motion.motionModel()->name() : "";
}


}    // namespace Talvoren::US::Test

#pragma once

#include "sdk/core/Log.h"
#include "sdk/lib/TrackerID.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace Talvoren::US::Test {

/// A calibration as a probe clamp gives it: turned on all three axes, some
/// centimetres away from the sensor.
inline Eigen::Matrix4d clampCalibration(double turn = 0.0)
{
	return Talvoren::Test::pose(12.0, -31.5, 7.25, 80.0 + turn, -4.0, 171.0);
}

/// A sweep of small frames (32 × 24 pixels of 0.3 × 0.2 mm) on a hand-held
/// path, with a linear fan whose tip lies off the image centre, the probe
/// name in the first frame's ultrasound metadata (none when empty), and one
/// tracking stream of the tracker with its calibration.
inline std::unique_ptr<UltrasoundSweep> probeSweep(const std::string& probe, const TrackerID& tracker,
	const Eigen::Matrix4d& calibration = clampCalibration(), const Eigen::Vector2d& tip = {1.5, -2.2}, bool topDown = true, int frames = 5)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	sweep->setName("Sweep of " + (probe.empty() ? std::string("no probe") : probe));
	auto tracking = std::make_unique<TrackingSequence>("probe");
	const auto path = Talvoren::Test::wavyPath(frames);
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(makeFrame(32, 24, uint32_t(i), 90, Eigen::Vector3d(0.3, 0.2, 1.0)));
		tracking->add(path[size_t(i)]);
	}
	tracking->setTrackerID(tracker);
	tracking->setCalibration(calibration);
	sweep->addTracking(std::move(tracking));
	if (!probe.empty())
	{
		auto metadata = std::make_unique<UltrasoundMetadata>();
		metadata->probe = probe;
		sweep->components(0).add(std::move(metadata));
	}
	auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	geometry->setOffset(tip);
	geometry->setTopDown(topDown);
	geometry->setWidth(8.0);
	geometry->setDepth(4.0);
	sweep->setFrameGeometry(std::move(geometry));
	return sweep;
}

/// The frame transformation of a fan tip in image millimetres.
inline Eigen::Matrix4d tipTransformation(const Eigen::Vector2d& tip, bool topDown)
{
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	t(0, 3) = tip.x();
	t(1, 3) = tip.y();
	t(1, 1) = t(2, 2) = topDown ? 1.0 : -1.0;
	return t;
}

inline std::string fileBytes(const std::filesystem::path& path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

/// The messages of a level, in order.
inline std::vector<std::string> messages(const Log::CaptureSink& log, int level)
{
	std::vector<std::string> texts;
	for (const auto& e : log.entries(level))
		texts.push_back(e.message);
	return texts;
}

inline size_t countContaining(const Log::CaptureSink& log, int level, const std::string& text)
{
	const auto texts = messages(log, level);
	return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

}    // namespace Talvoren::US::Test

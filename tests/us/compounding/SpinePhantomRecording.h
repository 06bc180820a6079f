#pragma once

// The sample recording SpinePhantomFreehand with its probe calibration, for
// the tests and the benchmarks that compound it.

#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <filesystem>
#include <memory>
#include <vector>

namespace Talvoren::US::Test {

constexpr int kSpinePhantomWidth = 820;
constexpr int kSpinePhantomHeight = 616;

/// The recording's Image->Probe calibration (from its configuration file):
/// pixel (i, j) as the point (i, j, 0), scale included, into the probe
/// sensor's millimetres. Its image axes are 92.7 degrees apart.
inline Eigen::Matrix4d spinePhantomPixelToProbe()
{
	Eigen::Matrix4d m;
	m << -0.00157821, 0.0785919, -0.00803285, 15.3978,    //
	    -0.0839128, 0.00372697, 0.0153803, 49.5705,       //
	    0.0159024, 0.00714276, 0.0803604, -8.63446,       //
	    0, 0, 0, 1;
	return m;
}

/// The same calibration for image coordinates (millimetres about the frame
/// centre): the pixel size moves out of the matrix into the frames' spacing,
/// and the frame centre's pixel becomes the origin.
inline Eigen::Matrix4d spinePhantomImageToProbe(Eigen::Vector2d& pixelSize)
{
	const Eigen::Matrix4d p = spinePhantomPixelToProbe();
	pixelSize = Eigen::Vector2d(p.block<3, 1>(0, 0).norm(), p.block<3, 1>(0, 1).norm());
	Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
	c.block<3, 1>(0, 0) = p.block<3, 1>(0, 0) / pixelSize.x();
	c.block<3, 1>(0, 1) = p.block<3, 1>(0, 1) / pixelSize.y();
	c.block<3, 1>(0, 2) = p.block<3, 1>(0, 2).normalized();
	c.col(3) = p * Eigen::Vector4d(0.5 * (kSpinePhantomWidth - 1), 0.5 * (kSpinePhantomHeight - 1), 0.0, 1.0);
	return c;
}

/// The recording imported with the given calibration (image coordinates
/// to the probe sensor), the probe tracked relative to the reference marker
/// (the coordinates of the published reconstruction); null when the import fails.
inline std::unique_ptr<UltrasoundSweep> importSpinePhantom(const std::filesystem::path& file, const Eigen::Matrix4d& calibration)
{
	Eigen::Vector2d pixelSize;
	spinePhantomImageToProbe(pixelSize);
	Properties settings;
	settings.setParam("location", file.string());
	std::vector<double> rowMajor;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			rowMajor.push_back(calibration(r, c));
	settings.setParam("calibration", rowMajor);
	settings.setParam("sizeX", kSpinePhantomWidth * pixelSize.x());
	settings.setParam("sizeY", kSpinePhantomHeight * pixelSize.y());
	FreehandUSFileIoAlgorithm import;
	import.configure(&settings);
	import.compute();
	if (import.status() != Algorithm::Success)
		return nullptr;
	auto sweep = import.takeOutput().extractFirst<UltrasoundSweep>();
	if (!sweep)
		return nullptr;
	TrackingSequence* probe = nullptr;
	TrackingSequence* marker = nullptr;
	for (int t = 0; t < sweep->numTracking(); ++t)
	{
		if (sweep->tracking(t)->trackerID().name() == "ProbeToTrackerTransform")
			probe = sweep->tracking(t);
		if (sweep->tracking(t)->trackerID().name() == "ReferenceToTrackerTransform")
			marker = sweep->tracking(t);
	}
	if (!probe || !marker || sweep->tracking() != probe)
		return nullptr;
	if (!probe->relativeTracking())
		probe->setRelativeTracking(marker);
	return sweep;
}

/// The recording imported with its own calibration.
inline std::unique_ptr<UltrasoundSweep> importSpinePhantom(const std::filesystem::path& file)
{
	Eigen::Vector2d pixelSize;
	return importSpinePhantom(file, spinePhantomImageToProbe(pixelSize));
}

}    // namespace Talvoren::US::Test

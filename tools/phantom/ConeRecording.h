#pragma once

#include "sdk/core/Properties.h"
#include "tools/phantom/ConePhantom.h"
#include "tools/phantom/ConvexProbe.h"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class Progress;
class SharedImageSet;
}

namespace Talvoren::Tools {

/// Tracked sweeps over the cone phantom, as a cone-phantom calibration is
/// recorded: straight passes of a convex probe across the phantom at
/// different azimuths, each with its own tilt, the probe held in the water
/// above the cones. Each sweep is a sequence metafile like the freehand
/// recording's (probe and reference marker poses per frame) and has a
/// ground-truth label map on the same frames (0 background, 1 plate,
/// 2 cones).
///
/// `scale` makes the phantom, the probe's fan and pixel size, the speckle
/// grain and the passes that many times as large, so that the frames look
/// as they do at scale 1 with `scale` times the millimetres per pixel.
class ConeRecording
{
public:
	struct Settings
	{
		std::uint64_t seed = 1;
		int sweeps = 3;
		int frames = 300;
		double scale = 1.0;
		/// Frames this many pixels wide, the fan unchanged (0: the probe's
		/// own 0.3 mm pixels at scale 1); 16 to 4096 else. The model sees
		/// the frames at 0.5 mm pixels, so frames down to about 224 pixels
		/// lose it nothing and cost far less.
		int frameWidth = 0;
		/// The probe's true calibration: translation (mm), then Euler angles
		/// (degrees), image to sensor coordinates.
		std::vector<double> calibration = ConvexProbe::calibrationParameters();
	};

	explicit ConeRecording(const Settings& settings);

	/// The probe of the cone sweeps at scale 1: a convex fan reaching 65 mm
	/// below the face, 35 degrees to either side, 0.3 mm pixels.
	static ConvexProbe::Shape probeShape();
	/// The probe of `settings`: the fan scaled, its pixels coarsened to
	/// `frameWidth` when given (std::invalid_argument outside 16 ... 4096).
	static ConvexProbe::Shape probeShape(const Settings& settings);

	const Settings& settings() const { return m_settings; }
	const ConvexProbe& probe() const { return m_probe; }
	const ConePhantom& phantom() const { return m_phantom; }
	const ConeAppearance& appearance() const { return m_appearance; }
	int sweeps() const { return m_settings.sweeps; }
	int frames() const { return m_settings.frames; }

	/// The probe's true calibration (image to sensor coordinates).
	Eigen::Matrix4d calibration() const;
	/// Frame `frame` of sweep `sweep`: image coordinates to phantom, and to
	/// world (the reference marker's) coordinates.
	Eigen::Matrix4d imageToPhantom(int sweep, int frame) const;
	Eigen::Matrix4d imageToWorld(int sweep, int frame) const;
	/// Cone `index`'s tip in world coordinates.
	Eigen::Vector3d apexInWorld(int index) const;

	ConeFrame renderFrame(int sweep, int frame) const;

	/// The importer's settings ("US.FreehandUSFileIo"): the calibration and the fan.
	Properties importSettings() const;
	/// What the sweeps were made from: the true calibration, the cones'
	/// heights and tips in world coordinates, each sweep's azimuth and tilt.
	Properties truth() const;

	/// Writes sweep `sweep` as a sequence metafile at `recording` and its
	/// label map (frames posed as the sweep's, modality label map) at
	/// `labels` in the native format; false with `error` set when it cannot.
	bool write(int sweep, const std::filesystem::path& recording, const std::filesystem::path& labels, Progress* progress,
	           std::string* error) const;

private:
	struct Pass
	{
		double azimuth = 0.0;    ///< degrees, direction of travel in the plate's plane
		double tilt = 0.0;       ///< degrees the image plane leans forwards
		double rock = 0.0;       ///< degrees the image turns in its own plane
		double offset = 0.0;     ///< mm the pass runs beside the phantom's centre
		double depth = 0.0;      ///< mm from the probe's face down to the plate
	};

	Settings m_settings;
	ConvexProbe m_probe;
	ConePhantom m_phantom;
	ConeAppearance m_appearance;
	std::vector<Pass> m_passes;
};

}    // namespace Talvoren::Tools

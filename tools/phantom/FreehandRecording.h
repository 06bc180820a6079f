#pragma once

#include "tools/phantom/ConvexProbe.h"
#include "tools/phantom/HandheldTrajectory.h"
#include "tools/phantom/Phantom.h"
#include "tools/phantom/SpeckleField.h"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class Progress;
class SharedImageSet;
}
namespace Talvoren::US {
class GlProbeDeformation;
class UltrasoundSweep;
}

namespace Talvoren::Tools {

/// A freehand recording of the phantom as a scanner with an optical tracker
/// hands it over: a sequence metafile of B-mode frames (convex fan, speckle,
/// 0.3 mm pixels) with, per frame, the probe's and the reference marker's
/// poses in the tracker's coordinates, their statuses and a timestamp.
///
/// World coordinates of the phantom and of every result are the reference
/// marker's: the importer puts the probe relative to the reference.
class FreehandRecording
{
public:
	struct Settings
	{
		std::uint64_t seed = 2024;
		int frames = 160;
		/// Millimetres the probe travels.
		double length = 46.0;
		/// Grey values per decibel of speckle: how grainy the frames look.
		double speckleContrast = 2.6;
		/// A tracking error that grows linearly from nothing at the first
		/// frame to this translation (mm, image coordinates) at the last.
		Eigen::Vector3d drift = Eigen::Vector3d::Zero();
		/// How hard the probe presses the phantom: the amplitude of a probe
		/// deformation placed at the middle frame (the skin moves in by this
		/// share of the fan's far radius). 0 leaves the phantom as it is.
		double press = 0.0;
		/// The way the probe travels, its tilting and, for a pivot, the way it swings.
		HandheldTrajectory::Motion motion;
		/// The probe's true calibration as the importer takes it: translation
		/// (mm), then Euler angles (degrees), image to sensor coordinates.
		std::vector<double> calibration = ConvexProbe::calibrationParameters();
		/// The second tracker is a needle instead of the reference marker:
		/// its tip lies in each frame's plane at a random point of the fan,
		/// and the tracker's coordinates are the world's.
		bool needle = false;
		/// With `needle`: the reference marker is recorded as well (probe,
		/// reference and needle, as a tracked stylus beside a marker on the
		/// patient), and the world is the reference's coordinates again.
		bool needleBesideReference = false;
		/// Frames this many pixels wide, the fan unchanged (0: the probe's
		/// own 0.3 mm pixels). The speckle coarsens with the pixels, as a
		/// probe of lower resolution sees it.
		int frameWidth = 0;
		/// The recording is made with the linear probe in place of the convex one
		/// (its own 0.3 mm pixels; `frameWidth` is for the convex probe).
		bool linear = false;
		/// Where the phantom's bone and fat lie (the defaults: the tool's one phantom).
		Phantom::Shape phantom;
	};

	explicit FreehandRecording(const Settings& settings);
	~FreehandRecording();

	const Settings& settings() const { return m_settings; }
	const ConvexProbe& probe() const { return m_probe; }
	const Phantom& phantom() const { return m_phantom; }
	int frames() const { return static_cast<int>(m_trajectory.samples().size()); }

	/// Where the phantom lies in the reference marker's coordinates.
	static Eigen::Matrix4d phantomToReference();
	/// The reference marker seen from the tracker (before the tracker's shake).
	static Eigen::Matrix4d referenceToTracker();

	/// The probe's true calibration (image to sensor coordinates).
	Eigen::Matrix4d calibration() const;
	/// Where the needle's tip lies in frame `index` (image coordinates, on
	/// the fan); empty for a recording without a needle.
	const std::vector<Eigen::Vector3d>& needleTips() const { return m_needleTips; }
	/// The needle's pose at frame `index` in world coordinates: the origin is
	/// its tip, the z axis its shaft.
	Eigen::Matrix4d needleToWorld(int index) const;
	/// The needle's tips as marked points: a "PointsOnImage" block in the
	/// settings of "US.NeedleSweepCalibration".
	Properties needlePoints() const;

	/// Frame `index` in image coordinates to world (reference) coordinates.
	Eigen::Matrix4d imageToWorld(int index) const;
	/// The pose the recording reports for frame `index`: the true one
	/// followed by the frame's share of the drift.
	Eigen::Matrix4d recordedImageToWorld(int index) const;
	/// The probe deformation the frames see the phantom through (world
	/// coordinates); null when the recording is not pressed.
	std::shared_ptr<const US::GlProbeDeformation> pressure() const { return m_pressure; }
	/// The phantom as the frames see it: sampled through the pressure, at
	/// `spacing` millimetres, placed like `Phantom::rasterise` places it.
	std::unique_ptr<SharedImageSet> rasterisePressed(double spacing) const;
	/// Every frame with its true pose and the probe's fan, all frames sharing
	/// one blank image: what a deformation needs to find the probe.
	std::unique_ptr<US::UltrasoundSweep> poseSweep() const;
	/// The rendered frames, each its own image, on the sweep of their true
	/// poses and the probe's fan: the recording as a perfectly tracked sweep.
	std::unique_ptr<US::UltrasoundSweep> renderedSweep() const;

	/// The pixels of frame `index`, row by row (width × height bytes).
	std::vector<std::uint8_t> renderFrame(int index) const;
	/// Label values of `renderLabels`.
	enum Label : std::uint8_t
	{
		Background = 0,
		BoneSurface = 1,      ///< the pixels the bone's echo line passes through
		BrightStructure = 2   ///< skin, fascia and the bright inclusion
	};
	/// What each pixel of frame `index` shows, as `Label` values (width ×
	/// height bytes, 0 outside the fan).
	std::vector<std::uint8_t> renderLabels(int index) const;
	/// Every frame's label map as an 8-bit image set: the frames' size and
	/// spacing, each at the pose the recording reports for its frame.
	std::unique_ptr<SharedImageSet> labelSet(Progress* progress) const;

	/// What the importer ("US.FreehandUSFileIo") needs besides the file: the
	/// probe's calibration and its fan as a "Geometry" block.
	Properties importSettings() const;

	/// The same recording as the probe's scan lines: `beams` lines spread
	/// evenly over the fan (the first and the last on its side edges), each
	/// with `samples` samples from the near to the far arc. A sweep of
	/// pre-scan frames (one column per line) with the recording's timestamps,
	/// each frame posed as the B-mode frame it converts into, and the fan as a
	/// convex geometry in millimetres that knows both layouts.
	std::unique_ptr<US::UltrasoundSweep> scanlineSweep(int beams, int samples, Progress* progress) const;
	/// Writes the sequence metafile; false with `error` set when it cannot.
	bool write(const std::filesystem::path& path, Progress* progress, std::string* error) const;

	/// Every frame's image-to-world pose as the file states it, with the
	/// given calibration (relative to the reference marker, or in the
	/// tracker's coordinates when the file has none); nothing (and `error`)
	/// for a file that is not such a recording.
	static std::optional<std::vector<Eigen::Matrix4d>> readFramePoses(const std::filesystem::path& path, std::string* error,
	                                                                  const Eigen::Matrix4d& calibration = ConvexProbe::calibration());

private:
	/// The tissue's grey value with its speckle at a point, for a pixel
	/// spanning `footprint` millimetres in depth.
	double grey(const Eigen::Vector3d& world, double footprint) const;
	/// Where the tissue seen at a world point lies in phantom coordinates.
	Eigen::Vector3d tissuePoint(const Eigen::Vector3d& world) const;

	Settings m_settings;
	ConvexProbe m_probe;
	Phantom m_phantom;
	SpeckleField m_speckle;
	HandheldTrajectory m_trajectory;
	std::shared_ptr<US::GlProbeDeformation> m_pressure;
	std::vector<Eigen::Vector3d> m_needleTips;
	std::vector<Eigen::Matrix4d> m_needleTurns;
};

}    // namespace Talvoren::Tools

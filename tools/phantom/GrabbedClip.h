#pragma once

#include "sdk/core/Properties.h"
#include "tools/phantom/FreehandRecording.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Talvoren::US {
class FrameGeometry;
class UltrasoundSweep;
}

namespace Talvoren::Tools {

/// The demo's recording as a frame grabber on the scanner's video output
/// delivers it: whole RGB screens with the fan at a fixed place, static grey
/// text, a green trace and a colour-Doppler box over part of the fan. The
/// grabber runs at 60 Hz, faster than the scanner, so each scanner frame
/// comes 1 to 3 times; once the grabber catches the screen while it is being
/// redrawn (a torn frame), followed by the completed screen.
class GrabbedClip
{
public:
	static constexpr int screenWidth = 800;
	static constexpr int screenHeight = 600;

	struct Settings
	{
		std::uint64_t seed = 2024;
		/// Frames the scanner produced.
		int scannerFrames = 12;
		/// The probe whose fan the screen shows. Linear and sector fans show
		/// speckle that moves from frame to frame in place of the phantom.
		enum class Probe
		{
			Convex,
			Linear,
			Sector
		} probe = Probe::Convex;
		/// The imaging depth the scanner shows, in millimetres: a label
		/// with the number at `depthLabelBox` and a ruler with a tick every
		/// 10 mm beside the fan. 0 shows neither.
		double depth = 0.0;
	};

	/// Where the depth label lies on the screen: x0, y0, x1, y1 (x1 and y1
	/// exclusive). The screens of one depth are equal there, those of two
	/// depths are not.
	static Eigen::Vector4i depthLabelBox();

	explicit GrabbedClip(const Settings& settings);

	/// The grabbed screens as a tracked sweep (8-bit RGB, 0.3 mm pixels),
	/// with timestamps and one tracking sample per screen, taken by index.
	std::unique_ptr<US::UltrasoundSweep> sweep() const;

	/// What the clip holds, in screen pixels: "fan" (x, y, width, height of
	/// the probe's frame on the screen, and its apex, radii and angle),
	/// "repeatedFrames" (grabbed frames equal to their predecessor),
	/// "tornFrame", "scannerFrameOf" (the scanner frame each grabbed frame
	/// completes), "dopplerBox" (x0, y0, x1, y1, inclusive) and
	/// "staticRowsTop"/"staticRowsBottom" (rows that never change), and
	/// "fanKind" ("convex", "linear" or "sector"), and with a depth "depth"
	/// and "depthLabel" (`depthLabelBox`). For a sector, "fanApex"
	/// is in screen pixels, "fanRadii" in millimetres as for the convex fan,
	/// with "fanBottomCurvature"; a linear fan is the rectangle "fan".
	Properties truth() const;

	/// The probe's fan on the screen, in screen pixels, with the screen's
	/// descriptor: the fan that `truth` describes.
	std::unique_ptr<US::FrameGeometry> fanGeometry() const;

	/// Settings of US.ProcessUltrasoundClip that clean the clip: crop to the
	/// fan, mask, colour threshold 18, inpaint the Doppler box, drop repeated
	/// screens. With `depth` above 0, the pixel spacing comes from that
	/// imaging depth (millimetres the fan spans).
	Properties processing(double depth = 0.0) const;

	/// Where the probe's frame lies on the screen (its top-left pixel).
	Eigen::Vector2i fanOrigin() const;
	/// Image coordinates of the screen to image coordinates of the probe's frame.
	Eigen::Matrix4d screenToProbeImage() const;

	int grabbedFrames() const { return static_cast<int>(m_grabs.size()); }

private:
	struct Grab
	{
		int scannerFrame = 0;
		/// Rows above this one show `scannerFrame`, the others the frame before (-1: none torn).
		int tearRow = -1;
	};

	std::vector<std::uint8_t> screen(int scannerFrame) const;
	/// Draws the depth label and ruler.
	void drawDepth(std::vector<std::uint8_t>& rgb) const;
	/// Whether screen pixel (x, y) lies inside the probe's fan.
	bool insideFan(int x, int y) const;
	/// The fan's rectangle on the screen: x, y, width, height.
	Eigen::Vector4i fanRectangle() const;

	Settings m_settings;
	FreehandRecording m_recording;
	std::vector<Grab> m_grabs;
	int m_torn = -1;
};

}    // namespace Talvoren::Tools

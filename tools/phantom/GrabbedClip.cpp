/*
 * Simulates a frame grabber on a scanner's video output and describes the result exactly enough to
 * test against. The constructor fixes the schedule from the seed: which scanner frame a grab shows
 * and where the one torn grab sits. `sweep` walks that schedule, has `screen` paint the pixels and
 * pairs them with poses from the recording. `truth` reports the same schedule and fan as
 * properties; `fanGeometry` is built from `truth`, and `processing` from `fanGeometry`.
 * `fanRectangle` and `insideFan` are shared by drawing and description, so a change to a fan's
 * shape belongs in both of them.
 */
#include "tools/phantom/GrabbedClip.h"

#include "sdk/core/RandomGenerator.h"
#include "tools/phantom/SpeckleField.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <string>

namespace Talvoren::Tools {

namespace {

constexpr int fanTop = 150;    // screen row of the probe frame's first row
constexpr int tearInFan = 70;  // the redraw had reached this row of the fan when the grabber caught it
constexpr double grabInterval = 1000.0 / 60.0;    // milliseconds

// The linear fan: a band 240 pixels wide and 200 deep below the screen row fanTop.
constexpr int linearWidth = 240;
constexpr int linearDepth = 200;
// The sector fan of a phased array, in screen pixels: apex, flat face and
// far arc about the apex, and the angle of either side edge from the centre line.
constexpr double sectorApexX = 400.0;
constexpr double sectorApexY = 110.0;
constexpr double sectorShortRadius = 24.0;
constexpr double sectorLongRadius = 230.0;
constexpr double sectorAngle = 35.0;

// The box of the colour-Doppler overlay, relative to the fan's top-left pixel.
const Eigen::Vector4i dopplerInFan(80, 60, 179, 119);

// Writes one pixel of the interleaved RGB screen, row by row: (1, 2) starts at byte (2 * 800 + 1)
// * 3 = 4803. There is no bounds check, so x must lie in 0..799 and y in 0..599.
void put(std::vector<std::uint8_t>& rgb, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
	const std::size_t i = (static_cast<std::size_t>(y) * GrabbedClip::screenWidth + static_cast<std::size_t>(x)) * 3;
	rgb[i] = r;
	rgb[i + 1] = g;
	rgb[i + 2] = b;
}

// Blocks standing for the characters of the scanner's labels.
void text(std::vector<std::uint8_t>& rgb, int x0, int y0, int characters)
{
	// Characters are 8 pixels wide at a pitch of 11. Leaving out every third diagonal gives them
	// texture, and since nothing depends on the scanner frame the labels are the same on all
	// screens.
	for (int c = 0; c < characters; ++c)
		for (int y = 0; y < 14; ++y)
			for (int x = 0; x < 8; ++x)
				if ((x + y + c) % 3 != 0)
					put(rgb, x0 + c * 11 + x, y0 + y, 190, 190, 190);
}

// Digits of the depth label, 3 × 5 cells each drawn as 3 × 3 pixels, rows top down.
constexpr const char* digitRows[10][5] = {
	{"###", "#.#", "#.#", "#.#", "###"}, {".#.", "##.", ".#.", ".#.", "###"}, {"###", "..#", "###", "#..", "###"},
	{"###", "..#", "###", "..#", "###"}, {"#.#", "#.#", "###", "..#", "..#"}, {"###", "#..", "###", "..#", "###"},
	{"###", "#..", "###", "#.#", "###"}, {"###", "..#", "..#", "..#", "..#"}, {"###", "#.#", "###", "#.#", "###"},
	{"###", "#.#", "###", "..#", "###"}};
constexpr int depthLabelX = 700;
constexpr int depthLabelY = 52;
constexpr int depthLabelDigits = 3;

}    // namespace

// A digit takes 12 columns, 9 drawn and 3 of gap, and 5 * 3 rows, so the box is (700, 52) to (736,
// 67). It covers all three places even when the number is shorter.
Eigen::Vector4i GrabbedClip::depthLabelBox()
{
	return {depthLabelX, depthLabelY, depthLabelX + depthLabelDigits * 12, depthLabelY + 15};
}

void GrabbedClip::drawDepth(std::vector<std::uint8_t>& rgb) const
{
	if (m_settings.depth <= 0.0)
		return;
	// The remainder keeps the number to three digits, so `first` below cannot go negative.
	const std::string digits = std::to_string(static_cast<int>(std::lround(m_settings.depth)) % 1000);
	// Shorter numbers are set flush right: 85 leaves one place empty and starts at x = 700 + 12 =
	// 712.
	const int first = depthLabelDigits - static_cast<int>(digits.size());
	for (std::size_t d = 0; d < digits.size(); ++d)
		for (int row = 0; row < 5; ++row)
			for (int column = 0; column < 3; ++column)
				if (digitRows[digits[d] - '0'][row][column] == '#')
					for (int y = 0; y < 3; ++y)
						for (int x = 0; x < 3; ++x)
							put(rgb, depthLabelX + (first + static_cast<int>(d)) * 12 + column * 3 + x, depthLabelY + row * 3 + y, 230, 230, 230);
	// The ruler: the fan's height stands for the depth.
	const Eigen::Vector4i r = fanRectangle();
	// The ruler stands 12 pixels left of the fan, outside its rectangle, and is held at column 0
	// if the fan reaches the screen's edge.
	const int x = std::max(r[0] - 12, 0);
	for (int y = r[1]; y < r[1] + r[3]; ++y)
		put(rgb, x, y, 200, 200, 200);
	for (double mm = 0.0; mm <= m_settings.depth; mm += 10.0)
	{
		// Scaling by the height less one puts depth 0 on the fan's first row and the full depth on
		// its last. For a linear fan at 50 mm, the 10 mm tick lies at 150 + lround(0.2 * 199) =
		// 190 and the 50 mm tick at 349.
		const int y = r[1] + static_cast<int>(std::lround(mm / m_settings.depth * (r[3] - 1)));
		for (int i = 1; i <= 5; ++i)
			put(rgb, std::max(x - i, 0), y, 200, 200, 200);
	}
}

// Recording and schedule use the same seed and frame count, so a `scannerFrame` in `m_grabs` is
// also a valid index into the recording.
GrabbedClip::GrabbedClip(const Settings& settings)
	: m_settings(settings)
	, m_recording([&] {
		FreehandRecording::Settings s;
		s.seed = settings.seed;
		s.frames = settings.scannerFrames;
		return s;
	}())
{
	Random::Generator random(settings.seed);
	const int tornAt = settings.scannerFrames / 2;
	for (int f = 0; f < settings.scannerFrames; ++f)
	{
		// A torn screen needs an earlier one to show below the tear, hence no tear at frame 0: a
		// clip of a single scanner frame has none and `m_torn` stays -1. With 12 frames the tear
		// comes at frame 6.
		if (f == tornAt && f > 0)
		{
			// Read before the push, the count is the index the torn grab is about to get.
			m_torn = grabbedFrames();
			m_grabs.push_back({f, fanTop + tearInFan});
		}
		// One draw per scanner frame, and none for the torn grab, which comes on top of the
		// repeats. Adding another draw here would change the schedule of every seed.
		const int repeats = random.getUniformInt(1, 3);
		for (int r = 0; r < repeats; ++r)
			m_grabs.push_back({f, -1});
	}
}

// This is the place of the convex probe's frame whatever probe is set. The Doppler box and the
// calibration hang on it for linear and sector fans too.
Eigen::Vector2i GrabbedClip::fanOrigin() const
{
	return {(screenWidth - m_recording.probe().width()) / 2, fanTop};
}

// For the sector, the bounds are rounded outwards and both end pixels counted. The half width is
// 230 * sin(35°) = 131.9, giving columns 268 to 532, and the rows run from the flat face at 110 +
// 24 = 134 to the arc at 340: {268, 134, 265, 207}.
Eigen::Vector4i GrabbedClip::fanRectangle() const
{
	switch (m_settings.probe)
	{
	case Settings::Probe::Linear:
		return {(screenWidth - linearWidth) / 2, fanTop, linearWidth, linearDepth};
	case Settings::Probe::Sector:
	{
		const double half = sectorLongRadius * std::sin(sectorAngle * 3.14159265358979323846 / 180.0);
		const int x0 = static_cast<int>(std::floor(sectorApexX - half));
		const int y0 = static_cast<int>(std::floor(sectorApexY + sectorShortRadius));
		return {x0, y0, static_cast<int>(std::ceil(sectorApexX + half)) - x0 + 1,
		        static_cast<int>(std::ceil(sectorApexY + sectorLongRadius)) - y0 + 1};
	}
	case Settings::Probe::Convex:
		break;
	}
	const Eigen::Vector2i o = fanOrigin();
	return {o.x(), o.y(), m_recording.probe().width(), m_recording.probe().height()};
}

bool GrabbedClip::insideFan(int x, int y) const
{
	switch (m_settings.probe)
	{
	case Settings::Probe::Linear:
	{
		const Eigen::Vector4i r = fanRectangle();
		return x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
	}
	case Settings::Probe::Sector:
	{
		// The angle is taken from the downward centre line, hence atan2(dx, dy) with x first. At
		// dy = 100 the fan reaches about 70 pixels to either side; at dy = 23 the point is still
		// above the flat face and outside.
		const double dx = x - sectorApexX, dy = y - sectorApexY;
		return dy >= sectorShortRadius && std::hypot(dx, dy) <= sectorLongRadius &&
		       std::abs(std::atan2(dx, dy)) <= sectorAngle * 3.14159265358979323846 / 180.0;
	}
	case Settings::Probe::Convex:
		break;
	}
	const ConvexProbe& probe = m_recording.probe();
	const Eigen::Vector2i o = fanOrigin();
	const int i = x - o.x(), j = y - o.y();
	// The bounds come first because callers also ask about pixels beyond the probe's frame.
	return i >= 0 && j >= 0 && i < probe.width() && j < probe.height() && probe.insideFan(probe.imagePoint(i, j));
}

Eigen::Matrix4d GrabbedClip::screenToProbeImage() const
{
	const ConvexProbe& probe = m_recording.probe();
	const Eigen::Vector2i o = fanOrigin();
	// Screen pixel (o + p) is probe pixel p; both images are centred on their middle.
	const Eigen::Vector2d shift(o.x() + 0.5 * (probe.width() - 1) - 0.5 * (screenWidth - 1),
	                            o.y() + 0.5 * (probe.height() - 1) - 0.5 * (screenHeight - 1));
	// A pure translation in millimetres. With a probe frame 200 rows high, its middle lies at
	// screen row 249.5 and the screen's at 299.5, so the shift is -50 rows and the screen's centre
	// maps to 50 rows below the probe image's centre.
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<2, 1>(0, 3) = -shift * probe.pixelSpacing();
	return m;
}

// Paints back to front: fan, Doppler flow over it, then the fixed labels, ruler and trace. The
// result depends on the settings and `scannerFrame` alone, which is what makes repeated grabs
// identical.
std::vector<std::uint8_t> GrabbedClip::screen(int scannerFrame) const
{
	std::vector<std::uint8_t> rgb(static_cast<std::size_t>(screenWidth) * screenHeight * 3, 0);
	const ConvexProbe& probe = m_recording.probe();
	const Eigen::Vector2i o = fanOrigin();
	if (m_settings.probe == Settings::Probe::Convex)
	{
		const std::vector<std::uint8_t> fan = m_recording.renderFrame(scannerFrame);
		for (int j = 0; j < probe.height(); ++j)
			for (int i = 0; i < probe.width(); ++i)
			{
				const std::uint8_t v = fan[static_cast<std::size_t>(j) * static_cast<std::size_t>(probe.width()) + static_cast<std::size_t>(i)];
				put(rgb, o.x() + i, o.y() + j, v, v, v);
			}
	}
	else
	{
		// Tissue sliding under the probe: speckle fixed in the tissue, moved
		// by a millimetre per scanner frame.
		const SpeckleField speckle(m_settings.seed);
		const Eigen::Vector4i r = fanRectangle();
		for (int y = r[1]; y < r[1] + r[3]; ++y)
			for (int x = r[0]; x < r[0] + r[2]; ++x)
				if (insideFan(x, y))
				{
					// Adding the frame number to x moves the sampling point 1 mm through the
					// tissue, so the pattern drifts left on the screen by 1 / pixelSpacing pixels
					// per frame.
					const double db = speckle.decibels(Eigen::Vector3d(x * probe.pixelSpacing() + scannerFrame, y * probe.pixelSpacing(), 0.0));
					// 0 dB shows as grey 110 with 12 levels per decibel. The clamp takes hold
					// below -7.5 dB and above about 11.7 dB; it keeps the cast in range and the
					// fan brighter than the black around it.
					const auto v = static_cast<std::uint8_t>(std::clamp(110.0 + 12.0 * db, 20.0, 250.0));
					put(rgb, x, y, v, v, v);
				}
	}
	// Flow in a vessel crossing the Doppler box, changing from frame to frame.
	for (int j = dopplerInFan[1]; j <= dopplerInFan[3]; ++j)
		for (int i = dopplerInFan[0]; i <= dopplerInFan[2]; ++i)
		{
			// The box is placed from the convex frame's origin, so for the other fans parts of it
			// may fall outside; flow there would break the static rows and the mask that `truth`
			// implies.
			if (!insideFan(o.x() + i, o.y() + j))
				continue;
			// Signed distance in rows from the vessel's middle, which starts 10 rows below the
			// box's top and falls one row every three columns. The vessel is 25 rows thick, less
			// where the box cuts it.
			const int across = j - dopplerInFan[1] - (i - dopplerInFan[0]) / 3 - 10;
			if (std::abs(across) > 12)
				continue;
			// Values run from 120 to 239. A step of 37 modulo 120 changes every vessel pixel
			// between consecutive scanner frames, so even they are not mistaken for repeats.
			const auto v = static_cast<std::uint8_t>(120 + (scannerFrame * 37 + i + 3 * j) % 120);
			if (across < 0)
				put(rgb, o.x() + i, o.y() + j, v, static_cast<std::uint8_t>(v / 8), 0);
			else
				put(rgb, o.x() + i, o.y() + j, 0, static_cast<std::uint8_t>(v / 6), v);
		}
	text(rgb, 20, 20, 24);
	text(rgb, 560, 20, 18);
	text(rgb, 20, 560, 30);
	drawDepth(rgb);
	// The scanner's green trace (a static ECG line) below the fan.
	for (int x = 100; x < 700; ++x)
	{
		const int y = 450 + static_cast<int>(std::lround(18.0 * std::sin(x * 0.05)));
		put(rgb, x, y, 0, 200, 0);
		put(rgb, x, y + 1, 0, 200, 0);
	}
	return rgb;
}

std::unique_ptr<US::UltrasoundSweep> GrabbedClip::sweep() const
{
	const ConvexProbe& probe = m_recording.probe();
	auto sweep = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	// Takes screen image coordinates through the probe's image to the sensor. The poses added
	// below carry the inverse of the probe's calibration, so pose times calibration reduces to
	// `imageToWorld` times `screenToProbeImage`.
	const Eigen::Matrix4d calibration = ConvexProbe::calibration() * screenToProbeImage();
	tracking->setCalibration(calibration);
	ImageDescriptor descriptor(UByte, screenWidth, screenHeight, 1, 3);
	descriptor.setSpacing(Eigen::Vector3d(probe.pixelSpacing(), probe.pixelSpacing(), 1.0), true);
	std::vector<std::uint8_t> previous;
	int previousFrame = -1;
	for (int k = 0; k < grabbedFrames(); ++k)
	{
		const Grab& g = m_grabs[static_cast<std::size_t>(k)];
		// Repeats reuse the rendered screen. The starting value -1 matches no scanner frame, so
		// the first grab is rendered.
		std::vector<std::uint8_t> current = g.scannerFrame == previousFrame ? previous : screen(g.scannerFrame);
		std::vector<std::uint8_t> pixels = current;
		if (g.tearRow >= 0)
		{
			// From the tear row down, the pixels come from the scanner frame before: row 220
			// starts at byte 220 * 800 * 3 = 528000. This relies on the schedule not starting with
			// a torn grab, as `previous` is empty then.
			const std::size_t split = static_cast<std::size_t>(g.tearRow) * screenWidth * 3;
			std::copy(previous.begin() + static_cast<std::ptrdiff_t>(split), previous.end(), pixels.begin() + static_cast<std::ptrdiff_t>(split));
		}
		auto frame = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
		std::copy(pixels.begin(), pixels.end(), frame->pointer());
		const double time = k * grabInterval;
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame)), time);
		// The pose shown is that of the scanner frame on the screen; a torn
		// screen is mostly the new one.
		tracking->add(m_recording.imageToWorld(g.scannerFrame) * ConvexProbe::calibration().inverse(), time);
		// Keeps the complete screen, not the torn `pixels`; the grab after the tear shows the same
		// scanner frame and would otherwise repeat the tear.
		previous = std::move(current);
		previousFrame = g.scannerFrame;
	}
	sweep->addTracking(std::move(tracking));
	// Images and poses are added in step, one of each per grab, so matching by index pairs them
	// exactly.
	sweep->setUseTimestamps(false);
	sweep->setName("grabbed clip");
	// The scanner draws the probe face at the top of its screen.
	sweep->properties().setParam("topDown", true);
	return sweep;
}

std::unique_ptr<US::FrameGeometry> GrabbedClip::fanGeometry() const
{
	const ConvexProbe& probe = m_recording.probe();
	ImageDescriptor screenDescriptor(UByte, screenWidth, screenHeight, 1, 3);
	screenDescriptor.setSpacing(Eigen::Vector3d(probe.pixelSpacing(), probe.pixelSpacing(), 1.0), true);
	// Reading the fan back from `truth` keeps geometry and description from drifting apart; the
	// property names here must match those set there.
	const Properties t = truth();
	const Eigen::Vector4i rectangle = t.param<Eigen::Vector4i>("fan", Eigen::Vector4i::Zero());
	// The linear fan is anchored at the middle of its top edge. Pixel centres are whole numbers,
	// so that is (280 + 119.5, 150 - 0.5) = (399.5, 149.5).
	if (m_settings.probe == Settings::Probe::Linear)
		return US::FrameGeometryUtils::createLinear(US::CoordinateSystem::Pixel, screenDescriptor,
		                                            Eigen::Vector2d(rectangle[0] + 0.5 * (rectangle[2] - 1), rectangle[1] - 0.5),
		                                            rectangle[2], rectangle[3], 0.0, true);
	const Eigen::Vector2d apex = t.param<Eigen::Vector2d>("fanApex", Eigen::Vector2d::Zero());
	// `truth` gives radii in millimetres but the apex in pixels; dividing by the spacing brings
	// both to pixels, as the coordinate system asked for below requires.
	const Eigen::Vector2d radii = t.param<Eigen::Vector2d>("fanRadii", Eigen::Vector2d::Zero()) / probe.pixelSpacing();
	const double angle = t.param<double>("fanOpeningAngle", 0.0);
	// The curved fans are anchored at the middle of the probe face, one short radius below the
	// apex: (400, 134) for the sector.
	const Eigen::Vector2d offset = apex + Eigen::Vector2d(0.0, radii.x());
	if (m_settings.probe == Settings::Probe::Sector)
		return US::FrameGeometryUtils::createSector(US::CoordinateSystem::Pixel, screenDescriptor, offset, angle, radii.x(), radii.y(),
		                                            t.param<double>("fanBottomCurvature", 1.0), true);
	return US::FrameGeometryUtils::createConvex(US::CoordinateSystem::Pixel, screenDescriptor, offset, angle, radii.x(), radii.y(), true);
}

// Runs no processing, just fills in the settings. The depth is the caller's argument, not the
// clip's own `m_settings.depth`; zero or less turns the depth step off.
Properties GrabbedClip::processing(double depth) const
{
	US::ProcessUltrasound processor;
	US::ProcessUltrasoundParameters p;
	p.applyCrop = true;
	p.applyMask = true;
	p.removeColorThreshold = 18;
	p.inpaint = true;
	p.applyDepth = depth > 0.0;
	p.depth = std::max(depth, 0.0);
	processor.updateGeometry(fanGeometry(), -1.0);
	processor.setParameters(p);
	processor.setRemoveDuplicates(true);
	Properties settings("ProcessUltrasoundClip");
	settings.setParam("createNewImage", true);
	settings.setParam("convertToSweep", true);
	settings.setParam("frameGeometryCalibCorrection", false);
	// The processor writes its own configuration into the nested "processing" set, beside the
	// clip-level options.
	processor.configuration(settings.addSubProperties("processing"));
	return settings;
}

Properties GrabbedClip::truth() const
{
	const ConvexProbe& probe = m_recording.probe();
	const Eigen::Vector2i o = fanOrigin();
	Properties p("GrabbedClip");
	p.setParam("screen", Eigen::Vector2i(screenWidth, screenHeight));
	p.setParam("grabbedFrames", grabbedFrames());
	p.setParam("scannerFrames", m_settings.scannerFrames);
	p.setParam("fan", fanRectangle());
	switch (m_settings.probe)
	{
	case Settings::Probe::Convex:
	{
		p.setParam("fanKind", std::string("convex"));
		// The probe gives its apex in millimetres about its image's centre; dividing by the
		// spacing and adding half the frame and the origin makes it a screen pixel.
		const Eigen::Vector3d apex = probe.apex();
		p.setParam("fanApex", Eigen::Vector2d(o.x() + apex.x() / probe.pixelSpacing() + 0.5 * (probe.width() - 1),
		                                      o.y() + apex.y() / probe.pixelSpacing() + 0.5 * (probe.height() - 1)));
		p.setParam("fanRadii", Eigen::Vector2d(probe.shortRadius(), probe.longRadius()));
		p.setParam("fanOpeningAngle", probe.openingAngle());
		break;
	}
	case Settings::Probe::Linear:
		p.setParam("fanKind", std::string("linear"));
		break;
	case Settings::Probe::Sector:
		p.setParam("fanKind", std::string("sector"));
		p.setParam("fanApex", Eigen::Vector2d(sectorApexX, sectorApexY));
		// The sector is defined in pixels, so its radii are turned into millimetres here to match
		// the convex fan's; `fanGeometry` divides them back to 24 and 230.
		p.setParam("fanRadii", Eigen::Vector2d(sectorShortRadius * probe.pixelSpacing(), sectorLongRadius * probe.pixelSpacing()));
		p.setParam("fanOpeningAngle", sectorAngle);
		p.setParam("fanBottomCurvature", 1.0);
		break;
	}
	p.setParam("pixelSpacing", probe.pixelSpacing());
	if (m_settings.depth > 0.0)
	{
		p.setParam("depth", m_settings.depth);
		p.setParam("depthLabel", depthLabelBox());
	}
	std::vector<int> repeated;
	std::vector<int> scannerFrameOf;
	for (int k = 0; k < grabbedFrames(); ++k)
	{
		const Grab& g = m_grabs[static_cast<std::size_t>(k)];
		scannerFrameOf.push_back(g.scannerFrame);
		// The first complete screen after the tear shares its scanner frame with the torn one but
		// differs below the tear, so it is no repeat. Grabs of frames 5, 5, 6 torn, 6, 6 give the
		// repeated indices 1 and 4.
		if (k > 0 && g.tearRow < 0 && m_grabs[static_cast<std::size_t>(k - 1)].scannerFrame == g.scannerFrame &&
		    m_grabs[static_cast<std::size_t>(k - 1)].tearRow < 0)
			repeated.push_back(k);
	}
	p.setParam("repeatedFrames", repeated);
	p.setParam("scannerFrameOf", scannerFrameOf);
	p.setParam("tornFrame", m_torn);
	p.setParam("tearRow", fanTop + tearInFan);
	p.setParam("dopplerBox", Eigen::Vector4i(o.x() + dopplerInFan[0], o.y() + dopplerInFan[1], o.x() + dopplerInFan[2], o.y() + dopplerInFan[3]));
	// Nothing changes above the fan's first row nor below its last row.
	const Eigen::Vector4i r = fanRectangle();
	// The starting values lie beyond either end, so the first pixel inside the fan replaces both.
	// A linear fan covers rows 150 to 349, which leaves 150 static rows above and 600 - 349 - 1 =
	// 250 below.
	int firstRow = screenHeight;
	int lastRow = -1;
	for (int y = r[1]; y < r[1] + r[3]; ++y)
		for (int x = r[0]; x < r[0] + r[2]; ++x)
			if (insideFan(x, y))
			{
				firstRow = std::min(firstRow, y);
				lastRow = std::max(lastRow, y);
			}
	p.setParam("staticRowsTop", firstRow);
	p.setParam("staticRowsBottom", screenHeight - lastRow - 1);
	return p;
}

}    // namespace Talvoren::Tools

/*
 * Simulates a tracked ultrasound sweep over a phantom and gives it out as in-memory sweeps, label
 * maps or a sequence metafile, whose poses it can also read back. The constructor fixes everything
 * random or modelled, so the const methods afterwards compute from the same state. A pixel travels
 * from image to probe face to phantom by the frame's trajectory sample; with a pressure model it
 * takes a detour through world coordinates, where the model lives. Grey values and labels are
 * looked up at that one tissue point and therefore agree. World coordinates are the reference
 * marker's throughout.
 */
#include "tools/phantom/FreehandRecording.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>

namespace Talvoren::Tools {

namespace {

// Shortest round-trip digits: the recorded poses are what frames are
// checked against to a micrometre, and nine digits of a pose a metre away
// from the tracker leave errors of several.
std::string matrixText(const Eigen::Matrix4d& m)
{
	std::string text;
	// Row by row, the order `parseMatrix` reads the numbers back in.
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			text += fmt::format("{}{}", text.empty() ? "" : " ", m(r, c));
	return text;
}

// Expects sixteen finite numbers, row by row. Too few, or one that is not finite, gives nothing;
// text after the sixteenth is not looked at.
std::optional<Eigen::Matrix4d> parseMatrix(const std::string& text)
{
	std::istringstream in(text);
	// The decimal point must stay a point whatever the program's global locale says.
	in.imbue(std::locale::classic());
	Eigen::Matrix4d m;
	// Entry 7, for example, is row 1, column 3: the y translation.
	for (int i = 0; i < 16; ++i)
		if (!(in >> m(i / 4, i % 4)) || !std::isfinite(m(i / 4, i % 4)))
			return std::nullopt;
	return m;
}

/// `m · (x, y, z, 1)` in plain doubles, summed as Eigen sums that product
/// (the 3 × 3 product's terms in order, then the translation): the same
/// bits, without the expression templates the sanitizer build leaves as
/// calls for every voxel and pixel.
Eigen::Vector3d transformed(const Eigen::Matrix4d& m, double x, double y, double z)
{
	// The bottom row is not read, so `m` has to be affine.
	return {m(0, 0) * x + m(0, 1) * y + m(0, 2) * z + m(0, 3), m(1, 0) * x + m(1, 1) * y + m(1, 2) * z + m(1, 3),
	        m(2, 0) * x + m(2, 1) * y + m(2, 2) * z + m(2, 3)};
}

/// The square of the distance from the probe's centre beyond which the
/// model moves nothing, with a margin over the rounding of that distance;
/// infinity where its terms reach farther (the bulge, a distance volume, an
/// elevation ratio other than 1, a sweep it still follows). As
/// `GlProbeDeformation::displacement` decides: its radial term is zero where
/// 1 - (l - min) / (max - min) < 0, l the distance from the centre.
double pressureReachSquared(const US::GlProbeDeformation& model)
{
	// The caller compares with "greater than", so at 0 every point but the probe's centre itself
	// skips the model.
	if (model.isIdentity())
		return 0.0;
	// No distance exceeds infinity, so with any of these terms the caller asks the model for every
	// point.
	if (model.probeSweep() || (model.mode() == 4 && model.bulgeAmp != 0.0) || (model.mode() == 3 && model.distanceVolume()) ||
	    (model.deformationAmplitude != 0.0 && model.elevationRatio != 1.0))
		return std::numeric_limits<double>::infinity();
	if (model.deformationAmplitude == 0.0)
		return 0.0;
	// For a radius of 100 mm the margin is about 0.0001 mm. Points that close to the edge still go
	// to the model, so rounding here cannot skip one that it would move.
	const double reach = model.probeRadiusMax + 1e-6 * (1.0 + model.probeRadiusMax);
	return reach * reach;
}

// Callers may pass null when they do not want the text.
void setError(std::string* error, std::string text)
{
	if (error)
		*error = std::move(text);
}

}    // namespace

// A linear probe takes precedence over `frameWidth`, and a positive width outside 16 to 4096
// throws. The speckle's grain is computed from `m_probe`, so the probe must be declared before the
// speckle in the class. The grain grows with coarse pixels, 0.8 at 0.6 mm, but stays 0.4 at 0.3 mm
// and finer.
FreehandRecording::FreehandRecording(const Settings& settings)
	: m_settings(settings)
	, m_probe(settings.linear                ? ConvexProbe(ConvexProbe::Kind::Linear)
	          : settings.frameWidth > 0 ? ConvexProbe::withWidth(settings.frameWidth)
	                                    : ConvexProbe())
	, m_phantom(settings.phantom)
	, m_speckle(settings.seed, 0.4 * std::max(1.0, m_probe.pixelSpacing() / 0.3))
	, m_trajectory(settings.seed, settings.frames, settings.length, settings.motion)
{
	// Leaves one tip and one turn per frame, both indexed by frame; without a needle both lists
	// stay empty.
	if (settings.needle)
	{
		// Its own stream of numbers, so that the frames stay those of the seed.
		Random::Generator random(settings.seed ^ 0x6e656564ULL);
		const Eigen::Vector3d apex = m_probe.apex();
		for (int f = 0; f < frames(); ++f)
		{
			// Draws from a box below the apex until the tip is at least 2 mm inside the fan.
			// Rejected draws use up random numbers too, so another margin or probe shape moves the
			// tips of all later frames as well.
			Eigen::Vector3d tip;
			// One draw per statement (in one call's arguments the compiler
			// would choose their order), depth before across and the slant's
			// angles last to first, as the recordings were first made.
			do
			{
				const double depth = random.getUniformReal(m_probe.shortRadius(), m_probe.longRadius());
				const double across = random.getUniformReal(-m_probe.longRadius(), m_probe.longRadius());
				tip = apex + Eigen::Vector3d(across, depth, 0.0);
			} while (!m_probe.insideFan(tip, 2.0));
			m_needleTips.push_back(tip);
			// The shaft comes in from above the fan at some slant.
			Eigen::Vector3d slant;
			slant.z() = random.getUniformReal(-180.0, 180.0);
			slant.y() = random.getUniformReal(-40.0, 40.0);
			slant.x() = random.getUniformReal(-150.0, -30.0);
			// A pure rotation: `needleToWorld` supplies the tip's position, so that the needle
			// turns about its tip.
			m_needleTurns.push_back(Pose::eulerToMat(Eigen::Vector3d::Zero(), slant));
		}
	}
	// `m_pressure` stays null here, which the other methods take to mean undeformed tissue.
	if (settings.press <= 0.0)
		return;
	// Spherical compression needs no probe orientation, so the model's
	// configuration alone carries it through a file.
	auto pressure = std::make_shared<US::GlProbeDeformation>();
	pressure->setMode(0);
	pressure->setDeformationParameters(settings.press, 0.0);
	{
		// The probe is placed while the sweep lives; it stays put once the sweep is gone.
		const auto sweep = poseSweep();
		// `poseSweep` needs the probe and the trajectory but not `m_pressure`, so it can be called
		// while the model is still being set up.
		pressure->setProbeParameters(sweep.get());
	}
	m_pressure = std::move(pressure);
}

FreehandRecording::~FreehandRecording() = default;

// Finds which tissue is seen at a world position while the probe presses, in phantom coordinates.
// Without pressure it is the plain change of coordinates.
Eigen::Vector3d FreehandRecording::tissuePoint(const Eigen::Vector3d& world) const
{
	// Inverted once, at the first call, because rendering comes here for every pixel inside the
	// fan. The transform is fixed, so all recordings can share it.
	static const Eigen::Matrix4d referenceToPhantom = phantomToReference().inverse();
	if (!m_pressure)
		return transformed(referenceToPhantom, world.x(), world.y(), world.z());
	const Eigen::Vector3d& centre = m_pressure->probePosition;
	// Compared as squares, which spares a square root per point.
	const double dx = world.x() - centre.x(), dy = world.y() - centre.y(), dz = world.z() - centre.z();
	// Where the model moves nothing, `displacePoint` adds a zero displacement.
	if (dx * dx + dy * dy + dz * dz > pressureReachSquared(*m_pressure))
		return transformed(referenceToPhantom, world.x() + 0.0, world.y() + 0.0, world.z() + 0.0);
	const Eigen::Vector3d seen = m_pressure->displacePoint(world);
	return transformed(referenceToPhantom, seen.x(), seen.y(), seen.z());
}

// The speckle is evaluated at the tissue point, so it belongs to the tissue: it moves with it
// under pressure, and two frames crossing the same point see the same grain. The sum can leave 0
// to 255; callers clamp it.
double FreehandRecording::grey(const Eigen::Vector3d& p, double footprint) const
{
	// Log-compressed speckle adds to the tissue's grey value in decibels.
	return m_phantom.echogenicity(p, footprint) + m_settings.speckleContrast * m_speckle.decibels(p);
}

// Each voxel goes from phantom to world coordinates, where the pressure acts, and `tissuePoint`
// brings it back as the phantom point seen there. Without pressure the round trip ends where it
// began, up to rounding.
std::unique_ptr<SharedImageSet> FreehandRecording::rasterisePressed(double spacing) const
{
	const Eigen::Matrix4d toWorld = phantomToReference();
	return m_phantom.rasteriseSeen(spacing, toWorld, [&](const Eigen::Vector3d& p) { return tissuePoint(transformed(toWorld, p.x(), p.y(), p.z())); });
}

// The sweep's frames carry the true poses, without the drift that a written recording gets. Images
// and poses are added with the same timestamps, so each frame has a pose at exactly its own time.
std::unique_ptr<US::UltrasoundSweep> FreehandRecording::poseSweep() const
{
	auto sweep = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor descriptor(UByte, m_probe.width(), m_probe.height(), 1, 1);
	descriptor.setSpacing(Eigen::Vector3d(m_probe.pixelSpacing(), m_probe.pixelSpacing(), 1.0), true);
	// One image stands in for all frames, since their size and spacing are what matters here.
	// Writing pixels into it would change every frame at once.
	const auto blank = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
	for (int f = 0; f < frames(); ++f)
	{
		const double timestamp = m_trajectory.samples()[static_cast<std::size_t>(f)].timestamp;
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(blank)), timestamp);
		tracking->add(imageToWorld(f), timestamp);
	}
	sweep->addTracking(std::move(tracking));
	sweep->setUseTimestamps(true);
	sweep->setFrameGeometry(m_probe.frameGeometry());
	return sweep;
}

std::unique_ptr<US::UltrasoundSweep> FreehandRecording::renderedSweep() const
{
	auto sweep = poseSweep();
	for (int f = 0; f < frames(); ++f)
	{
		// A new image per frame, because the frames of `poseSweep` share theirs. Its descriptor
		// has the probe's width and height, so the pixels of `renderFrame` fit exactly.
		auto image = std::make_shared<TypedImage<std::uint8_t>>(sweep->img(f)->descriptor());
		const std::vector<std::uint8_t> pixels = renderFrame(f);
		std::copy(pixels.begin(), pixels.end(), image->pointer());
		sweep->replace(f, std::static_pointer_cast<MemImage>(image));
	}
	sweep->setModality(Data::Ultrasound);
	return sweep;
}

// Also the phantom-to-world transform, as the world is the reference marker's. It must stay the
// same for all frames and calls: `tissuePoint` keeps its inverse.
Eigen::Matrix4d FreehandRecording::phantomToReference()
{
	// The reference marker is screwed to the phantom's side, turned against it.
	return Pose::eulerToMat(std::vector<double>{35.0, -12.0, 80.0, 90.0, 0.0, 25.0});
}

// The resting pose; `write` puts each frame's shake on top of it.
Eigen::Matrix4d FreehandRecording::referenceToTracker()
{
	// The camera looks down at the table from about a metre away.
	return Pose::eulerToMat(std::vector<double>{-140.0, 95.0, -1150.0, 165.0, -8.0, 40.0});
}

// Taken from the settings, which may differ from the probe's standard calibration.
Eigen::Matrix4d FreehandRecording::calibration() const
{
	return Pose::eulerToMat(m_settings.calibration);
}

// Read from right to left: turn about the needle's origin, move that origin to the tip in the
// image, then place the image in the world. The needle's (0, 0, 0) thus lands on the tip. Throws
// std::out_of_range for a frame without a needle.
Eigen::Matrix4d FreehandRecording::needleToWorld(int index) const
{
	const std::size_t i = static_cast<std::size_t>(index);
	Eigen::Matrix4d tip = Eigen::Matrix4d::Identity();
	tip.block<3, 1>(0, 3) = m_needleTips.at(i);
	return imageToWorld(index) * tip * m_needleTurns.at(i);
}

// The tips in image coordinates, each with its frame number, as a configuration for the needle
// calibration; it holds no points when the recording has no needle.
Properties FreehandRecording::needlePoints() const
{
	PointsOnImage points(nullptr);
	for (int f = 0; f < static_cast<int>(m_needleTips.size()); ++f)
		points.addImagePoint(m_needleTips[static_cast<std::size_t>(f)], f);
	Properties settings("US.NeedleSweepCalibration");
	points.configuration(settings.addSubProperties("PointsOnImage"));
	return settings;
}

// The true pose, from right to left: image to face, face to phantom, phantom to world. Throws
// std::out_of_range for an index that is no frame.
Eigen::Matrix4d FreehandRecording::imageToWorld(int index) const
{
	const auto& s = m_trajectory.samples().at(static_cast<std::size_t>(index));
	return phantomToReference() * s.faceToPhantom * m_probe.imageToFace();
}

std::vector<std::uint8_t> FreehandRecording::renderFrame(int index) const
{
	const auto& s = m_trajectory.samples().at(static_cast<std::size_t>(index));
	// Does not change within a frame, so it is multiplied out once before the pixel loop.
	const Eigen::Matrix4d imageToPhantom = s.faceToPhantom * m_probe.imageToFace();
	const Eigen::Matrix4d frameToWorld = phantomToReference() * imageToPhantom;
	const int w = m_probe.width();
	const int h = m_probe.height();
	const double spacing = m_probe.pixelSpacing();
	std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
#pragma omp parallel for schedule(static)
	// Each row writes its own pixels, so the result does not depend on the number of threads.
	for (int j = 0; j < h; ++j)
		for (int i = 0; i < w; ++i)
		{
			// `m_probe.imagePoint(i, j)`, its z 0.
			const double ix = (i - 0.5 * (w - 1)) * spacing, iy = (j - 0.5 * (h - 1)) * spacing, iz = 0.0;
			// Pixels outside the fan keep the 0 they were created with.
			if (!m_probe.insideFan(ix, iy))
				continue;
			// The pressure model works in world coordinates. Without it the direct way to the
			// phantom saves a transform and its rounding.
			const Eigen::Vector3d p = m_pressure ? tissuePoint(transformed(frameToWorld, ix, iy, iz)) : transformed(imageToPhantom, ix, iy, iz);
			// Clamped before the cast, which would wrap: 262.4 becomes 255, where the cast alone
			// would leave 6.
			pixels[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] =
				static_cast<std::uint8_t>(std::lround(std::clamp(grey(p, m_probe.pixelSpacing()), 0.0, 255.0)));
		}
	return pixels;
}

// Walks the same pixels as `renderFrame`, so that label and grey value match pixel for pixel.
// Outside the fan the label is `Background`.
std::vector<std::uint8_t> FreehandRecording::renderLabels(int index) const
{
	const auto& s = m_trajectory.samples().at(static_cast<std::size_t>(index));
	const Eigen::Matrix4d imageToPhantom = s.faceToPhantom * m_probe.imageToFace();
	const Eigen::Matrix4d frameToWorld = phantomToReference() * imageToPhantom;
	const int w = m_probe.width();
	const int h = m_probe.height();
	const double spacing = m_probe.pixelSpacing();
	std::vector<std::uint8_t> labels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), Background);
#pragma omp parallel for schedule(static)
	for (int j = 0; j < h; ++j)
		for (int i = 0; i < w; ++i)
		{
			// `m_probe.imagePoint(i, j)`, its z 0.
			const double ix = (i - 0.5 * (w - 1)) * spacing, iy = (j - 0.5 * (h - 1)) * spacing, iz = 0.0;
			if (!m_probe.insideFan(ix, iy))
				continue;
			// The same point the frame's grey value comes from.
			const Eigen::Vector3d p = m_pressure ? tissuePoint(transformed(frameToWorld, ix, iy, iz)) : transformed(imageToPhantom, ix, iy, iz);
			std::uint8_t label = Background;
			const Phantom::Tissue tissue = m_phantom.tissue(p);
			// Bone is tested first and wins where its echo overlaps skin, an inclusion or the
			// fascia's echo. The echo tests take the pixel size, so what they accept depends on
			// the probe's resolution.
			if (m_phantom.holdsBoneEcho(p, m_probe.pixelSpacing()))
				label = BoneSurface;
			else if (tissue == Phantom::Tissue::Skin || tissue == Phantom::Tissue::Inclusion || m_phantom.holdsFasciaEcho(p, m_probe.pixelSpacing()))
				label = BrightStructure;
			labels[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] = label;
		}
	return labels;
}

std::unique_ptr<SharedImageSet> FreehandRecording::labelSet(Progress* progress) const
{
	auto set = std::make_unique<SharedImageSet>();
	ImageDescriptor d(UByte, m_probe.width(), m_probe.height(), 1, 1);
	d.setSpacing(Eigen::Vector3d(m_probe.pixelSpacing(), m_probe.pixelSpacing(), 1.0), true);
	// Without a progress object there is no task, and the loop runs the same.
	std::unique_ptr<Progress::Task> task = progress ? progress->addTask(frames(), "Labelling the frames") : nullptr;
	for (int f = 0; f < frames(); ++f)
	{
		auto frame = std::make_shared<TypedImage<std::uint8_t>>(d);
		const std::vector<std::uint8_t> labels = renderLabels(f);
		std::copy(labels.begin(), labels.end(), frame->pointer());
		const int index = set->add(std::static_pointer_cast<MemImage>(frame));
		// The recorded pose, drift included, so that the labels lie where the written recording
		// puts its frames and not where the probe truly was.
		set->setMatrix(recordedImageToWorld(f), index);
		if (task)
			task->incrementStep();
	}
	set->setModality(Data::Label);
	return set;
}

// Samples the phantom along beams instead of on a pixel grid: a column is a beam, a row a depth.
// `beams` and `samples` must both be at least 2, as the steps divide by one less than each. The
// poses are the true ones.
std::unique_ptr<US::UltrasoundSweep> FreehandRecording::scanlineSweep(int beams, int samples, Progress* progress) const
{
	const double opening = m_probe.openingAngle() * std::numbers::pi / 180.0;
	const double shortRadius = m_probe.shortRadius();
	const double depth = m_probe.longRadius() - shortRadius;
	const Eigen::Vector3d apex = m_probe.apex();

	auto sweep = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor prescan(UByte, beams, samples, 1, 1);
	// Beams spread by angle and have no fixed distance in millimetres, hence the 1.0 across. Down
	// the beam, 50 mm over 501 samples gives 0.1 mm.
	prescan.setSpacing(Eigen::Vector3d(1.0, depth / (samples - 1), 1.0), true);
	const double sampleDepth = depth / (samples - 1);
	std::unique_ptr<Progress::Task> task = progress ? progress->addTask(frames(), "Scanning the phantom along scan lines") : nullptr;
	for (int f = 0; f < frames(); ++f)
	{
		const auto& s = m_trajectory.samples()[static_cast<std::size_t>(f)];
		const Eigen::Matrix4d imageToPhantom = s.faceToPhantom * m_probe.imageToFace();
		const Eigen::Matrix4d frameToWorld = phantomToReference() * imageToPhantom;
		auto frame = std::make_shared<TypedImage<std::uint8_t>>(prescan);
		std::uint8_t* pixels = frame->pointer();
#pragma omp parallel for schedule(static)
		for (int k = 0; k < samples; ++k)
			for (int b = 0; b < beams; ++b)
			{
				// Spreads the beams evenly from one side edge to the other, both included. With
				// 101 beams over 29 degrees, beam 0 is at -29, beam 25 at -14.5 and beam 50 on the
				// centre line.
				const double theta = (2.0 * b / (beams - 1) - 1.0) * opening;
				// Counted from the apex, not the face: with radii of 30 and 80 mm and 101 samples,
				// sample 50 is at 55 mm.
				const double r = shortRadius + depth * k / (samples - 1);
				// The angle is measured from the downward axis, so the sine goes across and the
				// cosine down.
				const Eigen::Vector3d image = apex + r * Eigen::Vector3d(std::sin(theta), std::cos(theta), 0.0);
				const Eigen::Vector3d p = m_pressure ? tissuePoint(transformed(frameToWorld, image.x(), image.y(), image.z()))
				                                     : transformed(imageToPhantom, image.x(), image.y(), image.z());
				// The footprint is the distance between samples here, not the pixel spacing that
				// `renderFrame` uses.
				pixels[static_cast<std::size_t>(k) * static_cast<std::size_t>(beams) + static_cast<std::size_t>(b)] =
					static_cast<std::uint8_t>(std::lround(std::clamp(grey(p, sampleDepth), 0.0, 255.0)));
			}
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame)), s.timestamp);
		tracking->add(imageToWorld(f), s.timestamp);
		if (task)
			task->incrementStep();
	}
	sweep->addTracking(std::move(tracking));
	sweep->setUseTimestamps(true);

	auto metadata = std::make_unique<US::UltrasoundMetadata>();
	metadata->scanConverted = false;
	metadata->numberOfBeams = beams;
	metadata->samplesPerBeam = samples;
	// Depths count from the probe's face, whereas the fan's radii below count from the apex.
	metadata->startDepth = 0.0;
	metadata->endDepth = depth;
	sweep->components().add(std::move(metadata));

	auto fan = std::make_unique<US::FrameGeometryConvex>(US::CoordinateSystem::Image);
	// The offset is the point on the face where the near arc crosses the centre line, one short
	// radius below the apex. Lengths are in millimetres here, unlike the pixels of
	// `geometryProperties`.
	fan->setOffset(apex.head<2>() + Eigen::Vector2d(0.0, shortRadius));
	fan->setShortRadius(shortRadius);
	fan->setLongRadius(m_probe.longRadius());
	fan->setOpeningAngle(m_probe.openingAngle());
	// The geometry gets both grids: the frame as `renderFrame` would draw it, and the beams by
	// samples held in the sweep.
	ImageDescriptor bmode(UByte, m_probe.width(), m_probe.height(), 1, 1);
	bmode.setSpacing(Eigen::Vector3d(m_probe.pixelSpacing(), m_probe.pixelSpacing(), 1.0), true);
	fan->setImgDesc(bmode);
	fan->setImgDescPrescan(prescan);
	sweep->setFrameGeometry(std::move(fan));
	sweep->setName("scanlines");
	// Every frame selected, as the importer leaves a recording: views and
	// algorithms that work on the selection see the whole sweep.
	Selection all;
	// Has to follow the loop, as it takes the number of frames added so far.
	all.setAll(sweep->size());
	sweep->setSelection(all);
	return sweep;
}

// Belongs with the file from `write`: the same calibration that was divided out of the probe's
// poses there, and the fan, which the file itself does not describe.
Properties FreehandRecording::importSettings() const
{
	Properties settings("US.FreehandUSFileIo");
	settings.setParam("calibration", m_settings.calibration);
	settings.addSubProperties(m_probe.geometryProperties());
	return settings;
}

// The drift is multiplied on the right, so it shifts along the image's own axes. It grows evenly
// from nothing at the first frame to the full amount at the last: of 101 frames with 2 mm of
// drift, frame 50 is 1 mm off. A single frame has none.
Eigen::Matrix4d FreehandRecording::recordedImageToWorld(int index) const
{
	const int count = frames();
	const double share = count > 1 ? static_cast<double>(index) / (count - 1) : 0.0;
	Eigen::Matrix4d drift = Eigen::Matrix4d::Identity();
	drift.block<3, 1>(0, 3) = share * m_settings.drift;
	return imageToWorld(index) * drift;
}

// The file is a text header with the poses of all frames, followed directly by the raw pixels, one
// frame after the other. A failure while writing returns false and leaves the incomplete file in
// place.
bool FreehandRecording::write(const std::filesystem::path& path, Progress* progress, std::string* error) const
{
	const int count = frames();
	const Eigen::Matrix4d calibrationInverse = calibration().inverse();
	std::ostringstream header;
	header.imbue(std::locale::classic());
	header << "ObjectType = Image\n"
	       << "NDims = 3\n"
	       << "AnatomicalOrientation = RAI\n"
	       << "BinaryData = True\n"
	       << "BinaryDataByteOrderMSB = False\n"
	       << "CenterOfRotation = 0 0 0\n"
	       << "CompressedData = False\n"
	       << fmt::format("DimSize = {} {} {}\n", m_probe.width(), m_probe.height(), count)
	       << "Kinds = domain domain list\n"
	       << fmt::format("ElementSpacing = {} {} 1\n", m_probe.pixelSpacing(), m_probe.pixelSpacing())
	       << "ElementType = MET_UCHAR\n"
	       << "Offset = 0 0 0\n"
	       << "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
	       << "UltrasoundImageOrientation = MFA\n";
	for (int f = 0; f < count; ++f)
	{
		const auto& s = m_trajectory.samples()[static_cast<std::size_t>(f)];
		// What the tracker reports: both markers through its own shake, the
		// probe marker being the image moved back through the calibration.
		// Without a reference marker the tracker's coordinates are the world's.
		const bool referenced = !m_settings.needle || m_settings.needleBesideReference;
		// The shake is applied on the tracker's side and enters both markers' poses alike, so it
		// cancels when the probe is taken relative to the reference.
		const Eigen::Matrix4d referenceToTracker =
			referenced ? Eigen::Matrix4d(s.trackerShake * FreehandRecording::referenceToTracker()) : Eigen::Matrix4d::Identity();
		// `readFramePoses` undoes this product: the reference's inverse from the left and the
		// calibration from the right leave `recordedImageToWorld(f)`.
		const Eigen::Matrix4d probeToTracker = referenceToTracker * recordedImageToWorld(f) * calibrationInverse;
		// Padded to four digits, so frame 7 is Seq_Frame0007; higher numbers simply grow longer.
		const std::string frame = fmt::format("Seq_Frame{:04d}", f);
		header << frame << "_ProbeToTrackerTransform = " << matrixText(probeToTracker) << "\n"
		       << frame << "_ProbeToTrackerTransformStatus = OK\n";
		// The needle's pose is the true one, without the drift that goes into the probe's.
		if (m_settings.needle)
			header << frame << "_NeedleToTrackerTransform = " << matrixText(referenceToTracker * needleToWorld(f)) << "\n"
			       << frame << "_NeedleToTrackerTransformStatus = OK\n";
		// Leaving these fields out altogether tells `readFramePoses` that the poses are already in
		// world coordinates.
		if (referenced)
			header << frame << "_ReferenceToTrackerTransform = " << matrixText(referenceToTracker) << "\n"
			       << frame << "_ReferenceToTrackerTransformStatus = OK\n";
		header
		       << frame << fmt::format("_Timestamp = {:.6f}\n", s.timestamp)
		       << frame << "_ImageStatus = OK\n";
	}
	// Must be the last header field: the pixel data begins right after its line.
	header << "ElementDataFile = LOCAL\n";

	// Binary mode, or a platform that translates line ends would alter bytes of the pixels.
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	if (!out)
	{
		setError(error, fmt::format("Cannot create the recording '{}'.", path.string()));
		return false;
	}
	const std::string text = header.str();
	out.write(text.data(), static_cast<std::streamsize>(text.size()));
	std::unique_ptr<Progress::Task> task = progress ? progress->addTask(count, "Scanning the phantom") : nullptr;
	for (int f = 0; f < count; ++f)
	{
		// Rendered and written one at a time, so a long recording never has to fit in memory.
		const std::vector<std::uint8_t> pixels = renderFrame(f);
		out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
		if (task)
			task->incrementStep();
	}
	// Closing flushes what is still buffered, so a disk that fills up at the very end is noticed
	// by the test below. Earlier failures stay set in the stream, which is why the loop does not
	// check.
	out.close();
	if (!out)
	{
		setError(error, fmt::format("Cannot write the recording '{}' (disk full?).", path.string()));
		return false;
	}
	return true;
}

// Returns image to world for each frame, drift included, given the calibration the recording was
// made with. One unreadable or absent pose fails the whole file, so a result has exactly one pose
// per frame.
std::optional<std::vector<Eigen::Matrix4d>> FreehandRecording::readFramePoses(const std::filesystem::path& path, std::string* error,
                                                                              const Eigen::Matrix4d& calibration)
{
	MetaImageReader reader;
	if (!reader.open(path))
	{
		setError(error, reader.error());
		return std::nullopt;
	}
	const MetaImageHeader& header = reader.header();
	if (header.dimensions() != 3)
	{
		setError(error, fmt::format("'{}' is not a sequence of 2D frames.", path.string()));
		return std::nullopt;
	}
	// The third dimension counts the frames.
	const std::int64_t count = header.sizes()[2];
	// Collected by frame number first, as the header's fields may come in any order; a repeated
	// field replaces the earlier one.
	std::map<std::int64_t, Eigen::Matrix4d> probe, reference;
	for (const auto& field : header.fields())
	{
		const auto key = MetaImageHeader::parseFrameFieldKey(field.key);
		// Passes over fields that belong to no frame and frames beyond the file's size.
		if (!key || key->frame < 0 || key->frame >= count)
			continue;
		// Other fields of a frame, such as the needle's pose, timestamps and the status of the
		// transforms, are ignored.
		auto* target = key->name == "ProbeToTrackerTransform" ? &probe : key->name == "ReferenceToTrackerTransform" ? &reference : nullptr;
		if (!target)
			continue;
		const auto m = parseMatrix(field.value);
		if (!m)
		{
			setError(error, fmt::format("'{}': frame {} has an unreadable {}.", path.string(), key->frame, key->name));
			return std::nullopt;
		}
		(*target)[key->frame] = *m;
	}
	std::vector<Eigen::Matrix4d> poses;
	// A recording without a reference marker (a needle recording) is in the tracker's coordinates.
	const bool referenced = !reference.empty();
	// A single reference pose in the file makes one compulsory for every frame; otherwise frames
	// of one recording would end up in different coordinate systems.
	for (std::int64_t f = 0; f < count; ++f)
	{
		auto p = probe.find(f);
		auto r = reference.find(f);
		if (p == probe.end() || (referenced && r == reference.end()))
		{
			setError(error, fmt::format("'{}': frame {} lacks the probe's or the reference's pose.", path.string(), f));
			return std::nullopt;
		}
		// From right to left: image to probe marker, to tracker, to reference marker.
		poses.push_back((referenced ? Eigen::Matrix4d(r->second.inverse()) : Eigen::Matrix4d::Identity()) * p->second * calibration);
	}
	return poses;
}

}    // namespace Talvoren::Tools

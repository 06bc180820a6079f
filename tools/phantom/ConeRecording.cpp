/*
 * Simulates a tracked convex probe sweeping over the cone phantom and writes a sweep as a
 * recording with a text header, together with a label set of the same frames. The constructor
 * draws one pass per sweep from the seed, and the const methods derive everything else from those
 * passes. imageToPhantom is the single source of the geometry: the rendered pixels, the world
 * poses of the labels and the tracker poses in the header all start from it. The calibration is
 * taken out of the header's poses and handed over separately by importSettings, while truth gives
 * the values a calibration can be compared with.
 */
#include "tools/phantom/ConeRecording.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/FreehandRecording.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

// Row by row, separated by single spaces. The plain "{}" prints the shortest text that reads back
// as the same double, so no precision is lost in the header.
std::string coneRecordingMatrixText(const Eigen::Matrix4d& m)
{
	std::string text;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			text += fmt::format("{}{}", text.empty() ? "" : " ", m(r, c));
	return text;
}

void coneRecordingError(std::string* error, std::string text)
{
	if (error)
		*error = std::move(text);
}

// A rotation about the origin; `axis` must have unit length, as AngleAxisd does not normalise it.
Eigen::Matrix4d coneRecordingRotation(const Eigen::Vector3d& axis, double degrees)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, axis).toRotationMatrix();
	return m;
}

/// Millimetres a pass covers at scale 1: every cone's foot from edge to edge with room to spare.
constexpr double coneRecordingPassLength = 84.0;
/// Seconds between frames.
constexpr double coneRecordingFrameTime = 0.04;

}    // namespace

ConvexProbe::Shape ConeRecording::probeShape()
{
	return {0.3, 30.0, 95.0, 35.0};
}

// A frameWidth of 0 keeps the scaled standard shape; otherwise only the pixel spacing changes and
// the fan keeps its size in millimetres.
ConvexProbe::Shape ConeRecording::probeShape(const Settings& settings)
{
	ConvexProbe::Shape shape = probeShape().scaled(settings.scale);
	if (settings.frameWidth == 0)
		return shape;
	// The lower bound also keeps the divisor below positive (16 - 5 = 11); negative widths are
	// refused here too.
	if (settings.frameWidth < 16 || settings.frameWidth > 4096)
		throw std::invalid_argument("A frame is 16 to 4096 pixels wide.");
	// The probe adds two pixels of border on either side and one for the
	// last column; a hair coarser than exact never rounds a column on.
	const double fanWidth = 2.0 * shape.longRadius * std::sin(shape.openingAngle * std::numbers::pi / 180.0);
	// A frameWidth of 205, for example, spreads the fan over 200 pixel steps.
	shape.pixelSpacing = fanWidth / (settings.frameWidth - 5) * (1.0 + 1e-9);
	return shape;
}

ConeRecording::ConeRecording(const Settings& settings)
	: m_settings(settings)
	, m_probe(probeShape(settings))
	, m_phantom(settings.scale)
{
	// Lengths grow with the scale, but attenuation is a loss per millimetre and shrinks: at scale
	// 2 it is 0.25 over twice the depth, so the echoes fade as at scale 1.
	const double k = settings.scale;
	m_appearance.speckleSeed = settings.seed;
	m_appearance.speckleGrain *= k;
	m_appearance.wallThickness *= k;
	m_appearance.attenuation /= k;
	// All passes share this one generator, so adding, removing or reordering a draw changes the
	// recordings of every seed. Lengths are scaled after drawing, which keeps the draws the same
	// at any scale.
	Random::Generator random(settings.seed);
	const double start = random.getUniformReal(0.0, 180.0);
	for (int s = 0; s < settings.sweeps; ++s)
	{
		Pass pass;
		// Spread over half a turn (a pass and its reverse see the same planes),
		// each a little off the even spacing.
		pass.azimuth = start + 180.0 * s / settings.sweeps + random.getUniformReal(-10.0, 10.0);
		// Even sweeps lean one way and odd ones the other, by at least 3 degrees.
		pass.tilt = (s % 2 ? -1.0 : 1.0) * random.getUniformReal(3.0, 12.0);
		pass.rock = random.getUniformReal(-6.0, 6.0);
		pass.offset = random.getUniformReal(-2.0, 2.0) * k;
		// The tallest cone is 28 mm at scale 1, so the face's origin passes at least 22 mm above
		// its tip.
		pass.depth = random.getUniformReal(50.0, 54.0) * k;
		m_passes.push_back(pass);
	}
}

Eigen::Matrix4d ConeRecording::calibration() const
{
	return Pose::eulerToMat(m_settings.calibration);
}

// Throws std::out_of_range for an unknown sweep; the frame index is not checked and would
// extrapolate the pass.
Eigen::Matrix4d ConeRecording::imageToPhantom(int sweep, int frame) const
{
	const Pass& pass = m_passes.at(static_cast<std::size_t>(sweep));
	const double phi = pass.azimuth * std::numbers::pi / 180.0;
	const Eigen::Vector3d across(std::cos(phi), 0.0, std::sin(phi));
	const Eigen::Vector3d along(-std::sin(phi), 0.0, std::cos(phi));
	const double length = coneRecordingPassLength * m_settings.scale;
	// Runs from 0 at the first frame to 1 at the last; a single frame sits in the middle, which
	// also avoids dividing by zero.
	const double u = m_settings.frames > 1 ? static_cast<double>(frame) / (m_settings.frames - 1) : 0.5;
	Eigen::Matrix4d face = Eigen::Matrix4d::Identity();
	// Image x across the pass, y down into the water, z the way the probe moves.
	face.block<3, 1>(0, 0) = across;
	// across × UnitY equals along, so the three columns form a right-handed rotation.
	face.block<3, 1>(0, 1) = Eigen::Vector3d::UnitY();
	face.block<3, 1>(0, 2) = along;
	// With three frames at scale 1 the probe stands at -42, 0 and 42 mm along the pass. Negative y
	// is up, hence the minus before the depth.
	face.block<3, 1>(0, 3) = pass.offset * across + (u - 0.5) * length * along - pass.depth * Eigen::Vector3d::UnitY();
	// Read from the right: pixels go to the face's frame, are rocked, then tilted about its
	// origin, and only then placed over the plate.
	return face * coneRecordingRotation(Eigen::Vector3d::UnitX(), pass.tilt) * coneRecordingRotation(Eigen::Vector3d::UnitZ(), pass.rock) *
	       m_probe.imageToFace();
}

Eigen::Matrix4d ConeRecording::imageToWorld(int sweep, int frame) const
{
	return FreehandRecording::phantomToReference() * imageToPhantom(sweep, frame);
}

Eigen::Vector3d ConeRecording::apexInWorld(int index) const
{
	return (FreehandRecording::phantomToReference() * m_phantom.apex(index).homogeneous()).head<3>();
}

ConeFrame ConeRecording::renderFrame(int sweep, int frame) const
{
	// The noise seed depends only on seed, sweep and frame, so a frame renders the same whenever
	// it is asked for. Frames of one recording get different seeds as long as a sweep has no more
	// than 100003 of them.
	return renderConeFrame(m_phantom, m_probe, m_appearance, imageToPhantom(sweep, frame),
	                       m_settings.seed * 7919ULL + static_cast<std::uint64_t>(sweep) * 100003ULL + static_cast<std::uint64_t>(frame));
}

// The header holds poses of the probe, not of the image, so an importer needs this calibration and
// fan geometry to place the frames.
Properties ConeRecording::importSettings() const
{
	Properties settings("US.FreehandUSFileIo");
	settings.setParam("calibration", m_settings.calibration);
	settings.addSubProperties(m_probe.geometryProperties());
	return settings;
}

// Heights are already scaled, and the tips are in the world coordinates that the label matrices
// use.
Properties ConeRecording::truth() const
{
	Properties truth("ConePhantom");
	truth.setParam("calibration", m_settings.calibration);
	truth.setParam("scale", m_settings.scale);
	for (int c = 0; c < static_cast<int>(m_phantom.cones().size()); ++c)
	{
		Properties& cone = *truth.addSubProperties("Cone");
		cone.setParam("height", m_phantom.cones()[static_cast<std::size_t>(c)].height);
		const Eigen::Vector3d apex = apexInWorld(c);
		cone.setParam("apex", std::vector<double>{apex.x(), apex.y(), apex.z()});
	}
	for (const Pass& pass : m_passes)
	{
		Properties& sweep = *truth.addSubProperties("Sweep");
		sweep.setParam("azimuth", pass.azimuth);
		sweep.setParam("tilt", pass.tilt);
		sweep.setParam("rock", pass.rock);
		sweep.setParam("depth", pass.depth);
	}
	return truth;
}

// Pixels are streamed frame by frame, while the label maps stay in memory until the end. The
// recording is finished before the labels are saved, so it remains on disk if that last step
// fails.
bool ConeRecording::write(int sweep, const std::filesystem::path& recording, const std::filesystem::path& labelsPath, Progress* progress,
                          std::string* error) const
{
	const int count = frames();
	const Eigen::Matrix4d calibrationInverse = calibration().inverse();
	const Eigen::Matrix4d referenceToTracker = FreehandRecording::referenceToTracker();
	// Sweep 2 starts at 2100 s and its frame 25 follows at 2101 s; sweeps of up to 25000 frames do
	// not overlap in time.
	const double firstTime = 100.0 + 1000.0 * sweep;
	std::ostringstream header;
	header.imbue(std::locale::classic());
	header << "ObjectType = Image\nNDims = 3\nAnatomicalOrientation = RAI\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
	       << "CenterOfRotation = 0 0 0\nCompressedData = False\n"
	       << fmt::format("DimSize = {} {} {}\n", m_probe.width(), m_probe.height(), count) << "Kinds = domain domain list\n"
	       << fmt::format("ElementSpacing = {} {} 1\n", m_probe.pixelSpacing(), m_probe.pixelSpacing())
	       << "ElementType = MET_UCHAR\nOffset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nUltrasoundImageOrientation = MFA\n";
	for (int f = 0; f < count; ++f)
	{
		// Solves imageToWorld = inverse(referenceToTracker) * probeToTracker * calibration for the
		// probe's pose, so a reader that applies the calibration gets imageToWorld back.
		const Eigen::Matrix4d probeToTracker = referenceToTracker * imageToWorld(sweep, f) * calibrationInverse;
		const std::string frame = fmt::format("Seq_Frame{:04d}", f);
		header << frame << "_ProbeToTrackerTransform = " << coneRecordingMatrixText(probeToTracker) << "\n"
		       << frame << "_ProbeToTrackerTransformStatus = OK\n"
		       << frame << "_ReferenceToTrackerTransform = " << coneRecordingMatrixText(referenceToTracker) << "\n"
		       << frame << "_ReferenceToTrackerTransformStatus = OK\n"
		       << frame << fmt::format("_Timestamp = {:.6f}\n", firstTime + coneRecordingFrameTime * f) << frame << "_ImageStatus = OK\n";
	}
	// Has to be the last header line: the pixel bytes begin right after it.
	header << "ElementDataFile = LOCAL\n";

	// Binary mode keeps pixel bytes that equal a newline from being translated on Windows.
	std::ofstream out(recording, std::ios::binary | std::ios::trunc);
	if (!out)
	{
		coneRecordingError(error, fmt::format("Cannot create the recording '{}'.", recording.string()));
		return false;
	}
	const std::string text = header.str();
	out.write(text.data(), static_cast<std::streamsize>(text.size()));
	SharedImageSet labels;
	std::unique_ptr<Progress::Task> task = progress ? progress->addTask(count, fmt::format("Scanning the cones, sweep {}", sweep)) : nullptr;
	for (int f = 0; f < count; ++f)
	{
		const ConeFrame frame = renderFrame(sweep, f);
		out.write(reinterpret_cast<const char*>(frame.image->pointer()), static_cast<std::streamsize>(m_probe.width()) * m_probe.height());
		auto shared = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame.labels));
		// The same time as in the header, so that a label map can be matched to its frame.
		const int index = labels.add(shared, firstTime + coneRecordingFrameTime * f);
		labels.setMatrix(imageToWorld(sweep, f), index);
		if (task)
			task->incrementStep();
	}
	// Closing flushes the buffer, so a full disk may show only now; the stream also keeps any
	// earlier write error, which makes this one check enough.
	out.close();
	if (!out)
	{
		coneRecordingError(error, fmt::format("Cannot write the recording '{}' (disk full?).", recording.string()));
		return false;
	}
	labels.setModality(Data::Label);
	labels.setName(fmt::format("sweep{} labels", sweep));
	TalvorenFile file(labelsPath);
	if (!file.save(labels))
	{
		coneRecordingError(error, file.error());
		return false;
	}
	return true;
}

}    // namespace Talvoren::Tools

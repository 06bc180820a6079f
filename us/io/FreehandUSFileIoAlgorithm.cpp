#include "us/io/FreehandUSFileIoAlgorithm.h"

#include "us/io/FreehandFrameOptions.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/io/UltrasoundDataAVI.h"
#include "us/io/UltrasoundDataPlus.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <algorithm>
#include <optional>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string_view>
#include <utility>

namespace Talvoren::US {

namespace {

constexpr const char* freehandUSFileIoAlgorithmCategory = "US.FreehandUSFileIo";
/// The frame sizes `sizeX` and `sizeY` take, in millimetres, besides 0.
constexpr double minFrameSize = 1.0e-3;
constexpr double maxFrameSize = 1.0e4;

std::string lowerExtension(const std::string& path)
{
	std::string ext = std::filesystem::path(path).extension().string();
	if (!ext.empty() && ext.front() == '.')
		ext.erase(0, 1);
	std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return ext;
}

/// What the 3 x 3 part of a calibration or registration does when it is no
/// rotation (to within 1e-3), or nothing when it is one. The last row is
/// 0 0 0 1 already: the settings refuse any other.
struct RigidityFault
{
	std::string text;          ///< its columns' lengths and angles
	bool pixelUnits = false;    ///< its first two columns are as long as pixels are wide
};

std::optional<RigidityFault> rigidityFault(const Eigen::Matrix4d& m)
{
	constexpr double tolerance = 1e-3;
	const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
	const bool rotation = r.allFinite() && (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= tolerance &&
	                      r.determinant() > 0.0;
	if (rotation)
		return std::nullopt;
	const Eigen::Vector3d lengths = r.colwise().norm().transpose();
	const auto degrees = [&](int a, int b) {
		return std::acos(std::clamp(r.col(a).dot(r.col(b)) / (lengths(a) * lengths(b)), -1.0, 1.0)) * 180.0 / 3.141592653589793;
	};
	RigidityFault fault;
	fault.text = fmt::format("its columns are {:.4g}, {:.4g} and {:.4g} long and meet at {:.4g}, {:.4g} and {:.4g} degrees (x and y, x and z, y and z){}",
	                         lengths(0), lengths(1), lengths(2), degrees(0, 1), degrees(0, 2), degrees(1, 2),
	                         r.determinant() < 0.0 ? ", and it mirrors" : "");
	// A matrix written on pixel indices carries the pixel size in its first
	// two columns: both well short of a millimetre. A small skew or scale
	// from a calibration fit leaves them near 1.
	fault.pixelUnits = lengths(0) > 0.0 && lengths(0) < 0.9 && lengths(1) > 0.0 && lengths(1) < 0.9;
	return fault;
}

/// Warns when the matrix of the setting `key` is not rigid: it is applied as
/// given (stored settings and the calibrations of other recording tools,
/// which carry a small skew from their calibration fit, rely on that), and
/// the warning says what it does. Only a matrix whose columns look like
/// pixel sizes points to the guide's conversion: imported as it stands it
/// puts the frames centimetres away without another sign (`onPixels`: the
/// setting maps frame coordinates). `convention` says what the setting should be.
void warnUnlessRigid(const char* key, const Eigen::Matrix4d& m, const char* convention, bool onPixels)
{
	const std::optional<RigidityFault> fault = rigidityFault(m);
	if (!fault)
		return;
	std::string text = fmt::format("The setting \"{}\" is not a rigid transformation: {}. It is applied as given.", key, fault->text);
	if (onPixels && fault->pixelUnits)
		text += fmt::format(" Its first two columns look like a pixel size: a matrix written on pixel indices puts the frames away from where the "
		                    "recording places them. {} docs/guide/your-recording.md shows how to convert it.",
		                    convention);
	Log::log(Log::Warning, freehandUSFileIoAlgorithmCategory, text);
}

/// Keeps frames 0, skip + 1, 2 (skip + 1), ... with their timestamps and,
/// where poses are taken by index, their tracking samples; the runs between
/// them go from the back, so that the indices still to visit stay put.
void keepEveryFrameAfterSkipping(UltrasoundSweep& sweep, int skip)
{
	if (skip <= 0)
		return;
	const int step = skip + 1;
	for (int kept = (sweep.size() - 1) / step * step; kept >= 0; kept -= step)
		if (kept + 1 < sweep.size())
			sweep.remove(kept + 1, std::min(skip, sweep.size() - kept - 1));
}

}    // namespace

FreehandUSFileIoAlgorithm::FreehandUSFileIoAlgorithm()
	: IoAlgorithm(Load, SingleFile)
{
	setSettingDescription("sizeX", "frame width in millimetres, 0.001 to 10000; with sizeY, sets the pixel size (0 keeps the file's)");
	setSettingDescription("sizeY", "frame height in millimetres, 0.001 to 10000; with sizeX, sets the pixel size (0 keeps the file's)");
	setSettingDescription("calibration",
		"image to probe sensor, a rigid transform of image coordinates in millimetres about the frame's centre: 16 matrix values row by row, "
		"or 6 pose values (x y z in mm, then Euler angles in degrees); else none. A matrix must be invertible with the bottom row 0 0 0 1");
	setSettingDescription("registration", "tracker to world, given as the calibration is; else none");
	setSettingDescription("temporal", "temporal offset of the tracking (seconds)");
	setSettingDescription("timestampsInMs", "the file's frame and tracking times are milliseconds: divided by 1000 after reading");
	setSettingDescription("color", "videos: keep the colour channels");
	setSettingDescription("cropping", "x, y, width, height in pixels of the recording's frames, applied while crop is on; all 0 keeps whole frames");
	setSettingDescription("trackingFile", "videos: the tracking file beside the video");
	for (const char* key : {"sizeX", "sizeY"})
		setSettingRange(key, fmt::format("0, or between {:g} and {:g}", minFrameSize, maxFrameSize));
}

FreehandUSFileIoAlgorithm::~FreehandUSFileIoAlgorithm() = default;

bool FreehandUSFileIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 0)
		return false;
	if (algorithm)
		*algorithm = new FreehandUSFileIoAlgorithm();
	return true;
}

void FreehandUSFileIoAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	IoAlgorithm::configure(p);
	p->param("color", color);
	configureCropping(*p);
	configureFrameSize(*p);
	if (double offset = temporal; p->param("temporal", offset) && std::isfinite(offset))
	{
		constexpr double largest = TrackedSharedImageSetPropertiesAlgorithm::maximumTemporalOffset;
		if (std::abs(offset) <= largest)
			temporal = offset;
		else
			SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, "temporal", p->paramText("temporal").value_or(""),
				fmt::format("it is out of range: it must lie between {:g} and {:g} seconds", -largest, largest), SettingRefusals::AnyData);
	}
	p->param("trackingFile", trackingFile);
	// Whether 16 values may stand transposed depends on the file's kind;
	// while it is unknown they may, and `compute` checks again.
	const std::string ext = lowerExtension(location());
	const bool video = ext != "mha" && ext != "mhd";
	for (auto [key, target] : {std::pair<const char*, std::vector<double>*>{"calibration", &calibration}, {"registration", &registration}})
	{
		std::vector<double> values;
		if (!p->hasParam(key) || !p->param(key, values))
			continue;    // an unreadable list is refused by its read
		if (std::optional<std::string> why = transformProblem(values, video))
			SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, key, p->paramText(key).value_or(""), *why);
		else
			*target = std::move(values);
	}
	if (const Properties* geometry = p->subProperties("Geometry"); geometry && geometry->holdsValues())
	{
		// The block is checked here, not first when the frames are there:
		// a fan that cannot be made would otherwise leave the whole frame.
		auto problem = FrameGeometryUtils::ultrasoundGeometryPropertiesProblem(*geometry);
		// The reach the fan editors hold a fan to: a centre or radius beyond
		// it lies that far beyond any frame, whatever its size.
		for (const char* key : {"centerX", "centerY", "length1", "length2"})
			if (double value = 0.0; !problem && geometry->param(key, value) && std::abs(value) > SweepCroppingAlgorithm::maxFanReach)
				problem = FrameGeometryUtils::LegacyGeometryProblem{
				    key, fmt::format("it must lie within {:g} pixels: the fan would reach further beyond the frames", SweepCroppingAlgorithm::maxFanReach)};
		if (problem)
			SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, "Geometry/" + problem->key, geometry->paramText(problem->key).value_or(""),
			                        problem->reason);
		else
			m_geometry = std::make_unique<Properties>(*geometry);
	}
	FreehandFrameOptions::configure(*p, skip, downsample, flip, crop);
	p->param("timestampsInMs", timestampsInMs);
}

void FreehandUSFileIoAlgorithm::configureCropping(const Properties& p)
{
	std::vector<int> box;
	if (!p.hasParamValue("cropping") || !p.param("cropping", box))
		return;    // absent, or no whole numbers: its read says so
	const std::string given = p.paramText("cropping").value_or("");
	if (box.size() != 4)
	{
		SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, "cropping", given,
		                        fmt::format("it takes 4 whole numbers (x, y, width and height in pixels, or all 0 for whole frames), not {}", box.size()),
		                        SettingRefusals::AnyData);
		return;
	}
	const bool whole = std::all_of(box.begin(), box.end(), [](int v) { return v == 0; });
	if (!whole && (box[2] <= 0 || box[3] <= 0))
	{
		SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, "cropping", given,
		                        "its width and height (the third and fourth number) must be above 0, or all four 0 for whole frames",
		                        SettingRefusals::AnyData);
		return;
	}
	std::copy(box.begin(), box.end(), cropping.begin());
}

void FreehandUSFileIoAlgorithm::configureFrameSize(const Properties& p)
{
	double width = sizeX;
	double height = sizeY;
	bool refused = false;
	for (auto [key, value] : {std::pair<const char*, double*>{"sizeX", &width}, {"sizeY", &height}})
	{
		if (!p.hasParamValue(key))
			continue;
		if (!p.param(key, *value))
		{
			refused = true;    // its read says so
			continue;
		}
		if (*value == 0.0 || (std::isfinite(*value) && *value >= minFrameSize && *value <= maxFrameSize))
			continue;
		refused = true;
		SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, key, p.paramText(key).value_or(""),
		                        fmt::format("it must be 0 (the file's size) or lie between {:g} and {:g} mm", minFrameSize, maxFrameSize));
	}
	if (refused)
		return;
	if ((width > 0.0) != (height > 0.0))
	{
		const char* given = width > 0.0 ? "sizeX" : "sizeY";
		SettingRefusals::refuse(freehandUSFileIoAlgorithmCategory, given, p.paramText(given).value_or(fmt::format("{}", width > 0.0 ? width : height)),
		                        fmt::format("the frame size is set with both sizeX and sizeY, and {} is 0", width > 0.0 ? "sizeY" : "sizeX"));
		return;
	}
	sizeX = width;
	sizeY = height;
}

std::optional<std::string> FreehandUSFileIoAlgorithm::transformProblem(const std::vector<double>& values, bool video)
{
	if (values.empty())
		return std::nullopt;    // none: the file's own
	if (values.size() != 6 && values.size() != 16)
		return fmt::format("it takes 16 matrix values (row by row) or 6 pose values (x y z in mm, then Euler angles in degrees), not {}", values.size());
	if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
		return std::string("its values must be finite numbers");
	// The bound the calibration files and every other setting of a
	// calibration are held to.
	if (values.size() == 6)
	{
		Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
		shift.topRightCorner<3, 1>() = Eigen::Vector3d(values[0], values[1], values[2]);
		if (std::string why = TrackingSequence::transformationProblem(shift); !why.empty())
			return why;
		return std::nullopt;
	}
	const Eigen::Matrix4d m = matrixOf(values, video);
	if (std::string why = TrackingSequence::transformationProblem(m); !why.empty())
		return why;
	if (m.row(3) != Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0))
		return std::string("the matrix's bottom row must be 0 0 0 1");
	// Scaled or sheared matrices are taken; only a flat one, which maps the
	// frame onto a line or point, is not: measured against its columns'
	// lengths, so that the pixel size inside a matrix does not matter.
	const Eigen::Matrix3d linear = m.topLeftCorner<3, 3>();
	const double lengths = linear.col(0).norm() * linear.col(1).norm() * linear.col(2).norm();
	if (!(lengths > 0.0) || std::abs(linear.determinant()) <= 1e-9 * lengths)
		return std::string("the matrix is not invertible");
	return std::nullopt;
}

void FreehandUSFileIoAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	IoAlgorithm::configuration(p);
	FreehandFrameOptions::describe(*p, skip, downsample, flip, crop);
	p->setParam("timestampsInMs", timestampsInMs, false);
}

void FreehandUSFileIoAlgorithm::addSettingsBeyondConfiguration(Properties& p) const
{
	auto add = [&p](const std::string& key, const auto& value) {
		if (!p.hasParam(key))
			p.setParam(key, value);
	};
	add("sizeX", sizeX);
	add("sizeY", sizeY);
	add("calibration", calibration);
	add("registration", registration);
	add("temporal", temporal);
	add("color", color);
	add("cropping", std::vector<int>(cropping.begin(), cropping.end()));
	add("trackingFile", trackingFile);
	if (p.subProperties("Geometry"))
		return;
	// The legacy fan of older files, in pixels with y counted up from the
	// bottom edge; the block is taken whole or not at all. The fan given last
	// is what the import uses and so what is shown; a key it leaves out stays
	// empty, as does "linear" by default: it overrides "geometry" wherever
	// it stands, so that a block sent back whole with "linear" 0 would make
	// every fan convex.
	Properties* geometry = p.addSubProperties("Geometry");
	const std::pair<const char*, const char*> keys[] = {
		{"geometry", "0 linear, 1 sector, 2 convex"},
		{"linear", "older files instead of geometry: 1 linear, 0 convex"},
		{"centerX", "pixels: the apex, or the linear band's centre"},
		{"centerY", "pixels from the bottom edge"},
		{"length1", "pixels: the short radius, or the linear band's width (0 the whole frame)"},
		{"length2", "pixels: the long radius, or the linear band's depth (0 the whole frame)"},
		{"angle", "degrees: the opening angle, between 0 and 90 (sector and convex)"},
		{"bottomCurvature", "the bottom's curvature (sector)"},
	};
	// Empty, the block reads back as none: the file's own fan.
	for (const auto& [key, meaning] : keys)
	{
		geometry->setParamText(key, std::string());
		if (m_geometry)
			geometry->setParamText(key, m_geometry->paramText(key).value_or(""));
		geometry->setParamType(key, std::string_view(key) == "geometry" ? PropertiesDetail::Integer
		                            : std::string_view(key) == "linear" ? PropertiesDetail::Checkbox
		                                                                : PropertiesDetail::Real);
		geometry->setParamAttribute(key, "label", meaning);
	}
}

bool FreehandUSFileIoAlgorithm::canLoad(const std::string& path) const
{
	if (!IoAlgorithm::canLoad(path))
		return false;
	const std::string ext = lowerExtension(path);
	if (ext != "mha" && ext != "mhd")
		return true;
	std::ifstream in(path, std::ios::binary);
	std::string line;
	// A header longer than this is not a sequence file this importer reads.
	constexpr std::size_t maxLines = 10'000'000;
	for (std::size_t n = 0; n < maxLines && std::getline(in, line); ++n)
	{
		if (line.find("ElementDataFile") != std::string::npos)
			return false;
		if (line.find("Seq_Frame") != std::string::npos && line.find("Transform = ") != std::string::npos)
			return true;
	}
	return false;
}

bool FreehandUSFileIoAlgorithm::standsTransposed(const std::vector<double>& v, bool video)
{
	// NaN compares unequal to 0, so it counts as non-zero here.
	return video && v.size() == 16 && v[3] == 0.0 && v[7] == 0.0 && v[11] == 0.0 && !(v[12] == 0.0 && v[13] == 0.0 && v[14] == 0.0);
}

Eigen::Matrix4d FreehandUSFileIoAlgorithm::matrixOf(const std::vector<double>& v, bool video)
{
	if (v.size() == 6)
		return Pose::eulerToMat(v);
	if (v.size() != 16)
		return Eigen::Matrix4d::Identity();
	const bool transposed = standsTransposed(v, video);
	Eigen::Matrix4d m;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = v[static_cast<std::size_t>(transposed ? 4 * c + r : 4 * r + c)];
	return m;
}

Eigen::Matrix4d FreehandUSFileIoAlgorithm::matrixFromParameters(const std::vector<double>& v, bool video)
{
	if (standsTransposed(v, video))
		Log::log(Log::Warning, freehandUSFileIoAlgorithmCategory, "Corrected transposed matrix format in workspace file");
	return matrixOf(v, video);
}

void FreehandUSFileIoAlgorithm::configureSweep(UltrasoundSweep& sweep, bool video) const
{
	if (sweep.empty())
	{
		Log::log(Log::Error, freehandUSFileIoAlgorithmCategory, "Cannot configure an empty sweep");
		return;
	}
	if (m_geometry)
		if (auto geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*m_geometry, sweep.img()->descriptor()))
			sweep.setFrameGeometry(std::move(geometry));
	// Creates the default geometry of a sweep that has none.
	(void)sweep.frameGeometry(CoordinateSystem::Image);

	TrackingSequence* used = sweep.tracking();
	if (!used)
		return;
	used->setTemporalOffset(temporal);
	if (calibration.size() == 6 || calibration.size() == 16)
	{
		used->setCalibration(matrixFromParameters(calibration, video));
		warnUnlessRigid("calibration", used->calibration(),
		                "The calibration maps image coordinates, millimetres about the frame's centre, to the sensor's.", true);
	}
	if (registration.size() == 6 || registration.size() == 16)
	{
		used->setRegistration(matrixFromParameters(registration, video));
		warnUnlessRigid("registration", used->registration(), "The registration maps the tracker's coordinates to the world's, in millimetres.", false);
	}
	for (int i = 0; i < sweep.numTracking(); ++i)
	{
		TrackingSequence* other = sweep.tracking(i);
		if (!other || other == used)
			continue;
		// The same clock and the same tracker coordinates, but not the
		// probe's calibration: another tool (a needle, a reference marker)
		// is no image, and its pose is its own.
		other->setTemporalOffset(temporal);
		other->setRegistration(used->registration());
	}
}

bool FreehandUSFileIoAlgorithm::reshapeFrames(UltrasoundSweep& sweep, std::string& error) const
{
	const bool boxed = crop && cropping != std::array<int, 4>{0, 0, 0, 0};
	if (!boxed && !downsample)
		return true;
	const Eigen::Vector3i dims = sweep.img(0)->descriptor().dimensions();
	const std::string location = this->location();
	SweepCroppingAlgorithm reshape(sweep);
	if (boxed)
	{
		// The same box in the same pixels as for a video: x, y, width, height.
		const std::int64_t x = cropping[0], y = cropping[1], w = cropping[2], h = cropping[3];
		if (w <= 0 || h <= 0 || x >= dims.x() || y >= dims.y() || x + w <= 0 || y + h <= 0)
		{
			error = fmt::format("The crop box {} {} {} {} (x, y, width, height) does not overlap the {} x {} frames of {}.", x, y, w, h, dims.x(),
			                    dims.y(), location);
			return false;
		}
		reshape.setCropLower(Eigen::Vector2i(int(std::max<std::int64_t>(x, 0)), int(std::max<std::int64_t>(y, 0))));
		reshape.setCropUpper(Eigen::Vector2i(int(std::max<std::int64_t>(dims.x() - x - w, 0)), int(std::max<std::int64_t>(dims.y() - y - h, 0))));
		// A box that holds the whole frames leaves them as they are.
		if (!downsample && reshape.cropLower() == Eigen::Vector2i::Zero() && reshape.cropUpper() == Eigen::Vector2i::Zero())
			return true;
	}
	if (downsample)
	{
		if (dims.x() < 2 || dims.y() < 2)
		{
			error = fmt::format("The {} x {} frames of {} are too small to halve (downsample).", dims.x(), dims.y(), location);
			return false;
		}
		reshape.setBinning(Eigen::Vector2i(2, 2));
	}
	reshape.compute();
	if (reshape.status() != Success)
	{
		error = fmt::format("The frames of {} cannot be cropped or downsampled as set (crop, cropping, downsample).", location);
		return false;
	}
	return true;
}

void FreehandUSFileIoAlgorithm::compute()
{
	setStatus(Error);
	m_sweep.reset();
	const std::string path = location();
	const std::string ext = lowerExtension(path);
	for (auto [key, values] : {std::pair<const char*, const std::vector<double>*>{"calibration", &calibration}, {"registration", &registration}})
	{
		if (std::optional<std::string> why = transformProblem(*values, ext == "avi"))
		{
			Log::logf(Log::Error, freehandUSFileIoAlgorithmCategory, "The {} cannot be used for {}: {}.", key, path, *why);
			return;
		}
	}

	std::unique_ptr<UltrasoundSweep> sweep;
	if (ext == "mha" || ext == "mhd")
	{
		// A metafile names its own trackers and stores its pixels as they
		// are: these two would be passed over.
		if (color || !trackingFile.empty())
		{
			Log::logf(Log::Error, freehandUSFileIoAlgorithmCategory, "The setting {} applies to videos (.avi) only, not to the sequence metafile {}.",
			          color ? "color" : "trackingFile", path);
			return;
		}
		auto plus = std::make_unique<UltrasoundDataPlus>(path);
		std::string error;
		// Frames that are skipped are never read.
		if (!plus->load(&error, skip))
		{
			Log::log(Log::Error, freehandUSFileIoAlgorithmCategory, error);
			return;
		}
		sweep = std::move(plus);
		keepEveryFrameAfterSkipping(*sweep, skip);
		configureSweep(*sweep, false);
		if (sizeX > 0.0 && sizeY > 0.0)
			sweep->setSize(sizeX, sizeY, true);
		// The pixels change last, so that the fan block, the calibration and
		// the frame size all meant the frames as stored and follow them.
		if (std::string error; !reshapeFrames(*sweep, error))
		{
			Log::log(Log::Error, freehandUSFileIoAlgorithmCategory, error);
			return;
		}
	}
	else if (ext == "avi")
	{
		auto avi = std::make_unique<UltrasoundDataAVI>(path);
		avi->color = color;
		if (crop)
			avi->cropBox = cropping;
		avi->trackingFileList = trackingFile;
		std::string error;
		if (!avi->load(skip, downsample, flip, sizeX, sizeY, &error, progress()))
		{
			Log::log(Log::Error, freehandUSFileIoAlgorithmCategory, error);
			return;
		}
		sweep = std::move(avi);
		configureSweep(*sweep, true);
	}
	else
	{
		Log::log(Log::Error, freehandUSFileIoAlgorithmCategory, "The file " + path + " is neither a sequence metafile (.mha, .mhd) nor a video recording (.avi).");
		return;
	}
	if (sweep->empty())
		return;

	if (timestampsInMs)
	{
		for (int i = 0; i < sweep->size(); ++i)
			if (sweep->hasTimestamps())
				sweep->setTimestamp(sweep->timestamp(i) / 1000.0, i);
		// Every tracker's clock, so that sequences that are relative to each
		// other still meet at the same moments.
		for (int k = 0; k < sweep->numTracking(); ++k)
			if (TrackingSequence* t = sweep->tracking(k); t->hasTimestamps())
				for (int i = 0; i < t->size(); ++i)
					t->setTimestamp(i, t->timestamp(i) / 1000.0);
	}
	sweep->setModality(Data::Ultrasound);

	std::error_code ec;
	const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
	sweep->properties().setParam("filename", ec ? path : absolute.lexically_normal().string());
	const std::string fileName = std::filesystem::path(path).filename().string();
	sweep->properties().setParam("name", "Ultrasound " + fileName.substr(0, fileName.find('.')));
	sweep->setName("Ultrasound " + fileName.substr(0, fileName.find('.')));

	Selection all;
	all.setAll(sweep->size());
	sweep->setSelection(all);

	m_sweep = std::move(sweep);
	setStatus(Success);
}

OwningDataList FreehandUSFileIoAlgorithm::takeOutput()
{
	OwningDataList out;
	if (m_sweep)
		out.add(std::move(m_sweep));
	return out;
}

}    // namespace Talvoren::US

/*
 * Keeps a database of probe-tip calibrations and moves calibrations between it and the tracking of
 * ultrasound sweeps. A sweep is reduced to a probe and tracker key. Calibrating looks the key up,
 * tries the tracker's wildcard if that fails, and multiplies by the inverse frame transformation,
 * while storing multiplies by the transformation itself. Methods that take a text turn it into a
 * key through `keyOf` first. Whenever the database object is replaced, its change signal must be
 * connected again so that listeners of the calibrator keep hearing of edits.
 */
#include "us/calibration/SweepCalibrator.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <exception>
#include <utility>

namespace Talvoren::US {

namespace {

constexpr const char* sweepCalibratorCategory = "SweepCalibrator";

/// The ultrasound metadata of the sweep's first frame, or null.
const UltrasoundMetadata* firstFrameMetadata(const UltrasoundSweep& sweep)
{
	return sweep.size() > 0 ? sweep.components(0).get<UltrasoundMetadata>() : nullptr;
}

}    // namespace

SweepCalibrator::SweepCalibrator()
{
	forwardDataChanges();
}

SweepCalibrator::SweepCalibrator(const SweepCalibrator& other)
	: Configurable(other)
	, SignalReceiver(other)
	, m_data(other.m_data)
	, m_path(other.m_path)
	, m_forceEmptyProbe(other.m_forceEmptyProbe)
	, m_reportedWildcardKeys(other.m_reportedWildcardKeys)
{
	// `m_forwarding` is left out of the initialisers because its callback captures the other
	// calibrator's `this`; the copy needs a connection of its own.
	forwardDataChanges();
}

SweepCalibrator& SweepCalibrator::operator=(const SweepCalibrator& other)
{
	// Without this check, assigning a calibrator to itself would disconnect its own listeners
	// below.
	if (this == &other)
		return *this;
	Configurable::operator=(other);
	// Listeners go before the database is replaced, so none of them hears of the assignment.
	calibratorChanged.disconnectAll();
	m_data = other.m_data;
	m_path = other.m_path;
	m_forceEmptyProbe = other.m_forceEmptyProbe;
	m_reportedWildcardKeys = other.m_reportedWildcardKeys;
	forwardDataChanges();
	return *this;
}

SweepCalibrator::~SweepCalibrator() = default;

void SweepCalibrator::forwardDataChanges()
{
	// Assigning a database keeps the connections of the one assigned to, so
	// the old forwarding is ended before a new one is made: one change, one signal.
	if (m_forwarding)
		m_forwarding->disconnect();
	// The callback holds `this`, so the connection belongs to this one object and cannot be handed
	// to another.
	m_forwarding = m_data.dataChanged.connect(this, [this] { calibratorChanged.emitSignal(this); });
}

// A named file takes precedence over calibration blocks in the same settings. If it fails to load,
// the blocks are not read instead and the database stays as it was. A missing forceEmptyProbe
// leaves the flag unchanged.
void SweepCalibrator::configure(const Properties* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	if (p->hasParam("forceEmptyProbe") && !p->param("forceEmptyProbe", m_forceEmptyProbe))
		Log::log(Log::Error, sweepCalibratorCategory, "The setting forceEmptyProbe = '" + *p->paramText("forceEmptyProbe") + "' is no boolean and was refused");
	// An empty file name is none (a printed configuration holds it so).
	if (std::string file; p->param("calibrationFile", file) && !PropertiesDetail::isBlank(file))
		loadCalibrationData(Filesystem::Path(file));
	else
		m_data.configure(p);
}

void SweepCalibrator::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	p->setParam("forceEmptyProbe", m_forceEmptyProbe);
	// Only the path is written when one is remembered, not the calibrations in memory; this
	// mirrors `configure`, which reads the blocks only when no file is named.
	if (m_path)
	{
		p->setParam("calibrationFile", *m_path);
		p->setParamType("calibrationFile", 10);
		return;
	}
	m_data.configuration(p);
}

bool SweepCalibrator::loadCalibrationData(const Filesystem::Path& path)
{
	m_path = path;
	auto loaded = SweepCalibrationDataIO::load(path);
	if (!loaded)
	{
		Log::log(Log::Error, "", "Could not load calibration data file");
		return false;
	}
	m_data = std::move(*loaded);
	// Forwarding is renewed before the signal goes out, so a listener that edits the database in
	// response has that edit forwarded too.
	forwardDataChanges();
	calibratorChanged.emitSignal(this);
	return true;
}

// The remembered path is kept, so `configuration` goes on naming the file instead of this database
// until `clearCalibrationDataPath` is called.
void SweepCalibrator::setCalibrationData(SweepCalibrationData data)
{
	m_data = std::move(data);
	forwardDataChanges();
	calibratorChanged.emitSignal(this);
}

std::vector<std::string> SweepCalibrator::knownProbes() const
{
	std::vector<std::string> names;
	for (const ProbeTrackerPair& key : m_data.knownProbeTrackerPairs())
		names.push_back(key.string());
	return names;
}

ProbeTrackerPair SweepCalibrator::keyOf(const std::string& text) const
{
	// Splitting at the first "-" cannot reach a probe whose name holds one
	// ("L14-5"), so a stored key printed as the text is preferred. Several
	// stored keys may print alike (all keys with an empty probe print as the
	// empty text): the split key wins among them, else the first in key order.
	const ProbeTrackerPair split = ProbeTrackerPair::fromString(text);
	// For "L14-5-T1" the split gives probe L14 and tracker 5-T1. If only probe L14-5 with tracker
	// T1 is stored, the count is not 1 and the loop below finds the stored key by its text.
	if (m_data.calibrationDataCount(split) == 1 && split.string() == text)
		return split;
	for (const ProbeTrackerPair& key : m_data.knownProbeTrackerPairs())
		if (key.string() == text)
			return key;
	// No stored key prints as the text, so a lookup finds nothing and an add creates this key.
	return split;
}

std::optional<Eigen::Matrix4d> SweepCalibrator::tipOfProbeCalibration(const std::string& name) const
{
	return m_data.tipOfProbeCalibration(keyOf(name));
}

int SweepCalibrator::calibrationDataCount(const std::string& name) const
{
	return m_data.calibrationDataCount(keyOf(name));
}

void SweepCalibrator::removeCalibrationData(const std::string& name)
{
	m_data.removeCalibrationData(keyOf(name));
}

// The new name goes through `keyOf` as well, so a text that a stored key already prints as means
// that key.
void SweepCalibrator::renameCalibrationData(const std::string& oldName, const std::string& newName)
{
	m_data.renameCalibrationData(keyOf(oldName), keyOf(newName));
}

bool SweepCalibrator::addTipOfProbeCalibration(const Eigen::Matrix4d& matrix, const std::string& name)
{
	if (!m_data.addTipOfProbeCalibration(matrix, keyOf(name)))
		return false;
	Log::log(Log::Info, sweepCalibratorCategory, "Updated " + std::string(name.empty() ? "default " : "") + "calibration \"" + name + "\"");
	return true;
}

bool SweepCalibrator::addTipOfProbeCalibration(const UltrasoundSweep* sweep)
{
	if (!sweep)
		return false;
	const auto t = frameTransformation(*sweep);
	if (!t)
		return false;
	// The sweep's own key is used here even when `m_forceEmptyProbe` is set, unlike in
	// `calibrate`.
	const auto key = findProbeTrackerPair(*sweep);
	if (!key)
	{
		Log::log(Log::Error, "", "Could not find probe+tracker names");
		return false;
	}
	// A key was found only because `tracking(-1)` is not null, so it is used without another
	// check.
	const Eigen::Matrix4d calibration = sweep->tracking(-1)->calibration() * *t;
	if (!m_data.addTipOfProbeCalibration(calibration, *key))
		return false;
	Log::log(Log::Info, sweepCalibratorCategory, "Updated calibration \"" + key->string() + "\"");
	return true;
}

// The first frame's probe name wins over the one in the metadata of the whole sweep, which is
// consulted only when the frame gives none.
ProbeTrackerPair SweepCalibrator::findProbeTrackerPair(const UltrasoundSweep& sweep, const TrackingSequence& tracking)
{
	std::string probe;
	if (const UltrasoundMetadata* frame = firstFrameMetadata(sweep); frame && !frame->probe.empty())
		probe = frame->probe;
	else if (const auto* set = sweep.components().get<UltrasoundMetadata>(); set && !set->probe.empty())
		probe = set->probe;
	// Without a probe name the tracker is dropped too, so all such sweeps share the default
	// calibration.
	if (probe.empty())
		return {};
	return ProbeTrackerPair(probe, tracking.trackerID());
}

// No value means no tracking, whereas an empty key means tracking without a probe name; callers
// treat only the first as an error.
std::optional<ProbeTrackerPair> SweepCalibrator::findProbeTrackerPair(const UltrasoundSweep& sweep)
{
	const TrackingSequence* tracking = sweep.numTracking() > 0 ? sweep.tracking(-1) : nullptr;
	if (!tracking)
		return std::nullopt;
	return findProbeTrackerPair(sweep, *tracking);
}

// The text cannot tell a sweep without tracking from one without a probe name: both give an empty
// string.
std::string SweepCalibrator::findProbeName(const UltrasoundSweep& sweep)
{
	const auto key = findProbeTrackerPair(sweep);
	return key ? key->string() : std::string();
}

std::string SweepCalibrator::findProbeName(const UltrasoundSweep& sweep, const TrackingSequence& tracking)
{
	return findProbeTrackerPair(sweep, tracking).string();
}

// A depth from the geometry or the metadata counts only when positive, so zero falls through to
// the next source. If the geometry throws, `endDepth` is 0 and `sizeY()` is 480, the result is
// 480. A null sweep gives 0.
double SweepCalibrator::findDepth(const UltrasoundSweep* sweep)
{
	if (!sweep)
		return 0.0;
	try
	{
		if (const double depth = sweep->frameGeometry(CoordinateSystem::Image)->depth(); depth > 0.0)
			return depth;
	}
	catch (const std::exception&)
	{
		// No geometry in millimetres: the metadata or the frame size answer instead.
	}
	if (const UltrasoundMetadata* frame = firstFrameMetadata(*sweep); frame && frame->endDepth > 0.0)
		return frame->endDepth;
	return sweep->sizeY();
}

std::optional<ProbeTrackerPair> SweepCalibrator::probeTrackerPair(const UltrasoundSweep& sweep) const
{
	if (m_forceEmptyProbe)
		return ProbeTrackerPair();
	auto key = findProbeTrackerPair(sweep);
	if (!key)
		Log::log(Log::Error, "", "Could not find probe+tracker names");
	return key;
}

bool SweepCalibrator::hasCalibrationFor(const UltrasoundSweep& sweep)
{
	// Checked first because a forced empty key does not depend on the sweep and could otherwise
	// report a calibration for one without tracking.
	if (sweep.numTracking() == 0)
		return false;
	const auto key = probeTrackerPair(sweep);
	return key && m_data.calibrationDataCount(*key) == 1;
}

bool SweepCalibrator::calibrate(UltrasoundSweep& sweep, const ProbeTrackerPair& key)
{
	if (sweep.numTracking() == 0 || !sweep.tracking(-1))
		return false;
	return calibrateToTipOfProbe(sweep, key);
}

bool SweepCalibrator::calibrate(UltrasoundSweep* sweep)
{
	// Sweeps without tracking are refused before the key is sought, so they cause no error
	// message.
	if (!sweep || sweep->numTracking() == 0 || !sweep->tracking(-1))
		return false;
	const auto key = probeTrackerPair(*sweep);
	if (!key)
		return false;
	return calibrateToTipOfProbe(*sweep, *key);
}

// Both callers have checked that `tracking(-1)` is not null. The geometry is asked for only once a
// calibration is found, so its error is not logged for sweeps that have none.
bool SweepCalibrator::calibrateToTipOfProbe(UltrasoundSweep& sweep, const ProbeTrackerPair& key)
{
	auto tip = m_data.tipOfProbeCalibration(key);
	if (!tip)
		tip = wildcardTipOfProbeCalibration(sweep, key);
	if (!tip)
		return false;
	const auto t = frameTransformation(sweep);
	if (!t)
		return false;
	// Undoes the product formed when storing. If T is a shift by (0, -20, 0) and the tracking held
	// the identity, the database holds that shift, and multiplying by the inverse gives the
	// identity back.
	const Eigen::Matrix4d calibration = *tip * t->inverse();
	TrackingSequence* tracking = sweep.tracking(-1);
	// A calibration that already matches is not set again, and the call still succeeds.
	if (!SweepCalibrationData::approximatelyEqual(tracking->calibration(), calibration))
		tracking->setCalibration(calibration);
	return true;
}

std::optional<Eigen::Matrix4d> SweepCalibrator::wildcardTipOfProbeCalibration(const UltrasoundSweep& sweep, const ProbeTrackerPair& exactKey)
{
	const TrackingSequence* tracking = sweep.numTracking() > 0 ? sweep.tracking(-1) : nullptr;
	if (!tracking || tracking->trackerID().name().empty())
		return std::nullopt;
	// Only the tracker's name enters the key: for a tracker named T1 the text is "*-T1", which
	// splits into probe "*" and tracker T1.
	const std::string wildcard = "*-" + tracking->trackerID().name();
	auto tip = m_data.tipOfProbeCalibration(ProbeTrackerPair::fromString(wildcard));
	// `insert` reports true only the first time, so each wildcard is logged once per calibrator,
	// and copies inherit what was already reported. A wildcard that is not found is not recorded.
	if (tip && m_reportedWildcardKeys.insert(wildcard).second)
		Log::log(Log::Info, "",
			"Exact match " + exactKey.string() +
				" not found in the calibration database. Using the default calibration provided by the tracking stream, named " + wildcard);
	return tip;
}

Eigen::Matrix4d SweepCalibrator::convertImageCenterToTipOfProbe(Eigen::Matrix4d calibration, const FrameGeometry& geometry)
{
	return calibration * geometry.convertTo(CoordinateSystem::Image)->transformation();
}

Eigen::Matrix4d SweepCalibrator::convertTipOfProbeToImageCenter(Eigen::Matrix4d calibration, const FrameGeometry& geometry)
{
	return calibration * geometry.convertTo(CoordinateSystem::Image)->transformation().inverse();
}

Eigen::Matrix4d SweepCalibrator::convertImageCenterToTipOfProbe(Eigen::Matrix4d calibration, const FrameGeometry& geometry, double a, double b)
{
	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	// Moves along the image's y axis by half the difference: a = 2 and b = 6 give +2, and equal
	// values give the same result as the overload without them.
	shift(1, 3) = (b - a) / 2.0;
	return calibration * shift * geometry.convertTo(CoordinateSystem::Image)->transformation();
}

// Turns the exception of an unusable geometry into an empty result, so storing and calibrating can
// simply return false; the static conversions above let it through.
std::optional<Eigen::Matrix4d> SweepCalibrator::frameTransformation(const UltrasoundSweep& sweep)
{
	try
	{
		return sweep.frameGeometry(CoordinateSystem::Image)->transformation();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "",
			"The frame geometry of sweep \"" + sweep.name() + "\" cannot be put into millimetres, so the probe tip is unknown: " + e.what());
		return std::nullopt;
	}
}

}    // namespace Talvoren::US

/*
 * Puts calibrations onto the tracking of a set of sweeps, either one key's calibration for all of
 * them or each sweep's own. The constructor records every valid sweep with the matrix it had, and
 * `resetCalibrations` later writes those matrices back. `compute` picks one of the two `calibrate`
 * overloads by whether a custom key is set, and both leave the lookup to the shared calibrator.
 * The settings methods carry the custom key and the calibrator's own settings in and out.
 */
#include "us/calibration/ImportCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

namespace Talvoren::US {

namespace {

constexpr const char* importCalibrationAlgorithmCategory = "ImportCalibrationAlgorithm";

}    // namespace

ImportCalibrationAlgorithm::ImportCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps)
{
	for (UltrasoundSweep* sweep : sweeps)
	{
		if (!sweep)
			continue;
		// A sweep without tracking is still recorded, with no saved matrix: `calibrate` can then
		// name it in its error, and `resetCalibrations` passes over it.
		Record record{sweep, std::nullopt};
		if (const TrackingSequence* tracking = sweep->numTracking() > 0 ? sweep->tracking(-1) : nullptr)
			record.savedCalibration = tracking->calibration();
		m_records.push_back(record);
	}
	// Passes the calibrator's change signal on, so that listeners such as the import panel need to
	// know only the algorithm.
	m_calibrator.calibratorChanged.connect(this, [this](SweepCalibrator*) { calibrationDataChanged.emitSignal(); });
	setSettingDescription("calibrationFile", "calibration file (.ucal) whose calibrations are applied; without it, the Calibration blocks given here");
	setSettingDescription("forceEmptyProbe", "apply the default calibration (that of the empty key) to every sweep, whatever its probe");
	setSettingDescription("ProbeTracker/probe",
		"probe name of a key whose calibration every sweep takes instead of that of its own probe and tracker (with trackerID empty too: none)");
	setSettingDescription("ProbeTracker/trackerID", "tracker of that key; empty: the probe's calibration for any tracker");
	setSettingDescription("Calibration/mat",
		"without calibrationFile: one calibration, image to probe tip (4 x 4, row by row); one block each (empty: none)");
	setSettingDescription("Calibration/ProbeTracker/probe", "probe name the calibration of this block belongs to; empty: the default calibration");
	setSettingDescription("Calibration/ProbeTracker/trackerID", "tracker the calibration of this block belongs to; empty: any");
	// The warning is for a partly valid input: three pointers with one null give "Only 2 of the
	// 3". With no valid sweep the error below is logged instead.
	if (!m_records.empty() && m_records.size() < sweeps.size())
		Log::logf(Log::Warning, importCalibrationAlgorithmCategory, "Only {} of the {} given sweeps are valid. Ignoring invalid.", m_records.size(), sweeps.size());
	if (m_records.empty())
		Log::log(Log::Error, importCalibrationAlgorithmCategory, "No valid sweeps in algorithm input");
}

ImportCalibrationAlgorithm::~ImportCalibrationAlgorithm() = default;

bool ImportCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const std::vector<UltrasoundSweep*> sweeps = data.getAll<UltrasoundSweep>();
	// `getAll` picks out the sweeps, so a differing count means that something else is selected
	// too: two sweeps and one other item give 2 against 3 and are refused.
	if (sweeps.empty() || static_cast<int>(sweeps.size()) != data.size())
		return false;
	// Without an `algorithm` pointer this is only a check; otherwise the caller receives a newly
	// allocated object.
	if (algorithm)
		*algorithm = new ImportCalibrationAlgorithm(sweeps);
	return true;
}

void ImportCalibrationAlgorithm::compute()
{
	// Set first, so that a failing `calibrate` leaves status 1 without setting it again.
	setStatus(Error);
	if (m_records.empty())
	{
		Log::log(Log::Error, importCalibrationAlgorithmCategory, "No valid sweeps in algorithm input");
		setStatus(InvalidInput);
		return;
	}
	// Whether a key is set decides, not whether it has text: an empty custom key still sends every
	// sweep to the default calibration.
	const bool applied = m_customKey ? calibrate(*m_customKey) : calibrate();
	if (applied)
		setStatus(Success);
}

bool ImportCalibrationAlgorithm::calibrate(const ProbeTrackerPair& key)
{
	// The key is copied: it may be the custom key that success replaces.
	const ProbeTrackerPair applied = key;
	// Stops at the first sweep that fails. Those before it keep the new matrix until
	// `resetCalibrations` is called, and the custom key is not changed.
	for (const Record& record : m_records)
	{
		if (!m_calibrator.calibrate(*record.sweep, applied))
		{
			Log::log(Log::Error, "", "Could not apply calibration " + applied.string());
			return false;
		}
	}
	m_customKey = applied;
	return true;
}

// Uses each sweep's own key, so different sweeps may receive different matrices. It stops at the
// first failure like the overload above, but looks for the cause to log a useful message: no
// tracking, then no matching calibration, then anything else.
bool ImportCalibrationAlgorithm::calibrate()
{
	for (const Record& record : m_records)
	{
		if (!m_calibrator.calibrate(record.sweep))
		{
			// Most often nothing was given at all (a mistyped or empty key):
			// the line says where a calibration comes from.
			if (record.sweep->numTracking() == 0)
				Log::logf(Log::Error, "", "Could not apply calibration: \"{}\" has no tracking.", record.sweep->name());
			else if (!m_calibrator.hasCalibrationFor(*record.sweep))
				Log::logf(Log::Error, "",
					"Could not apply calibration: none is given for the probe of \"{}\"; give calibrationFile=FILE.ucal or a Calibration block "
					"holding one for its probe (or a default one).",
					record.sweep->name());
			else
				Log::log(Log::Error, "", "Could not apply calibration");
			return false;
		}
	}
	return true;
}

bool ImportCalibrationAlgorithm::hasMatchingCalibration()
{
	// One sweep without a calibration is enough for false. With no sweeps at all the loop finds no
	// objection and the result is true.
	for (const Record& record : m_records)
		if (!m_calibrator.hasCalibrationFor(*record.sweep))
			return false;
	return true;
}

bool ImportCalibrationAlgorithm::sweepProbeNamesConsistent() const
{
	// None or one sweep cannot disagree, so the answer is true even if that sweep has no key.
	if (m_records.size() < 2)
		return true;
	const auto first = SweepCalibrator::findProbeTrackerPair(*m_records.front().sweep);
	if (!first)
		return false;
	// Comparing with the first key is enough, since keys that all equal it equal each other. Keys
	// A, A, B end in false at the third sweep, and so does a sweep for which no key is found.
	for (size_t i = 1; i < m_records.size(); ++i)
	{
		const auto key = SweepCalibrator::findProbeTrackerPair(*m_records[i].sweep);
		if (!key || *key != *first)
			return false;
	}
	return true;
}

void ImportCalibrationAlgorithm::resetCalibrations()
{
	// Only the matrices go back; the loaded database and the custom key stay as they are. The
	// saved matrices are kept as well, so this can be called repeatedly.
	for (const Record& record : m_records)
	{
		TrackingSequence* tracking = record.sweep->numTracking() > 0 ? record.sweep->tracking(-1) : nullptr;
		if (record.savedCalibration && tracking)
			tracking->setCalibration(*record.savedCalibration);
	}
}

void ImportCalibrationAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	Algorithm::configure(p);
	// A block with both texts empty names no key: a printed configuration
	// holds it so, and the empty key, the default calibration, is what
	// forceEmptyProbe chooses.
	if (const Properties* keyBlock = p->subProperties("ProbeTracker"))
		if (ProbeTrackerPair key; keyBlock->hasParamValue("probe") || keyBlock->hasParamValue("trackerID") || keyBlock->hasParamValue("tracker"))
		{
			// Replaces the custom key only when the block has text in it. Otherwise a key set
			// earlier stays in force; `removeCustomProbeName` is what clears it.
			key.configure(keyBlock);
			m_customKey = key;
		}
	m_calibrator.configure(p);
}

void ImportCalibrationAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	// An empty key is left out here because `configure` skips a block without text and the choice
	// would be lost.
	if (m_customKey && !m_customKey->isEmpty())
		m_customKey->configuration(p->addSubProperties("ProbeTracker"));
	m_calibrator.configuration(p);
	// The empty key chosen as the custom one is the default calibration for
	// every sweep, which is what forceEmptyProbe says.
	if (m_customKey && m_customKey->isEmpty())
		p->setParam("forceEmptyProbe", true);
}

// Adds empty entries with their types for settings that are absent, and leaves values already
// present alone. The empty key texts are harmless when read back, since `configure` takes them as
// no key.
void ImportCalibrationAlgorithm::addSettingsBeyondConfiguration(Properties& p) const
{
	const auto addKey = [](Properties& block) {
		for (const char* key : {"probe", "trackerID"})
			if (!block.hasParam(key))
			{
				block.setParam(key, std::string());
				block.setParamType(key, PropertiesDetail::Text);
			}
	};
	if (!p.hasParam("calibrationFile"))
	{
		p.setParam("calibrationFile", std::string());
		p.setParamType("calibrationFile", PropertiesDetail::FilePath);
	}
	addKey(*p.subProperties("ProbeTracker", true));
	// The sample block is added only when there is no "Calibration" block, so calibrations already
	// given are not joined by an empty one.
	if (!p.subProperties("Calibration"))
	{
		Properties* block = p.addSubProperties("Calibration");
		block->setParam("mat", std::string());
		block->setParamType("mat", PropertiesDetail::Matrix);
		addKey(*block->addSubProperties("ProbeTracker"));
	}
}

}    // namespace Talvoren::US

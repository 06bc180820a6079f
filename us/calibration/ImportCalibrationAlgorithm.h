#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Path.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/calibration/SweepCalibrator.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Talvoren {
class DataList;
}

namespace Talvoren::US {

class SweepCalibrationData;
class UltrasoundSweep;

/// Applies calibrations of a calibration file to the selected sweeps: each
/// sweep receives the calibration of its own probe-tracker key (or of its
/// tracker's wildcard), or, when a custom key is set, that key's calibration.
///
/// The sweeps are changed in place (the calibration of their tracking in
/// use) and nothing is handed over. The calibrations the sweeps had at
/// construction are kept, so `resetCalibrations` undoes every run.
///
/// Settings: "calibrationFile", "forceEmptyProbe" (those of the calibrator)
/// and the custom key as the block "ProbeTracker".
class ImportCalibrationAlgorithm : public Algorithm, public SignalReceiver, public AcceptedSettings
{
public:
	/// Null pointers are dropped (logged).
	explicit ImportCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps);
	~ImportCalibrationAlgorithm() override;

	/// Every selected item is a sweep, and there is at least one.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sweeps with the calibration applied; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// Status 0 when every sweep was calibrated; 1 at the first sweep that
	/// could not be (those before it keep their new calibration); 2 without sweeps.
	void compute() override;
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The file, the custom key and the calibrations given in the settings
	/// themselves, which the configuration holds only once they were set.
	void addSettingsBeyondConfiguration(Properties& p) const override;

	/// Fired whenever the database changes or is replaced.
	SignalImpl<> calibrationDataChanged;

	SweepCalibrationData& calibrationData() { return m_calibrator.calibrationData(); }
	bool loadCalibrationData(const Filesystem::Path& path) { return m_calibrator.loadCalibrationData(path); }
	/// Whether the database holds the own key of every sweep.
	bool hasMatchingCalibration();
	/// Whether all sweeps carry one and the same key.
	bool sweepProbeNamesConsistent() const;
	void setCustomProbeName(const ProbeTrackerPair& key) { m_customKey = key; }
	void removeCustomProbeName() { m_customKey.reset(); }
	const std::optional<ProbeTrackerPair>& customProbeName() const { return m_customKey; }
	/// Puts back the calibrations the sweeps had at construction.
	void resetCalibrations();

	const SweepCalibrator& calibrator() const { return m_calibrator; }

private:
	struct Record
	{
		UltrasoundSweep* sweep;
		std::optional<Eigen::Matrix4d> savedCalibration;
	};

	bool calibrate(const ProbeTrackerPair& key);
	bool calibrate();

	std::vector<Record> m_records;
	SweepCalibrator m_calibrator;
	std::optional<ProbeTrackerPair> m_customKey;
};

}    // namespace Talvoren::US

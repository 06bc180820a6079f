#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Path.h"
#include "sdk/core/Signal.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/calibration/SweepCalibrationData.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Talvoren {
class TrackingSequence;
}

namespace Talvoren::US {

class FrameGeometry;
class UltrasoundSweep;

/// Joins the calibration database with sweeps: finds a sweep's key (the
/// probe name of its ultrasound metadata and the tracker id of its tracking
/// in use), looks the calibration up (falling back to the wildcard key
/// "*-" + tracker name), converts between the two conventions and writes the
/// result into the sweep's tracking; and stores a sweep's calibration.
///
/// Sweeps carry the calibration to the image centre; the database holds it
/// to the probe tip. With T the frame geometry's `transformation()` in image
/// coordinates: C_tip = C_image · T and C_image = C_tip · T⁻¹.
///
/// Settings: "forceEmptyProbe", and either "calibrationFile" (once a file was
/// loaded) or the database's own "Calibration" blocks.
class SweepCalibrator : public Configurable, public SignalReceiver
{
public:
	SweepCalibrator();
	/// Copies the database, the path, the flag and the reported wildcard keys;
	/// the copy has no listeners and forwards its own database's changes.
	SweepCalibrator(const SweepCalibrator& other);
	/// As the copy; the listeners of this calibrator are disconnected.
	SweepCalibrator& operator=(const SweepCalibrator& other);
	~SweepCalibrator() override;

	/// Fired whenever the database changes or is replaced.
	SignalImpl<SweepCalibrator*> calibratorChanged;

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	/// When set, every sweep is calibrated with the default calibration (the empty key).
	void setForceNoProbeNames(bool force) { m_forceEmptyProbe = force; }
	bool forcesNoProbeNames() const { return m_forceEmptyProbe; }
	/// The file last given to `loadCalibrationData`, also when it failed to load.
	std::optional<Filesystem::Path> calibrationDataPath() const { return m_path; }
	/// Forgets the file; the settings then carry the calibrations themselves.
	void clearCalibrationDataPath() { m_path.reset(); }

	SweepCalibrationData& calibrationData() { return m_data; }
	const SweepCalibrationData& calibrationData() const { return m_data; }
	/// Replaces the database by the file's (remembering the path, also on
	/// failure). A file that cannot be loaded leaves the database as it was.
	bool loadCalibrationData(const Filesystem::Path& path);
	void setCalibrationData(SweepCalibrationData data);

	/// The text forms of all keys, in key order.
	std::vector<std::string> knownProbes() const;
	/// The key a text names: a stored key that prints as the text (so that
	/// "L14-5-T1" reaches probe L14-5 with tracker T1), else
	/// `ProbeTrackerPair::fromString`.
	ProbeTrackerPair keyOf(const std::string& text) const;
	std::optional<Eigen::Matrix4d> tipOfProbeCalibration(const std::string& name) const;
	int calibrationDataCount(const std::string& name) const;
	void removeCalibrationData(const std::string& name);
	void renameCalibrationData(const std::string& oldName, const std::string& newName);
	/// Stores a tip-of-probe calibration under the key the name gives;
	/// returns whether the database took it.
	bool addTipOfProbeCalibration(const Eigen::Matrix4d& matrix, const std::string& name);
	/// Stores the sweep's current calibration (converted to the probe tip)
	/// under its key; returns whether the database took it.
	bool addTipOfProbeCalibration(const UltrasoundSweep* sweep);

	/// The sweep's key with this tracking: the empty key without a probe name.
	static ProbeTrackerPair findProbeTrackerPair(const UltrasoundSweep& sweep, const TrackingSequence& tracking);
	/// Nothing when the sweep has no tracking in use.
	static std::optional<ProbeTrackerPair> findProbeTrackerPair(const UltrasoundSweep& sweep);
	static std::string findProbeName(const UltrasoundSweep& sweep);
	static std::string findProbeName(const UltrasoundSweep& sweep, const TrackingSequence& tracking);
	/// The imaging depth in millimetres: the geometry's, else the first
	/// frame's metadata `endDepth`, else the frames' height.
	static double findDepth(const UltrasoundSweep* sweep);

	/// Whether the database holds the sweep's own key (wildcards not consulted).
	bool hasCalibrationFor(const UltrasoundSweep& sweep);
	/// Writes the calibration of the key (or the tracker's wildcard) into the
	/// sweep's tracking in use; false when there is none, the sweep has no
	/// tracking, or its geometry cannot be put into millimetres (logged).
	bool calibrate(UltrasoundSweep& sweep, const ProbeTrackerPair& key);
	/// The same with the sweep's own key.
	bool calibrate(UltrasoundSweep* sweep);

	/// C · T with T of the geometry in image coordinates. Throws
	/// std::runtime_error when a pixel geometry has no valid frame descriptor.
	static Eigen::Matrix4d convertImageCenterToTipOfProbe(Eigen::Matrix4d calibration, const FrameGeometry& geometry);
	/// C · T⁻¹; throws as above.
	static Eigen::Matrix4d convertTipOfProbeToImageCenter(Eigen::Matrix4d calibration, const FrameGeometry& geometry);
	/// C · S · T with S the translation by (0, (b − a)/2, 0); throws as above.
	static Eigen::Matrix4d convertImageCenterToTipOfProbe(Eigen::Matrix4d calibration, const FrameGeometry& geometry, double a, double b);
	/// T of the sweep's frame geometry in image coordinates, or nothing with
	/// a level-4 message naming the sweep when it cannot be formed (no frames,
	/// a pixel geometry without a valid frame descriptor).
	static std::optional<Eigen::Matrix4d> frameTransformation(const UltrasoundSweep& sweep);

private:
	/// The key used to calibrate a sweep: the empty key when forced.
	std::optional<ProbeTrackerPair> probeTrackerPair(const UltrasoundSweep& sweep) const;
	bool calibrateToTipOfProbe(UltrasoundSweep& sweep, const ProbeTrackerPair& key);
	std::optional<Eigen::Matrix4d> wildcardTipOfProbeCalibration(const UltrasoundSweep& sweep, const ProbeTrackerPair& exactKey);
	/// (Re)connects the database's change signal to `calibratorChanged`.
	void forwardDataChanges();

	SweepCalibrationData m_data;
	std::optional<Filesystem::Path> m_path;
	bool m_forceEmptyProbe = false;
	std::unordered_set<std::string> m_reportedWildcardKeys;
	std::shared_ptr<SignalConnection> m_forwarding;
};

}    // namespace Talvoren::US

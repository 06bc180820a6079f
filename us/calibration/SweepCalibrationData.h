#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "us/calibration/ProbeTrackerPair.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren::US {

/// The probe calibrations a user keeps, one per probe-tracker key, each in
/// the tip-of-probe convention: the rigid 4x4 matrix that maps coordinates
/// with their origin at the probe tip (the frame geometry's offset, in
/// millimetres, axes along the top-down orientation) into the sensor's.
///
/// Every matrix that enters through `addTipOfProbeCalibration` or
/// `configure` has passed `isValidCalibration`. The settings tree is at the
/// same time the content of a calibration file: one "Calibration" block per
/// entry, in key order, with the matrix "mat" and the key in "ProbeTracker".
///
/// `dataChanged` fires after every operation that may have changed the
/// entries, also when it changed nothing (appending an empty database,
/// removing an absent key, reading a tree without calibrations).
class SweepCalibrationData : public Configurable
{
public:
	/// Why a matrix is not a calibration.
	enum class Fault
	{
		None,
		NotATransformation,    ///< a non-finite entry, a translation beyond a kilometre, or a bottom row other than (0, 0, 0, 1)
		NotRigid               ///< the 3x3 block is not orthonormal (a reflection passes)
	};

	SweepCalibrationData();
	/// Copies carry the entries; the signal starts without connections.
	SweepCalibrationData(const SweepCalibrationData& other);
	SweepCalibrationData(SweepCalibrationData&& other) noexcept;
	/// Replaces the entries; connections to this database's signal stay.
	SweepCalibrationData& operator=(const SweepCalibrationData& other);
	SweepCalibrationData& operator=(SweepCalibrationData&& other) noexcept;
	~SweepCalibrationData() override;

	SignalImpl<> dataChanged;

	/// Stores the matrix under the key (replacing an earlier one) when it is a
	/// calibration; a refused matrix is logged (level 4) and changes nothing.
	/// Returns whether the matrix was stored; signals only then.
	bool addTipOfProbeCalibration(Eigen::Matrix4d matrix, const ProbeTrackerPair& key);
	/// Copies in the other's entries under keys not yet present; present
	/// entries win. Signals once.
	void append(const SweepCalibrationData& other);
	/// Moves the old key's matrix to the new key, replacing an entry held
	/// there; an absent old key changes nothing. Signals always.
	void renameCalibrationData(const ProbeTrackerPair& oldKey, const ProbeTrackerPair& newKey);
	/// Signals always.
	void removeCalibrationData(const ProbeTrackerPair& key);

	/// All keys, in key order.
	std::vector<ProbeTrackerPair> knownProbeTrackerPairs() const;
	/// 1 when the key is present, else 0.
	int calibrationDataCount(const ProbeTrackerPair& key) const;
	std::optional<Eigen::Matrix4d> tipOfProbeCalibration(const ProbeTrackerPair& key) const;
	int size() const { return static_cast<int>(m_entries.size()); }
	bool isEmpty() const { return m_entries.empty(); }

	/// Adds the "Calibration" blocks of the tree (any block whose name begins
	/// with "Calibration"; an older "tracker" key is read too). A block
	/// without a readable "mat" or with a refused matrix is skipped, named
	/// with its reason (level 3) and remembered in `unreadBlocks`; blocks
	/// without "ProbeTracker" are reported once as legacy. Signals once.
	void configure(const Properties* p) override;
	/// One "Calibration" block per entry, in key order.
	void configuration(Properties* p) const override;

	/// What `configure` (or a file's reader, `noteUnreadBlock`) found and
	/// could not keep, one line each: the block and why. Writing this
	/// database would lose them; they are no entries and play no part in
	/// equality. Copies carry them, `append` does not.
	const std::vector<std::string>& unreadBlocks() const { return m_unread; }
	/// Logs (level 3) and remembers content that could not be read.
	void noteUnreadBlock(std::string description);

	/// Same keys in the same order and matrices equal to a relative 1e-12.
	bool operator==(const SweepCalibrationData& other) const;
	bool operator!=(const SweepCalibrationData& other) const { return !(*this == other); }

	/// Whether a matrix may be stored: finite, bottom row (0, 0, 0, 1) and an
	/// orthonormal 3x3 block, each to a relative 1e-12.
	static Fault check(const Eigen::Matrix4d& matrix);
	/// Two matrices agree to a relative 1e-12 (squared Frobenius norms).
	static bool approximatelyEqual(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b);

private:
	bool checkAndAddMatrix(const Eigen::Matrix4d& matrix, const ProbeTrackerPair& key);

	std::map<ProbeTrackerPair, Eigen::Matrix4d> m_entries;
	std::vector<std::string> m_unread;
};

}    // namespace Talvoren::US

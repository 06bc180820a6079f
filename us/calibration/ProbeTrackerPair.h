#pragma once

#include "sdk/core/Configurable.h"

#include <string>

class QVariant;

namespace Talvoren {
class TrackerID;
}

namespace Talvoren::US {

/// The key of a probe calibration: the probe's name (from the sweep's
/// ultrasound metadata) and the id of the tracker whose sensor sits on the
/// probe. One probe may be used with several trackers and one tracker with
/// several probes, so both together name a calibration.
///
/// The empty key (both texts empty) stands for the default calibration. The
/// probe "*" with a tracker's name in place of its id is the wildcard key of
/// that tracker.
///
/// Settings: "probe" and "trackerID" (an older "tracker" is still read).
class ProbeTrackerPair : public Configurable
{
public:
	ProbeTrackerPair() = default;
	/// The tracker text is normalised as the platform's tracker id does it.
	ProbeTrackerPair(std::string probe, const std::string& tracker);
	ProbeTrackerPair(std::string probe, const TrackerID& tracker);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	/// The empty text when `probe` is empty; `probe` + "-" + `trackerID`, or
	/// `probe` alone when there is no tracker id.
	std::string string() const;
	/// Splits at the first "-": the probe before it, the tracker id after it
	/// (which may hold further "-"). The inverse of `string` for keys whose
	/// probe is not empty and holds no "-".
	static ProbeTrackerPair fromString(const std::string& text);

	bool isEmpty() const { return probe.empty() && trackerID.empty(); }

	bool operator==(const ProbeTrackerPair& other) const { return probe == other.probe && trackerID == other.trackerID; }
	bool operator!=(const ProbeTrackerPair& other) const { return !(*this == other); }
	/// The probe decides first, then the tracker id, each compared byte for
	/// byte as unsigned values. Comparing the two texts joined would make
	/// (ab, c) and (a, bc) one key, and one calibration would silently
	/// replace the other.
	bool operator<(const ProbeTrackerPair& other) const;

	/// The Qt meta type of keys (registered on first use), for panels that
	/// keep keys in item data (with ProbeTrackerPairMetaType.h).
	static int metaTypeId();
	/// The key a variant holds, its Qt conversion to a key, or the empty key.
	static ProbeTrackerPair fromVariant(const QVariant& variant);

	std::string probe;
	std::string trackerID;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"

#include <string>
#include <vector>

namespace Talvoren {

/// Where each frame of an image set lies in a physiological cycle (the heart
/// beat, breathing): one phase per frame, a fraction of the cycle in [0, 1).
///
/// A sequence of volumes covering one cycle is taken to sample it evenly,
/// volume k at phase k / n; `referenceIndex` picks the volume nearest to a
/// frame's phase, so that a gated recording and a 4D volume can be shown and
/// cut phase by phase.
class GatingMetadata : public DataComponent<GatingMetadata>
{
public:
	GatingMetadata();
	explicit GatingMetadata(std::vector<double> phases);
	GatingMetadata(const GatingMetadata& other);
	GatingMetadata& operator=(const GatingMetadata& other);

	std::string id() const override { return "GatingMetadata"; }

	/// Whether the component holds a phase for each of `frames` frames.
	bool hasPhase(int frames) const;
	/// The phase of frame i, wrapped into [0, 1); 0 out of range.
	double phase(int i) const;
	const std::vector<double>& phases() const { return m_phases.value(); }
	void setPhases(std::vector<double> phases) { m_phases = std::move(phases); }

	/// The volume (of `volumes` covering one cycle) nearest to frame i's
	/// phase; -1 when the frame has no phase or there are no volumes.
	int referenceIndex(int i, int volumes) const;

	/// A shift of every phase found by a registration against gated data
	/// (a fraction of the cycle; 0 unless set). `phase` does not add it.
	double offset() const { return m_offset; }
	void setOffset(double offset) { m_offset = offset; }

	bool operator==(const GatingMetadata& other) const { return phases() == other.phases() && offset() == other.offset(); }

private:
	Parameter<std::vector<double>> m_phases{"phases", {}, this};
	Parameter<double> m_offset{"offset", 0.0, this};
};

}    // namespace Talvoren

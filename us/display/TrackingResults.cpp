/*
 * Stores snapshots of a tracking sequence and writes a chosen one back to the given sequences and
 * sets.
 */
#include "us/display/TrackingResults.h"

#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <algorithm>

namespace Talvoren::US {

void TrackingResults::add(const TrackingSequence& tracking)
{
	m_results.push_back({tracking.calibration(), tracking.registration(), tracking.temporalOffset()});
}

bool TrackingResults::recall(int n, const std::vector<TrackingSequence*>& sequences, const std::vector<TrackedSharedImageSet*>& sets) const
{
	if (m_results.empty())
		return false;
	const int k = std::min(size(), n);
	// With three results, n = 0 or 1 gives index 0, n = 2 gives index 1, and n = 7 is cut to 3 and
	// gives index 2; a negative n gives the first.
	const Result& r = m_results[static_cast<size_t>(k < 2 ? 0 : k - 1)];
	for (TrackingSequence* t : sequences)
	{
		t->setCalibration(r.calibration);
		t->setTemporalOffset(r.temporalOffset);
	}
	for (TrackedSharedImageSet* set : sets)
		set->setRegistration(r.registration);
	return true;
}

}    // namespace Talvoren::US

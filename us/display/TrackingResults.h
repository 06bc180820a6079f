#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren {
class TrackedSharedImageSet;
class TrackingSequence;
}    // namespace Talvoren

namespace Talvoren::US {

/// Tracking states stored by the sweep property panels so that a user can
/// go back to an earlier calibration: calibration, registration and
/// temporal offset of a tracking sequence, in the order stored. Kept only
/// as long as the panel.
class TrackingResults
{
public:
	struct Result
	{
		Eigen::Matrix4d calibration;
		Eigen::Matrix4d registration;
		double temporalOffset;
	};

	void add(const TrackingSequence& tracking);
	void clear() { m_results.clear(); }
	int size() const { return static_cast<int>(m_results.size()); }
	const std::vector<Result>& results() const { return m_results; }

	/// Recalls result n, counted from 1 (0 and 1 both the first, beyond the
	/// end the last): the sequences get its calibration and temporal offset,
	/// the sets its registration. False, changing nothing, without results.
	bool recall(int n, const std::vector<TrackingSequence*>& sequences, const std::vector<TrackedSharedImageSet*>& sets) const;

private:
	std::vector<Result> m_results;
};

}    // namespace Talvoren::US

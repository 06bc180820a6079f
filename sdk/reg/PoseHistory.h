#pragma once

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace Talvoren {

class Data;

/// The poses a registration has put its moving data in, oldest first, so
/// that a user can go back to an earlier one. The pose read is the data's
/// `matrixToWorld()` unless a reader is given (a sweep's registration
/// matrix, for instance).
class PoseHistory
{
public:
	using PoseReader = std::function<Eigen::Matrix4d()>;

	PoseHistory() = default;
	/// Follows `data` (not owned; may be null: nothing to record).
	explicit PoseHistory(Data* data);
	explicit PoseHistory(PoseReader reader);

	/// Follows other data from now on; the recorded poses stay.
	void setData(Data* data);
	void setReader(PoseReader reader);

	/// The followed data's pose now (identity without data).
	Eigen::Matrix4d currentPose() const;
	/// Whether the current pose differs from the last recorded one, or
	/// nothing has been recorded yet.
	bool poseHasChanged() const;
	/// Records the current pose (also when it equals the last one: the
	/// caller records a step, for instance a registration that moved nothing).
	void addCurrentPose();

	const std::vector<Eigen::Matrix4d>& poses() const { return m_poses; }
	int size() const { return static_cast<int>(m_poses.size()); }
	void clear() { m_poses.clear(); }

private:
	PoseReader m_reader;
	std::vector<Eigen::Matrix4d> m_poses;
};

}    // namespace Talvoren

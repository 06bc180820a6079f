#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren {

class Data;

/// Ties the poses of several data: when one member moves, every other member
/// takes the same change in world coordinates (new = change · old), so that
/// a pose found on a reduced copy moves the full-resolution data too. An
/// image set is moved rigidly as a whole (a tracked set through its
/// registration); the change is measured on its first frame.
///
/// Members are not owned; a member that is deleted leaves the link. Changes
/// made while the link applies a change are not passed on again.
class LinkPose : public SignalReceiver
{
public:
	LinkPose() = default;
	explicit LinkPose(const std::vector<Data*>& members);
	~LinkPose() override;
	LinkPose(const LinkPose&) = delete;
	LinkPose& operator=(const LinkPose&) = delete;

	/// Adds a member (null and members already linked are ignored).
	void add(Data* data);
	/// Removes a member; false when it was none.
	bool remove(Data* data);
	bool contains(const Data* data) const;
	const std::vector<Data*>& members() const { return m_members; }
	int size() const { return static_cast<int>(m_members.size()); }

private:
	void onMoved(Data* data);
	static Eigen::Matrix4d poseOf(const Data& data);

	std::vector<Data*> m_members;
	std::vector<Eigen::Matrix4d> m_poses;    // the last pose seen of each member
	bool m_applying = false;
};

}    // namespace Talvoren

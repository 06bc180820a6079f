/*
 * Keeps a group of data rigid relative to each other. add hooks a member's matrixChanged and
 * deleted signals and stores its pose; a move then reaches onMoved, which measures the change
 * against that stored pose and applies it to the others. m_members and m_poses run in parallel, so
 * they must grow and shrink together for one index to fit both.
 */
#include "sdk/lib/LinkPose.h"

#include "sdk/lib/Data.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>

namespace Talvoren {

LinkPose::LinkPose(const std::vector<Data*>& members)
{
	for (Data* d : members)
		add(d);
}

LinkPose::~LinkPose()
{
	disconnectAll();
}

Eigen::Matrix4d LinkPose::poseOf(const Data& data)
{
	// A set's focus may change without a move; its first frame stands still.
	if (const auto* set = dynamic_cast<const SharedImageSet*>(&data); set && !set->empty())
		return set->matrix(0);
	return data.matrixToWorld();
}

void LinkPose::add(Data* data)
{
	if (!data || contains(data))
		return;
	m_members.push_back(data);
	m_poses.push_back(poseOf(*data));
	data->matrixChanged.connect(this, [this](Data* moved) { onMoved(moved); });
	data->deleted.connect(this, [this](Data* gone) { remove(gone); });
}

bool LinkPose::remove(Data* data)
{
	const auto it = std::find(m_members.begin(), m_members.end(), data);
	if (it == m_members.end())
		return false;
	const auto index = it - m_members.begin();
	m_members.erase(it);
	m_poses.erase(m_poses.begin() + index);
	data->matrixChanged.disconnect(this);
	data->deleted.disconnect(this);
	return true;
}

bool LinkPose::contains(const Data* data) const
{
	return std::find(m_members.begin(), m_members.end(), data) != m_members.end();
}

void LinkPose::onMoved(Data* data)
{
	if (m_applying)
		return;
	const auto it = std::find(m_members.begin(), m_members.end(), data);
	if (it == m_members.end())
		return;
	const size_t index = static_cast<size_t>(it - m_members.begin());
	const Eigen::Matrix4d now = poseOf(*data);
	// Solves now = change · old for change. Moving from x = 2 to x = 5 gives a shift of +3, so a
	// member at x = 10 goes to 13.
	const Eigen::Matrix4d change = now * m_poses[index].inverse();
	m_poses[index] = now;
	m_applying = true;
	for (size_t k = 0; k < m_members.size(); ++k)
	{
		if (k == index)
			continue;
		Data* other = m_members[k];
		other->setMatrixToWorld(change * other->matrixToWorld());
		// Stored here because m_applying makes onMoved ignore moves made by this loop; a stale
		// pose would distort the change measured at this member's next move.
		m_poses[k] = poseOf(*other);
	}
	m_applying = false;
}

}    // namespace Talvoren

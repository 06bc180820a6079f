/*
 * Keeps a list of poses read through a callable, which is asked anew whenever the current pose is
 * needed.
 */
#include "sdk/reg/PoseHistory.h"

#include "sdk/lib/Data.h"

#include <utility>

namespace Talvoren {

PoseHistory::PoseHistory(Data* data)
{
	setData(data);
}

PoseHistory::PoseHistory(PoseReader reader) : m_reader(std::move(reader)) {}

void PoseHistory::setData(Data* data)
{
	if (!data)
	{
		m_reader = {};
		return;
	}
	// Holds the bare pointer, so the data must outlive its use here.
	m_reader = [data] { return data->matrixToWorld(); };
}

void PoseHistory::setReader(PoseReader reader)
{
	m_reader = std::move(reader);
}

Eigen::Matrix4d PoseHistory::currentPose() const
{
	return m_reader ? m_reader() : Eigen::Matrix4d::Identity();
}

bool PoseHistory::poseHasChanged() const
{
	// Compared exactly, without a tolerance; the empty test must precede `back()`.
	return m_poses.empty() || !(m_poses.back().array() == currentPose().array()).all();
}

void PoseHistory::addCurrentPose()
{
	m_poses.push_back(currentPose());
}

}    // namespace Talvoren

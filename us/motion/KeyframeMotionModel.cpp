/*
 * Keeps poses in a map sorted by frame number and walks it once to fill the sweep, interpolating
 * between neighbours. The six parameters are a pending offset on the key frame in focus. They take
 * effect in defineMotion through effectiveMatrix, and applyFocus merges them into the stored
 * matrix. The walk relies on the map's order and on addKeyframe keeping frames outside the sweep
 * out.
 */
#include "us/motion/KeyframeMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"

namespace Talvoren::US {

KeyframeMotionModel::KeyframeMotionModel(int frames)
	: MotionTrajectoryModel(frames)
{
	m_parameters.assign(6, 0.0);
}

bool KeyframeMotionModel::addKeyframe(int frame, const Eigen::Matrix4d& matrix)
{
	if (frame < 0 || frame >= m_frames)
	{
		Log::logf(Log::Warning, "KeyframeMotionModel", "Key frame {} lies outside the {} frames; skipping it.", frame, m_frames);
		return false;
	}
	m_keyframes[frame] = matrix;
	return true;
}

std::vector<int> KeyframeMotionModel::keyframes() const
{
	std::vector<int> frames;
	for (const auto& entry : m_keyframes)
		frames.push_back(entry.first);
	return frames;
}

Eigen::Matrix4d KeyframeMotionModel::keyframeMatrix(int frame) const
{
	auto it = m_keyframes.find(frame);
	return it == m_keyframes.end() ? Eigen::Matrix4d::Identity() : it->second;
}

void KeyframeMotionModel::setFocus(int frame)
{
	m_focus = frame;
	// Zeroed so that an offset meant for the previous key frame does not move the new one.
	std::fill(m_parameters.begin(), m_parameters.end(), 0.0);
}

void KeyframeMotionModel::applyFocus()
{
	auto it = m_keyframes.find(m_focus);
	// The size is tested because the inherited setParameters stores a list of any length.
	if (m_parameters.size() != 6 || it == m_keyframes.end())
		return;
	// The same product as in effectiveMatrix, so making the offset permanent leaves the resulting
	// motion unchanged.
	it->second = it->second * Pose::eulerToMat(m_parameters);
	std::fill(m_parameters.begin(), m_parameters.end(), 0.0);
}

void KeyframeMotionModel::configure(const Properties* properties)
{
	if (!properties)
		return;
	Configurable::configure(properties);
	// Blocks are merged into the key frames already present: a block for the same frame replaces
	// its matrix, and the others stay.
	for (const Properties* block : properties->subPropertiesList("Keyframe"))
	{
		int frame = 0;
		if (!block->param("frame", frame))
			continue;
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		block->param("matrix", matrix);
		addKeyframe(frame, matrix);
	}
}

void KeyframeMotionModel::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Configurable::configuration(properties);
	for (const auto& [frame, matrix] : m_keyframes)
	{
		Properties* block = properties->addSubProperties("Keyframe");
		block->setParam("frame", frame);
		block->setParam("matrix", matrix);
	}
}

Eigen::Matrix4d KeyframeMotionModel::effectiveMatrix(int frame, const Eigen::Matrix4d& matrix) const
{
	if (frame == m_focus && m_parameters.size() == 6)
		return matrix * Pose::eulerToMat(m_parameters);
	return matrix;
}

std::vector<Eigen::Matrix4d> KeyframeMotionModel::defineMotion() const
{
	std::vector<Eigen::Matrix4d> poses(static_cast<size_t>(m_frames), Eigen::Matrix4d::Identity());
	if (m_keyframes.empty())
		return poses;
	auto next = m_keyframes.begin();
	// With key frames A at 2 and B at 5 in 7 frames, current and upcoming both start as A, so
	// frames 0 and 1 take A. At frame 2 the segment becomes 2 to 5, and frames 3 and 4 get t = 1/3
	// and 2/3. At frame 5 the map ends and both are B, which frame 6 takes too.
	int p = 0, q = next->first;
	Eigen::Matrix4d current = effectiveMatrix(next->first, next->second), upcoming = current;
	for (int i = 0; i < m_frames; ++i)
	{
		// The last frame is left out because q falls back to it after the last key frame, and
		// advancing next past the end would be undefined. A key frame placed there is still
		// reached, through t = 1.
		if (i == q && i != m_frames - 1)
		{
			p = i;
			current = upcoming;
			++next;
			if (next != m_keyframes.end())
			{
				q = next->first;
				upcoming = effectiveMatrix(next->first, next->second);
			}
			else
				q = m_frames - 1;
		}
		if (current == upcoming || q == p)
		{
			poses[static_cast<size_t>(i)] = current;
			continue;
		}
		const double t = static_cast<double>(i - p) / static_cast<double>(q - p);
		// At the ends of a segment the key frame's matrix is copied exactly, without passing
		// through the interpolation.
		if (t == 0.0)
			poses[static_cast<size_t>(i)] = current;
		else if (t == 1.0)
			poses[static_cast<size_t>(i)] = upcoming;
		else
			poses[static_cast<size_t>(i)] = Pose::interpolate(Pose::LocalToWorld, current, upcoming, t, -1.0);
	}
	return poses;
}

Eigen::Matrix4d KeyframeMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>&)
{
	Log::log(Log::Warning, "", "KeyframeMotionModel::fitMatrices() is not implemented");
	return Eigen::Matrix4d::Identity();
}

}    // namespace Talvoren::US

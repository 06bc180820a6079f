#pragma once

#include "us/motion/MotionTrajectoryModel.h"

#include <map>

namespace Talvoren::US {

/// Poses given at key frames and interpolated between them; frames before
/// the first key frame take its pose, frames after the last the last one's.
/// The six parameters offset the key frame in focus, so that an optimiser
/// moves one key frame at a time.
class KeyframeMotionModel : public MotionTrajectoryModel
{
public:
	explicit KeyframeMotionModel(int frames);

	std::string name() const override { return "KeyframeMotion"; }

	/// Inserts or replaces a key frame; a frame outside the sweep is skipped
	/// with a warning (false).
	bool addKeyframe(int frame, const Eigen::Matrix4d& matrix);
	void removeKeyframe(int frame) { m_keyframes.erase(frame); }
	bool isKeyframe(int frame) const { return m_keyframes.count(frame) > 0; }
	std::vector<int> keyframes() const;
	/// The key frame's matrix, or the identity.
	Eigen::Matrix4d keyframeMatrix(int frame) const;

	int focus() const { return m_focus; }
	/// Stores the focus as given and sets the parameters to zero.
	void setFocus(int frame);
	/// Moves the focus key frame by the parameters for good and zeroes them.
	void applyFocus();

	/// Reads the "Keyframe" sub-blocks; the base keys are not used.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	/// Not implemented: logs and returns the identity.
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

private:
	Eigen::Matrix4d effectiveMatrix(int frame, const Eigen::Matrix4d& matrix) const;

	std::map<int, Eigen::Matrix4d> m_keyframes;
	int m_focus = -1;
};

}    // namespace Talvoren::US

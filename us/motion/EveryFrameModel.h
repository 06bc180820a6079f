#pragma once

#include "us/motion/MotionTrajectoryModel.h"

#include <utility>

namespace Talvoren::US {

/// Six pose values for every frame, those of one focus frame exposed at a
/// time, so that a user or an optimiser corrects a sweep frame by frame.
///
/// Coordinate modes: 0 the values are frame i's pose itself; 1 a correction
/// in the coordinates of frame i's fitted pose; 2 a correction in a frame
/// that follows the sweep's path near frame i (z along the path, y the mean
/// depth axis of the frames around it). Modes 1 and 2 need a fit first.
class EveryFrameModel : public MotionTrajectoryModel
{
public:
	enum CoordinateMode : int
	{
		World = 0,
		Local = 1,
		Trajectory = 2
	};

	/// The focus is stored as given; `parameters` and `setParameters` touch
	/// nothing while it lies outside the frames.
	EveryFrameModel(int frames, int focus);

	std::string name() const override { return "EveryFrame"; }

	int focus() const { return m_focus; }
	/// Clamped into the frames.
	void setFocus(int focus);
	CoordinateMode coordinateMode() const { return m_mode; }
	void setCoordinateMode(CoordinateMode mode) { m_mode = mode; }
	int averageInterval() const { return m_averageInterval; }
	void setAverageInterval(int k) { m_averageInterval = k; }

	/// Frame i's six values as a pose; the identity outside the frames.
	Eigen::Matrix4d matrix(int i) const;
	/// Sets frame i's six values from a pose; nothing outside the frames.
	void setMatrix(const Eigen::Matrix4d& m, int i);

	/// Always 6: the focus frame's values.
	int numberOfParameters() const override { return 6; }
	std::vector<double> parameters() const override;
	/// Writes from the focus frame's first value on, into the following
	/// frames for more than six values, never past the last frame.
	void setParameters(const std::vector<double>& parameters) override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

	/// The window [lo, hi] of frames that mode 2 averages over for frame i of
	/// `frames`, with half-width k.
	static std::pair<int, int> trajectoryWindow(int i, int frames, int k);

protected:
	bool acceptsParameterCount(size_t count) const override { return count == 6 * static_cast<size_t>(m_frames); }
	std::string parameterLayout() const override { return "6 per frame"; }

private:
	bool focusInside() const { return m_focus >= 0 && m_focus < m_frames; }
	/// The local frame of mode 2 for frame i.
	static Eigen::Matrix4d trajectoryFrame(const std::vector<Eigen::Matrix4d>& m, int i, int k);

	int m_focus;
	std::vector<Eigen::Matrix4d> m_localFrames;
	std::vector<Eigen::Matrix4d> m_fittedPoses;
	CoordinateMode m_mode = World;
	int m_averageInterval = 1;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/lib/Selection.h"
#include "us/motion/MotionTrajectoryModel.h"

namespace Talvoren::US {

/// A long sweep corrected piece by piece: control points are frames with a
/// pose each, and the frames between them follow the platform's spline
/// `MotionModel` through all control points.
///
/// A fit puts the first two control points at the ends of the selected
/// frames; `addPiece` then adds one control point at a time before the first
/// or after the last, and the parameters exposed are those of the newest
/// piece (its two control points, twelve values), or of all control points
/// on request. Control point c holds entries 6c to 6c + 5.
class PiecewiseMotionModel : public MotionTrajectoryModel
{
public:
	struct ControlPoint
	{
		int frame;
		Eigen::Matrix4d pose;
	};

	explicit PiecewiseMotionModel(int frames);

	std::string name() const override { return "PiecewiseMotion"; }

	const Selection& selection() const { return m_selection; }
	void setSelection(Selection selection) { m_selection = std::move(selection); }
	bool exposeAllParameters() const { return m_exposeAll; }
	void setExposeAllParameters(bool all) { m_exposeAll = all; }
	const std::vector<ControlPoint>& controlPoints() const { return m_controlPoints; }
	/// Index of the first control point of the current piece.
	int currentPiece() const { return m_currentPiece; }

	int numberOfParameters() const override;
	std::vector<double> parameters() const override;
	void setParameters(const std::vector<double>& parameters) override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

	/// Adds a control point `step` frames before the first (step < 0) or
	/// after the last (step > 0), within the selected frames of `sel`.
	/// Returns false when there is nothing to add on that side, for step 0,
	/// or when the new point would not extend the outer control point.
	bool addPiece(const Selection& sel, int step);

protected:
	bool acceptsParameterCount(size_t count) const override;
	std::string parameterLayout() const override { return "6 per control point"; }

private:
	/// Resizes the parameters to six per control point, each set from its pose.
	void parametersFromControlPoints();

	Selection m_selection;
	bool m_exposeAll = false;
	std::vector<ControlPoint> m_controlPoints;
	int m_currentPiece = 0;
	std::vector<Eigen::Matrix4d> m_relativeMatrices;
};

}    // namespace Talvoren::US

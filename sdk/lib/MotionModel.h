#pragma once

#include <Eigen/Dense>

#include <vector>

namespace Talvoren {

/// A smooth rigid motion over a sequence of frames, given by a few control
/// points.
///
/// Each control point sits at a position in [0, 1] along the sequence (frame
/// f of n lies at f / (n − 1)) and holds six values, a pose in the form of
/// `Pose::eulerToMat` (translation in millimetres, Euler angles in degrees).
/// Between the points each value follows a natural cubic spline through the
/// points' values (a line for two points, a constant for one); before the
/// first and after the last point it keeps the end point's value. A frame's
/// matrix is the rigid pose of its six interpolated values: zeros everywhere
/// give identities, and a frame at a control point's position gets that
/// point's pose.
///
/// Border points: the first and the last control point may be pinned at the
/// identity (the default); a pinned point keeps six zeros and takes no
/// parameters. `applyParameters` fills the free points in order, and
/// `parameters` lists all points, the pinned ones as zeros, so that entry
/// 6c + k always belongs to control point c.
///
/// `fit` finds the free points' values by linear least squares over the
/// frames' six values (the spline is linear in them); with `optimize` it also
/// moves the inner positions, kept in order, to lower the residual.
class MotionModel
{
public:
	explicit MotionModel(int frames);

	int numberOfFrames() const { return m_frames; }

	/// n points, evenly spaced over [0, 1], all values zero. A negative n counts as 0.
	void setNumberOfControlPoints(int n);
	int numberOfControlPoints() const { return static_cast<int>(m_positions.size()); }
	/// Replaces the points by new ones at these positions, all values zero.
	/// Refused (level-3 warning, nothing changes) unless the positions lie in
	/// [0, 1] and increase strictly.
	bool setControlPoints(const std::vector<double>& positions);
	const std::vector<double>& controlPoints() const { return m_positions; }

	/// Whether the first and the last control point take parameters (true)
	/// or are pinned at the identity (false, the default).
	void setUseBorderPoints(bool first, bool last);
	bool useFirstBorderPoint() const { return m_useFirst; }
	bool useLastBorderPoint() const { return m_useLast; }

	/// Number of parameters the free points take (six each).
	int numberOfFreeParameters() const;
	/// Fills the free points' values in order from `count` values; values
	/// beyond the free points are ignored and missing ones count as zero.
	void applyParameters(int count, const double* first);
	/// Six values per control point, pinned points as zeros.
	std::vector<double> parameters() const;

	/// Fits the free points to one matrix per frame (extra matrices are
	/// ignored, missing frames left out of the fit). Returns false, changing
	/// nothing, when there are no matrices, no frames or no free points.
	bool fit(const std::vector<Eigen::Matrix4d>& matrices, bool optimize);
	/// Root mean square over the fitted frames of the six-value difference
	/// after the last fit (mm and degrees together); 0 before a fit.
	double residual() const { return m_residual; }

	/// One rigid matrix per frame.
	std::vector<Eigen::Matrix4d> matrices() const;
	/// Frame f's matrix; the identity outside the frames.
	Eigen::Matrix4d matrix(int frame) const;

private:
	/// Spline weights: row f gives frame f's values as a combination of the points' values.
	Eigen::MatrixXd weights(int frames) const;
	std::vector<bool> freePoints() const;
	/// Least-squares values of the free points for these positions; returns the residual.
	double solve(const std::vector<double>& positions, const Eigen::MatrixXd& targets, Eigen::MatrixXd* values) const;

	int m_frames;
	std::vector<double> m_positions;
	Eigen::MatrixXd m_values;    // one row of six values per control point
	bool m_useFirst = false;
	bool m_useLast = false;
	double m_residual = 0.0;
};

}    // namespace Talvoren

#pragma once

#include "us/motion/MotionTrajectoryModel.h"

namespace Talvoren::US {

/// A steady rigid drift between the first and the last frame, growing
/// evenly from frame to frame: the commonest error of a freehand sweep.
///
/// Parameters: type 0 (shift along the frame normal z in mm, rotation about
/// the frame's x axis in degrees) or type 1 (translation x, y, z in mm and
/// Euler angles x, y, z in degrees). Distributed symmetrically, the middle of
/// the motion lies at the middle of the sweep instead of at its first frame.
class SimpleMotionModel : public MotionTrajectoryModel
{
public:
	enum SimpleMotionType : int
	{
		ShiftRotation = 0,
		Rigid = 1
	};

	explicit SimpleMotionModel(int frames);

	std::string name() const override { return "SimpleMotion"; }

	SimpleMotionType motionType() const { return m_type; }
	void setMotionType(SimpleMotionType type);
	bool distributeSymmetrically() const { return m_symmetric; }
	void setDistributeSymmetrically(bool symmetric) { m_symmetric = symmetric; }

	double shift() const;
	double rotation() const;

	/// Two values set type 0, six or more type 1; other counts are refused.
	void setParameters(const std::vector<double>& parameters) override;

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<Eigen::Matrix4d> defineMotion() const override;
	Eigen::Matrix4d fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) override;

	/// The rotation about the same axis by half the angle.
	static Eigen::Matrix3d halfRotation(const Eigen::Matrix3d& rotation);

protected:
	/// Two values (shift and rotation) or six (a rigid drift): more would
	/// go unused.
	bool acceptsParameterCount(size_t count) const override { return count == 2 || count == 6; }
	std::string parameterLayout() const override { return "2 or 6"; }

	/// The six-value form of the parameters (type 0 spread into it).
	std::vector<double> rigidParameters() const;

private:
	SimpleMotionType m_type = Rigid;
	bool m_symmetric = true;
};

}    // namespace Talvoren::US

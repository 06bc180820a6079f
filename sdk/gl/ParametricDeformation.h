#pragma once

#include "sdk/gl/GlDeformation.h"
#include "sdk/lib/Deformation.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvoren {

/// A deformation given by a vector of parameters that optimisers vary, with
/// a GPU include. Models without control points keep the empty defaults of
/// the control-point operations.
class ParametricDeformation
    : public Deformation
    , public GlDeformation
{
public:
	explicit ParametricDeformation(std::string includeFile);
	~ParametricDeformation() override;

	GlDeformation* glDeformation() override { return this; }

	/// Writes the model from parameters in optimiser units.
	virtual void setParameters(const std::vector<double>& parameters) = 0;
	/// Reads the model's parameters in optimiser units.
	virtual void parameters(std::vector<double>& out) const = 0;
	virtual int numberOfParameters() const = 0;

	/// Control-point models set and read displacements per control point; none by default.
	virtual void setDisplacement(int index, const Eigen::Vector3d& displacement) {}
	virtual std::vector<Eigen::Vector3d> displacements() const { return {}; }
	virtual std::vector<Eigen::Vector3d> controlPoints() const { return {}; }
	virtual int numberOfControlPoints() const { return 0; }

protected:
	/// Copies the model and the include path; listeners and include uses stay with the original.
	ParametricDeformation(const ParametricDeformation& other);
};

}    // namespace Talvoren

#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class ClKernel;
class Deformation;

/// A parameter the feature-map registration's optimiser varies for a
/// deformation: its name and the range it keeps it in, in optimiser units.
struct OptimizationParameter
{
	std::string name;
	double lowerBound = 0.0;
	double upperBound = 0.0;
};

/// A deformation as OpenCL snippets that a registration kernel splices into
/// its own text (see `ClDeformationKernel` for the names the snippets may
/// use), with the kernel arguments they need and the parameters an
/// optimiser fits, one set per batch.
///
/// Parameters travel in optimiser units; each batch's vector holds this
/// deformation's parameters from some offset on.
class ClDeformation
{
public:
	virtual ~ClDeformation();

	/// Kernel parameters appended to the kernel's own list, leading comma included.
	virtual std::string argumentDefinitions() const = 0;
	/// Statements that move `pWorld` (and `movingPixel`) for the voxel at hand.
	virtual std::string displacementCode() const = 0;
	/// Binds the arguments of `argumentDefinitions` from index `first` on,
	/// taking each batch's parameters at `offset`; returns the next free index.
	virtual int addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& batchParameters, int offset) = 0;
	/// The fitted model as a CPU/GPU deformation, owned by the caller.
	virtual std::unique_ptr<Deformation> getDeformation() = 0;
	/// A world point moved by the current model.
	virtual Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) = 0;
	/// Sets the parameters from `numberOfParameters()` values in optimiser units.
	virtual void setParameters(const double* in) = 0;
	virtual void getParameters(double* out) const = 0;
	/// Statements that add this deformation's derivatives into `localGrad`
	/// from `DEF_GRAD_INDEX` on.
	virtual std::string gradientCode() const = 0;
	/// Functions the snippets call, placed before the kernel.
	virtual std::string functionsCode() const = 0;
	/// The optimiser's parameters, in the order of the parameter vectors.
	virtual std::vector<OptimizationParameter> parameters() const = 0;

	int numberOfParameters() const { return static_cast<int>(parameters().size()); }

protected:
	ClDeformation() = default;
	ClDeformation(const ClDeformation&) = default;
	ClDeformation& operator=(const ClDeformation&) = default;
};

}    // namespace Talvoren

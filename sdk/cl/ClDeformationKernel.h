#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class ClDeformation;
class ClEnvironment;
class ClImage;
class ClKernel;
class ClProgram;

/// The frame of a registration kernel into which a `ClDeformation`'s
/// snippets are spliced: it moves points of a moving image in several batches
/// at once and sums the cost's derivatives by the deformation's parameters.
///
/// Per point (work item i) and batch (work item b) the kernel declares, for
/// the snippets:
/// - `float3 movingPixel`: the point in the moving image's pixel coordinates;
/// - `float3 pWorld`: the point in world coordinates (mm), `applyTransform(matrices[0], movingPixel)`;
/// - `float16 matrices[2]`: the batch's pixel-to-world matrix (rows in
///   s0-s3, s4-s7, s8-sb) and the rotation from world into the frame of
///   `grad` (identity here), read by `applyRotation(m, v)` (the 3 x 3 part);
/// - `int batch`: the batch index;
/// - after the displacement: `float3 grad`, the derivative of the cost by
///   `pWorld`, `float w`, the point's weight, and `float localGrad[]`, the
///   point's derivatives by every parameter, where `DEF_GRAD_INDEX` is the
///   deformation's first slot.
///
/// The cost is quadratic: for each batch, the sum over points of
/// w / 2 * |pWorld - target|^2, so `grad` = pWorld - target. A registration
/// that samples images puts its own gradient there.
class ClDeformationKernel
{
public:
	struct Batch
	{
		Eigen::Matrix4d pixelToWorld = Eigen::Matrix4d::Identity();
		/// Every parameter of the batch in optimiser units; the deformation's from the offset on.
		Eigen::VectorXd parameters;
	};
	struct Result
	{
		/// The moved world points, batch after batch.
		std::vector<Eigen::Vector3f> displaced;
		/// Per batch, the cost's derivative by every parameter, summed over the points.
		std::vector<Eigen::VectorXd> gradients;
	};

	/// A kernel for batches of `parameterCount` parameters of which the
	/// deformation's start at `offset`. Builds the program at once; throws
	/// std::runtime_error with the build log when it does not build.
	ClDeformationKernel(ClDeformation& deformation, int parameterCount, int offset, ClEnvironment* environment = nullptr);
	~ClDeformationKernel();

	/// The kernel's text.
	static std::string source(const ClDeformation& deformation, int parameterCount, int offset);

	/// Moves the points (pixel coordinates) in every batch. `targets` (world,
	/// mm) and `weights` give the cost, one per point. Throws
	/// std::invalid_argument for sizes that disagree or no batches.
	Result run(const std::vector<Eigen::Vector3f>& pixels, const std::vector<Eigen::Vector3f>& targets, const std::vector<float>& weights,
	           const std::vector<Batch>& batches);

private:
	ClImage& buffer(std::unique_ptr<ClImage>& slot, int width, int channels, int access);

	ClDeformation& m_deformation;
	int m_parameterCount;
	int m_offset;
	ClEnvironment* m_environment;
	std::unique_ptr<ClProgram> m_program;
	std::unique_ptr<ClKernel> m_kernel;
	std::unique_ptr<ClImage> m_points, m_targets, m_weights, m_matrices, m_displaced, m_gradients;
	// Host copies kept between runs, so that repeated runs of one size do not allocate.
	std::vector<float> m_hostPoints, m_hostTargets, m_hostDisplaced, m_hostGradients;
};

}    // namespace Talvoren

/*
 * Compiles an OpenCL kernel around a deformation's code snippets and runs it for each pair of
 * point and batch. The constructor fixes the parameter layout and builds the program once; a run
 * then checks its sizes, packs the input into flat float arrays, uploads them, binds the frame's
 * arguments followed by the deformation's own, and downloads the results. The device leaves one
 * gradient per point and batch, which the host adds up per batch. The buffers are members that a
 * run overwrites, so runs on one object must not overlap.
 */
#include "sdk/cl/ClDeformationKernel.h"

#include "sdk/cl/ClDeformation.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/lib/PixelType.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren {

namespace {

// Both snippets sit in one block, so the gradient code can use locals that the displacement code
// declares. `localGrad` is cleared first because gradient snippets add to it, and slots no snippet
// touches come out as zero.
constexpr const char* kFrame = R"(
inline float3 applyRotation(float16 m, float3 v)
{
	return (float3)(dot(m.s012, v), dot(m.s456, v), dot(m.s89a, v));
}

inline float3 applyTransform(float16 m, float3 v)
{
	return applyRotation(m, v) + (float3)(m.s3, m.s7, m.sb);
}

{FUNCTIONS}

__kernel void deformationFrame(const int numPoints, __global const float4* points, __global const float4* targets,
                               __global const float* weights, __global const float16* batchMatrices, __global float4* displaced,
                               __global float* gradients{ARGUMENTS})
{
	const int i = get_global_id(0);
	const int batch = get_global_id(1);
	if (i >= numPoints)
		return;
	float16 matrices[2];
	matrices[0] = batchMatrices[2 * batch];
	matrices[1] = batchMatrices[2 * batch + 1];
	float3 movingPixel = points[i].xyz;
	float3 pWorld = applyTransform(matrices[0], movingPixel);
	float localGrad[NUM_GRAD];
	for (int k = 0; k < NUM_GRAD; ++k)
		localGrad[k] = 0.0f;
	{
{DISPLACEMENT}
		displaced[batch * numPoints + i] = (float4)(pWorld, 0.0f);
		const float3 grad = pWorld - targets[i].xyz;
		const float w = weights[i];
{GRADIENT}
	}
	__global float* out = gradients + (size_t)(batch * numPoints + i) * NUM_GRAD;
	for (int k = 0; k < NUM_GRAD; ++k)
		out[k] = localGrad[k];
}
)";

// The frame's own arguments take indices 0 to 6; this must follow any change to the kernel's
// parameter list.
constexpr int kFirstDeformationArgument = 7;

// Replaces the first occurrence only; a text without the key stays as it is.
void replace(std::string& text, const std::string& key, const std::string& value)
{
	const auto at = text.find(key);
	if (at != std::string::npos)
		text.replace(at, key.size(), value);
}

// Eigen stores columns first by default, while the kernel reads rows: the translation must land in
// elements 3, 7 and 11 (s3, s7, sb).
std::vector<float> rowMajor(const Eigen::Matrix4d& m)
{
	std::vector<float> v(16);
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			v[4 * r + c] = static_cast<float>(m(r, c));
	return v;
}

}    // namespace

// Keeps a reference to the deformation, which must outlive this object because each run calls it
// to bind arguments.
ClDeformationKernel::ClDeformationKernel(ClDeformation& deformation, int parameterCount, int offset, ClEnvironment* environment)
    : m_deformation(deformation)
    , m_parameterCount(parameterCount)
    , m_offset(offset)
    , m_environment(environment ? environment : ClEnvironment::defaultEnvironment())
{
	// With offset 6 and 3 deformation parameters, a count of 9 passes and 8 throws.
	if (offset < 0 || parameterCount < offset + deformation.numberOfParameters())
		throw std::invalid_argument(fmt::format("A deformation of {} parameters does not fit from offset {} into {} parameters.",
		                                        deformation.numberOfParameters(), offset, parameterCount));
	m_program = ClProgram::fromText(source(deformation, parameterCount, offset), "TalvorenCL/DeformationFrame.cl", {}, {}, m_environment);
	m_kernel = m_program->createSPKernel("deformationFrame");
}

// Defined here, where the types behind the header's forward-declared unique_ptr members are
// complete.
ClDeformationKernel::~ClDeformationKernel() = default;

std::string ClDeformationKernel::source(const ClDeformation& deformation, int parameterCount, int offset)
{
	// Only the defines go through fmt; the frame is appended as plain text, since its braces would
	// be taken for format fields.
	std::string text = fmt::format("#define NUM_GRAD {}\n#define DEF_GRAD_INDEX {}\n", parameterCount, offset);
	text += kFrame;
	replace(text, "{FUNCTIONS}", deformation.functionsCode());
	replace(text, "{ARGUMENTS}", deformation.argumentDefinitions());
	replace(text, "{DISPLACEMENT}", deformation.displacementCode());
	replace(text, "{GRADIENT}", deformation.gradientCode());
	return text;
}

// Reuses the slot's buffer while width and channels match. A differing `access` alone does not
// replace it, so each slot needs the same access at every call.
ClImage& ClDeformationKernel::buffer(std::unique_ptr<ClImage>& slot, int width, int channels, int access)
{
	if (!slot || slot->width() != width || slot->descriptor().channels() != channels)
		slot = std::make_unique<ClImage>(ImageDescriptor(Float, width, 1, 1, channels), ClImage::Buffer, access, nullptr, m_environment);
	return *slot;
}

ClDeformationKernel::Result ClDeformationKernel::run(const std::vector<Eigen::Vector3f>& pixels, const std::vector<Eigen::Vector3f>& targets,
                                                     const std::vector<float>& weights, const std::vector<Batch>& batches)
{
	const size_t n = pixels.size();
	if (targets.size() != n || weights.size() != n)
		throw std::invalid_argument("Every point needs one target and one weight.");
	if (batches.empty() || n == 0)
		throw std::invalid_argument("The deformation kernel needs at least one point and one batch.");
	if (n > size_t(1) << 26 || batches.size() > 4096)
		throw std::invalid_argument("Too many points or batches for one run of the deformation kernel.");
	std::vector<Eigen::VectorXd> parameters;
	std::vector<float> matrices;
	for (const Batch& batch : batches)
	{
		if (batch.parameters.size() != m_parameterCount)
			throw std::invalid_argument(fmt::format("Every batch needs {} parameters, not {}.", m_parameterCount, batch.parameters.size()));
		parameters.push_back(batch.parameters);
		const auto toWorld = rowMajor(batch.pixelToWorld);
		const auto rotation = rowMajor(Eigen::Matrix4d::Identity());
		// Matrices lie in pairs, batch b at 2b and 2b + 1, so batch 1 reads entries 2 and 3.
		matrices.insert(matrices.end(), toWorld.begin(), toWorld.end());
		matrices.insert(matrices.end(), rotation.begin(), rotation.end());
	}
	const int count = static_cast<int>(n);
	const int batchCount = static_cast<int>(batches.size());

	// Four floats per point match the kernel's float4; the fourth is never written and keeps the
	// zero that resize gave it.
	m_hostPoints.resize(4 * n);
	m_hostTargets.resize(4 * n);
	for (size_t i = 0; i < n; ++i)
		for (int c = 0; c < 3; ++c)
		{
			m_hostPoints[4 * i + c] = pixels[i][c];
			m_hostTargets[4 * i + c] = targets[i][c];
		}
	buffer(m_points, count, 4, ClImage::ReadOnly).update(m_hostPoints.data(), true);
	buffer(m_targets, count, 4, ClImage::ReadOnly).update(m_hostTargets.data(), true);
	buffer(m_weights, count, 1, ClImage::ReadOnly).update(weights.data(), true);
	buffer(m_matrices, 2 * batchCount, 16, ClImage::ReadOnly).update(matrices.data(), true);
	// Point i of batch b has element b * n + i in both outputs: with 100 points, point 5 of batch
	// 2 is element 205.
	ClImage& displaced = buffer(m_displaced, count * batchCount, 4, ClImage::ReadWrite);
	ClImage& gradients = buffer(m_gradients, count * batchCount, m_parameterCount, ClImage::ReadWrite);

	m_kernel->setArgument(0, count);
	m_kernel->setArgument(1, *m_points);
	m_kernel->setArgument(2, *m_targets);
	m_kernel->setArgument(3, *m_weights);
	m_kernel->setArgument(4, *m_matrices);
	m_kernel->setArgument(5, displaced);
	m_kernel->setArgument(6, gradients);
	m_deformation.addArguments(*m_kernel, kFirstDeformationArgument, parameters, m_offset);
	size_t global[2] = {n, batches.size()};
	// Should the first dimension end up above n, the kernel's early return drops the extra items;
	// the batch dimension has no such guard.
	m_kernel->computeKernelWorkSize(1, global);
	m_kernel->run(2, global);

	Result result;
	m_hostDisplaced.resize(4 * n * batches.size());
	displaced.downloadBytes(m_hostDisplaced.data());
	const std::vector<float>& moved = m_hostDisplaced;
	result.displaced.reserve(n * batches.size());
	for (size_t i = 0; i < n * batches.size(); ++i)
		result.displaced.emplace_back(moved[4 * i], moved[4 * i + 1], moved[4 * i + 2]);
	m_hostGradients.resize(n * batches.size() * m_parameterCount);
	gradients.downloadBytes(m_hostGradients.data());
	const std::vector<float>& perPoint = m_hostGradients;
	for (size_t b = 0; b < batches.size(); ++b)
	{
		// Adds the floats up in double, which keeps rounding small over many points. With 100
		// points and 9 parameters, parameter 3 of point 2 in batch 1 is read at (100 + 2) * 9 + 3
		// = 921.
		Eigen::VectorXd sum = Eigen::VectorXd::Zero(m_parameterCount);
		for (size_t i = 0; i < n; ++i)
			for (int k = 0; k < m_parameterCount; ++k)
				sum[k] += perPoint[(b * n + i) * m_parameterCount + k];
		result.gradients.push_back(sum);
	}
	return result;
}

}    // namespace Talvoren

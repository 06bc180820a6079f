/*
 * Turns the radial compression into OpenCL text plus the kernel arguments that text reads, and
 * maps the results back to the CPU model. The constructor sets up a private model and caches its
 * radii, parameters and probe origin. addArguments feeds the values of the batches to the kernel,
 * while setParameters changes the cached pair alone; displacePoint and getDeformation write that
 * pair into the model before using it.
 */
#include "us/deformation/ClProbeDeformation.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/PixelType.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::US {

namespace {

// l / (0.8 r) up to 0.8 r, full up to r, falling to 0 at R. The guards keep a
// model whose outer radius does not exceed the inner one from dividing by
// zero: it compresses up to r and not beyond.
constexpr const char* kFunctions = R"(
inline float compression(float l, float r, float R)
{
	if (l < 0.8f * r)
		return l / (0.8f * r);
	if (l <= r)
		return 1.0f;
	if (R <= r)
		return 0.0f;
	return fmax(1.0f - (l - r) / (R - r), 0.0f);
}
)";

// At the probe origin the direction towards it is undefined: no pull there.
constexpr const char* kDisplacement = R"(
		const float3 deltaPx = movingPixel - probOriginPx;
		const float3 d = applyRotation(matrices[0], deltaPx);
		const float len = length(d);
		const float comp = compression(len, r, R);
		const float alpha = probeDefParams[2 * batch];
		const float beta = probeDefParams[2 * batch + 1];
		const float scaledComp = len > 0.0f ? pow(comp, 1.0f + beta) * R / len : 0.0f;
		const float3 disp = -d * scaledComp;
		pWorld += disp * alpha;
		movingPixel += -deltaPx * scaledComp * alpha;
)";

// Derivatives by the amplitude in optimiser units (alpha x 100) and by beta.
constexpr const char* kGradient = R"(
		const float tmp = dot(grad, applyRotation(matrices[1], disp));
		localGrad[DEF_GRAD_INDEX] += w * tmp * 0.01f;
		localGrad[DEF_GRAD_INDEX + 1] += w * tmp * log(fmax(comp, 1e-6f)) * probeDefParams[2 * batch];
)";

}    // namespace

ClProbeDeformation::ClProbeDeformation(SharedImageSet& image, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* probe)
    : ClProbeDeformation(&image, nullptr, worldToPixel, probe)
{
}

ClProbeDeformation::ClProbeDeformation(UltrasoundSweep& sweep, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* probe)
    : ClProbeDeformation(nullptr, &sweep, worldToPixel, probe)
{
}

// Both public constructors pass exactly one of image and sweep, the other being null; later code
// picks the sweep when there is one.
ClProbeDeformation::ClProbeDeformation(SharedImageSet* image, UltrasoundSweep* sweep, const Eigen::Matrix4d& worldToPixel,
                                       const GlProbeDeformation* probe)
    : m_sweep(sweep)
    , m_image(image)
    , m_modelGiven(probe != nullptr)
{
	if (probe)
		m_model = std::make_unique<GlProbeDeformation>(*probe);
	else
	{
		m_model = std::make_unique<GlProbeDeformation>();
		m_model->setProbeParameters(sweep ? static_cast<SharedImageSet*>(sweep) : image);
	}
	// Read after the placement, which sets the radii and the position.
	m_r = m_model->probeRadiusMin;
	m_R = m_model->probeRadiusMax;
	m_alpha = m_model->deformationAmplitude;
	// For positive n the model raises to 1 + 10 n, the snippet to 1 + beta, hence the factor: n =
	// 0.05 gives beta 0.5 and the exponent 1.5 in both.
	m_beta = m_model->deformationNonLinearity * 10.0;
	m_probePosition = m_model->probePosition;
	m_probeOriginPx = Math::transformPointAffine(worldToPixel, m_probePosition);
}

ClProbeDeformation::~ClProbeDeformation() = default;

// addArguments sets these four in this order, and the snippets use them by these names; the
// leading comma joins them to the arguments in front.
std::string ClProbeDeformation::argumentDefinitions() const { return ", float3 probOriginPx, float r, float R, __global float* probeDefParams"; }

std::string ClProbeDeformation::functionsCode() const { return kFunctions; }

// With r = 20, R = 100, len = 60 and beta = 1, comp is 1 - 40/80 = 0.5 and the pull 0.25 x 100 =
// 25, of which alpha = 0.1 leaves 2.5. movingPixel is moved by the same share, in pixels.
std::string ClProbeDeformation::displacementCode() const { return kDisplacement; }

// Has to follow the displacement snippet in the same scope, as it reuses disp and comp. The floor
// of 1e-6 keeps the logarithm finite where comp is 0.
std::string ClProbeDeformation::gradientCode() const { return kGradient; }

int ClProbeDeformation::addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& batchParameters, int offset)
{
	const size_t n = batchParameters.size();
	if (n == 0)
		throw std::invalid_argument("The probe compression needs the parameters of at least one batch.");
	if (offset < 0)
		throw std::invalid_argument(fmt::format("The probe compression's parameters cannot start at offset {}.", offset));
	for (size_t i = 0; i < n; ++i)
		if (batchParameters[i].size() < offset + 2)
			throw std::invalid_argument(fmt::format("Batch {} holds {} parameters; the probe compression needs two from offset {}.", i,
			                                        batchParameters[i].size(), offset));
	// Bounds n before the cast to int.
	if (n > 1u << 20)
		throw std::invalid_argument(fmt::format("{} batches are more than the probe compression takes.", n));

	const int width = static_cast<int>(n);
	// Reallocated only when the number of batches changes; otherwise the new values overwrite the
	// old ones.
	if (!m_batchParameters || m_batchParameters->width() != width)
		m_batchParameters = std::make_unique<ClImage>(ImageDescriptor(Float, width, 1, 1, 2), ClImage::Buffer, ClImage::ReadOnly, nullptr,
		                                              &kernel.environment());
	std::vector<float> values(2 * n);
	for (size_t i = 0; i < n; ++i)
	{
		// Alpha sits at 2 i and beta at 2 i + 1, as the snippets index them; an optimiser value of
		// 25 is stored as 0.25.
		values[2 * i] = static_cast<float>(batchParameters[i][offset]) * 0.01f;
		values[2 * i + 1] = static_cast<float>(batchParameters[i][offset + 1]) * 1.0f;
	}
	m_batchParameters->update<float>(values.data(), true);

	kernel.setArgument(first, Eigen::Vector3f(m_probeOriginPx.cast<float>()));
	kernel.setArgument(first + 1, static_cast<float>(m_r));
	kernel.setArgument(first + 2, static_cast<float>(m_R));
	kernel.setArgument(first + 3, *m_batchParameters);
	return first + 4;
}

// Reaches the model only at the next copyParametersToGl, so model() shows the older values until
// then.
void ClProbeDeformation::setParameters(const double* in)
{
	m_alpha = in[0] / 100.0;
	m_beta = in[1];
}

void ClProbeDeformation::getParameters(double* out) const
{
	out[0] = m_alpha * 100.0;
	out[1] = m_beta;
}

std::vector<OptimizationParameter> ClProbeDeformation::parameters() const { return {{"alpha", 0.0, 100.0}, {"beta", 0.0, 10.0}}; }

void ClProbeDeformation::copyParametersToGl()
{
	m_model->deformationAmplitude = m_alpha;
	m_model->deformationNonLinearity = m_beta / 10.0;
	// A given model keeps the placement it came with; a default one follows
	// its data. Either way the radii stay those the kernel was given, not the
	// defaults that placing from the data would bring.
	if (!m_modelGiven)
		m_model->setProbeParameters(m_sweep ? static_cast<SharedImageSet*>(m_sweep) : m_image);
	m_model->probeRadiusMin = m_r;
	m_model->probeRadiusMax = m_R;
}

Eigen::Vector3d ClProbeDeformation::displacePoint(const Eigen::Vector3d& point)
{
	copyParametersToGl();
	return m_model->displacePoint(point);
}

// The caller gets a copy of its own, which later setParameters calls leave unchanged.
std::unique_ptr<Deformation> ClProbeDeformation::getDeformation()
{
	copyParametersToGl();
	return std::make_unique<GlProbeDeformation>(*m_model);
}

}    // namespace Talvoren::US

/*
 * Traces a ray tree on the device, one kernel launch per tree level, into a single output buffer
 * of lines times axial samples. A run uploads the tissue table and spacing, creates the kernel
 * with defines sized for the current parameters, synchronizes the model and then launches level
 * after level. The model, the tissue map and the images are held as plain pointers, so they must
 * stay alive while a run uses them. An exception during the run drops the output, after which
 * download() returns false.
 */
#include "us/simulation/ClRayTracing.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Log.h"
#include "sdk/lib/PixelType.h"
#include "us/simulation/ClRayModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

// The number of elements in the integer buffer; it has to match the list in updateParameters(),
// which is filled by position.
constexpr int intParameterCount = 7;
constexpr int floatParameterCount = 17;

std::unique_ptr<ClImage> floatBuffer(const std::vector<float>& values, int access, ClEnvironment* environment)
{
	return std::make_unique<ClImage>(ImageDescriptor(Float, static_cast<int>(values.size()), 1, 1, 1), ClImage::Buffer, access, values.data(),
	                                 environment);
}

}    // namespace

ClRayTracing::ClRayTracing(ClRayModel* model, std::map<Medium, SimulationMedium>* tissues)
    : m_model(model)
    , m_tissues(tissues)
{
	try
	{
		// A null model is accepted here with a null environment, but run() then refuses to start.
		// If creating the program throws, the object stays usable as such and run() returns false.
		m_program = std::make_unique<ClProgram>("TalvorenUS/RayTracing.cl", "", "", model ? model->environment() : nullptr);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", "ClRayTracing constructor failed");
		Log::log(Log::Diagnostic, "", e.what());
		m_program.reset();
	}
}

ClRayTracing::~ClRayTracing()
{
	// The kernel goes before the program it was created from.
	m_kernel.reset();
	m_program.reset();
	m_floatParameters.reset();
	m_intParameters.reset();
	m_spacing.reset();
	m_tissueBuffer.reset();
	m_output.reset();
}

void ClRayTracing::setImages(ClImage* tissue, ClImage* gradient, ClImage* scatter0, ClImage* scatter1)
{
	// The order matches kernel arguments 1 to 4, and run() refuses to trace unless all four are
	// set.
	m_images = {tissue, gradient, scatter0, scatter1};
}

void ClRayTracing::setParameters(float intensityThreshold_, float signalFreq_, float noiseSizeScale_, float noiseIntensityScale_,
                                 float waveWidth_, float wavePerPulse_, float SxFactor_, float SyFactor_, float attenuationCoefficient_,
                                 float focusDepth_, float beamSmoothness_, float reflectFactor_, unsigned convolutionParallelRuns_)
{
	// The values are only stored here; the next run() turns them into defines and the parameter
	// buffer.
	intensityThreshold = intensityThreshold_;
	signalFreq = signalFreq_;
	noiseSizeScale = noiseSizeScale_;
	noiseIntensityScale = noiseIntensityScale_;
	waveWidth = waveWidth_;
	wavePerPulse = wavePerPulse_;
	SxFactor = SxFactor_;
	SyFactor = SyFactor_;
	attenuationCoefficient = attenuationCoefficient_;
	focusDepth = focusDepth_;
	beamSmoothness = beamSmoothness_;
	reflectFactor = reflectFactor_;
	convolutionParallelRuns = convolutionParallelRuns_;
}

// Works out the sizes of the kernel's axial and lateral buffers. Both results are cut down to
// whole numbers.
std::string ClRayTracing::defines(unsigned levels) const
{
	// The fastest tissue gives the longest wavelength and so the largest axial size; 1540 is the
	// lower limit, used when no tissue is faster.
	float cmax = 1540.0f;
	if (m_tissues)
		for (const auto& [medium, entry] : *m_tissues)
			if (medium >= 0 && medium < tissueEntries)
				cmax = std::max(cmax, entry.acoustic.speedOfSound);
	const float pulseTexels = wavePerPulse * noiseSizeScale;
	const float wavelength = cmax / signalFreq;
	// With a speed of 1540, signalFreq 5, wavePerPulse 2 and noiseSizeScale 10, the wavelength is
	// 308, and 20 * 0.308 = 6.16 gives a size of 6.
	const auto axial = static_cast<long long>(pulseTexels * (wavelength / 1000.0f));

	const double depth = m_model ? m_model->depth : 0.0;
	// The beam is sized at the point farthest from the focus. For depth 100 and focus 60 that is
	// max(60, 40) = 60; with three levels the path counts as 300, so the distance becomes 240.
	double longest = std::max<double>(focusDepth, std::abs(depth - focusDepth));
	if (levels > 1)
		longest = std::max<double>(levels * depth - focusDepth, longest);
	const float smoothness = beamSmoothness * 100.0f;
	// The width grows with the square of that distance. With distance 60, beamSmoothness 10 and
	// waveWidth 2 it is 3600 / 1000 + 2 = 5.6, and a noiseSizeScale of 10 makes the size 56.
	const double width = longest * longest / smoothness + waveWidth;
	const auto lateral = static_cast<long long>(width * noiseSizeScale);

	std::string text;
	if (convolutionParallelRuns != 0)
		text += "#define CONVOLUTION\n";
	text += fmt::format("#define AXIAL_BUFFER_SIZE_X {}\n#define LATERAL_BUFFER_SIZE_Y {}\n", axial, lateral);
	return text;
}

void ClRayTracing::buildTissueTableAndSpacing()
{
	// Row t belongs to medium number t, so the table can be indexed directly by a medium. Media
	// missing from the map keep a row of zeros.
	m_tissueTable.assign(static_cast<size_t>(tissueEntries * valuesPerTissue), 0.0f);
	for (int t = 0; t < tissueEntries; ++t)
	{
		// Without a map the iterator is only a placeholder; the test below checks the map pointer
		// first, so the placeholder is not compared.
		const auto it = m_tissues ? m_tissues->find(static_cast<Medium>(t)) : std::map<Medium, SimulationMedium>::iterator();
		if (!m_tissues || it == m_tissues->end())
		{
			Log::log(Log::Diagnostic, "", "Unused tissue type " + std::to_string(t) + " detected in buffer");
			continue;
		}
		const SimulationMedium& m = it->second;
		const float entry[valuesPerTissue] = {m.acoustic.speedOfSound, m.acoustic.impedance, m.acoustic.attenuation, m.simulation.m0,
		                                      m.simulation.m1,         m.simulation.s0,      0.0f,                   0.0f};
		std::copy(std::begin(entry), std::end(entry), m_tissueTable.begin() + t * valuesPerTissue);
	}
	ClEnvironment* environment = m_model->environment();
	m_tissueBuffer = floatBuffer(m_tissueTable, ClImage::ReadOnly, environment);
	// The spacing comes from the tissue volume alone.
	const Eigen::Vector3d spacing = m_images[0]->descriptor().spacing();
	m_spacing = floatBuffer({static_cast<float>(spacing.x()), static_cast<float>(spacing.y()), static_cast<float>(spacing.z())}, ClImage::ReadOnly,
	                        environment);
	updateParameters();
}

void ClRayTracing::updateParameters()
{
	const ClRayModel& m = *m_model;
	// Whole-number division: 100 rays over 8 lines give 12. Without lines the result is 0 instead
	// of a division by zero.
	const std::uint32_t raysPerLine = m.lines > 0 ? m.rays / static_cast<std::uint32_t>(m.lines) : 0;
	const std::uint32_t ints[intParameterCount] = {
	    static_cast<std::uint32_t>(m.lines), m.currentLevel, m.maxDepth, m.axialSamples, raysPerLine, 1u, static_cast<std::uint32_t>(tissueEntries)};
	// The values have no names in the buffer, only positions, so adding or moving one changes what
	// the kernel reads at the later positions.
	const std::vector<float> floats = {static_cast<float>(m.speedOfSound),
	                                   static_cast<float>(m.depth),
	                                   m.elevationDirection[0],
	                                   m.elevationDirection[1],
	                                   m.elevationDirection[2],
	                                   signalFreq,
	                                   noiseSizeScale,
	                                   noiseIntensityScale,
	                                   waveWidth,
	                                   SxFactor,
	                                   SyFactor,
	                                   intensityThreshold,
	                                   wavePerPulse,
	                                   attenuationCoefficient,
	                                   focusDepth,
	                                   beamSmoothness,
	                                   reflectFactor};
	// The element counts are fixed, so the buffers made on the first call can be overwritten for
	// each later level and frame.
	if (m_intParameters)
		m_intParameters->update(ints, true);
	else
		m_intParameters = std::make_unique<ClImage>(ImageDescriptor(UInt, intParameterCount, 1, 1, 1), ClImage::Buffer, ClImage::ReadOnly, ints,
		                                            m_model->environment());
	if (m_floatParameters)
		m_floatParameters->update(floats.data(), true);
	else
		m_floatParameters = floatBuffer(floats, ClImage::ReadOnly, m_model->environment());
}

void ClRayTracing::setArguments()
{
	// The indices have to agree with the parameter list of the "raytracing" kernel. The buffers
	// are dereferenced here, so they must all have been created first.
	ClKernel& k = *m_kernel;
	k.setArgument(0, static_cast<unsigned>(m_globalWorkSize));
	for (int i = 0; i < 4; ++i)
		k.setArgument(1 + i, *m_images[static_cast<size_t>(i)]);
	k.setArgument(5, *m_tissueBuffer);
	k.setArgument(6, *m_output);
	k.setArgument(7, *m_model->lineIndexBuffer());
	k.setArgument(8, *m_model->startPointBuffer());
	k.setArgument(9, *m_model->directionBuffer());
	k.setArgument(10, *m_model->stateBuffer());
	k.setArgument(11, *m_spacing);
	k.setArgument(12, *m_intParameters);
	k.setArgument(13, *m_floatParameters);
}

bool ClRayTracing::run(unsigned levels)
{
	// Cleared before the first check, so counts of an earlier run do not remain when this one
	// stops early.
	m_launchedNodeCounts.clear();
	if (!m_program || !m_model || m_model->rays == 0)
		return false;
	if (std::any_of(m_images.begin(), m_images.end(), [](const ClImage* image) { return !image; }))
	{
		Log::log(Log::Error, "", "The ray tracer has no tissue, gradient or scatter volumes to trace through.");
		m_output.reset();
		return false;
	}
	// A request for 0 levels still traces one, and a request for 9 with a maxDepth of 5 traces
	// five.
	levels = std::clamp(levels, 1u, m_model->maxDepth);
	try
	{
		buildTissueTableAndSpacing();
		// Defines and build options are set before the kernel is created, since they depend on
		// this run's level count and parameters.
		m_program->setDefines(defines(levels));
		// The kernel splits each node's work over this many items.
		m_program->setBuildOptions(fmt::format("-DCONVOLUTION_RUNS={}", std::max(convolutionParallelRuns, 1u)));
		m_kernel = m_program->createSPKernel("raytracing");
		m_model->synchronize();
		// The output of the frame before is cleared and used again: a new
		// buffer would be a large block on every frame.
		m_zeros.assign(static_cast<size_t>(std::max(m_model->lines, 0)) * m_model->axialSamples, 0.0f);
		// No lines or no axial samples leave nothing to write to, which counts as a failed run.
		if (m_zeros.empty())
		{
			m_output.reset();
			return false;
		}
		// Reused only if both the size and the environment match; a buffer from another
		// environment could not be used with this model's buffers.
		if (m_output && m_output->descriptor().width() == static_cast<int>(m_zeros.size()) && &m_output->environment() == m_model->environment())
			m_output->update(m_zeros.data(), true);
		else
			m_output = floatBuffer(m_zeros, ClImage::ReadWrite, m_model->environment());
		for (unsigned d = 1; d <= levels; ++d)
		{
			// Selects the level whose node count and number the following steps use. The output is
			// not cleared between levels, so all of them work on the same frame.
			m_model->setDepth(d);
			// Without convolution every node still gets its one work item.
			size_t global = static_cast<size_t>(m_model->currentNodeCount) * std::max(convolutionParallelRuns, 1u);
			// Receives the address and may change the size, so the value passed to the kernel is
			// taken afterwards. 300 nodes with 4 parallel runs ask for 1200 work items.
			m_kernel->computeKernelWorkSize(1, &global);
			m_globalWorkSize = static_cast<std::uint32_t>(global);
			// Repeated for each level because the current level is among the integer parameters.
			updateParameters();
			setArguments();
			m_kernel->run(global);
			m_launchedNodeCounts.push_back(m_model->currentNodeCount);
		}
		// Inside the try block, so that an exception raised here also drops the output.
		m_model->environment()->finish();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", fmt::format("Ray tracing failed: {}", e.what()));
		m_output.reset();
		return false;
	}
	return true;
}

// The target must have room for lines * axialSamples floats of the last run: 128 lines of 2048
// samples need 262144. Without an output the target is left untouched and the result is false.
bool ClRayTracing::download(float* frame) const
{
	if (!m_output || !frame)
		return false;
	try
	{
		m_output->downloadBytes(frame);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", e.what());
		return false;
	}
	return true;
}

}    // namespace Talvoren::US

#pragma once

#include "us/simulation/AcousticTissueParameters.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class ClImage;
class ClKernel;
class ClProgram;
}    // namespace Talvoren

namespace Talvoren::US {

class ClRayModel;

/// Traces the rays of a `ClRayModel` through a volume of tissue indices with
/// the OpenCL program "TalvorenUS/RayTracing.cl", one launch of its kernel
/// "raytracing" per tree level, all adding into one echo frame of
/// `lines` x `axialSamples` intensities (sample-major: sample * lines + line).
///
/// The kernel's contract (arguments, defines, the physics of the echo) is
/// written down in docs/formats.md.
class ClRayTracing
{
public:
	/// Creates the program; when that fails the tracer logs it and every
	/// `run` does nothing (`download` then fails).
	ClRayTracing(ClRayModel* model, std::map<Medium, SimulationMedium>* tissues);
	~ClRayTracing();

	ClRayTracing(const ClRayTracing&) = delete;
	ClRayTracing& operator=(const ClRayTracing&) = delete;

	/// The tissue volume (8-bit medium numbers), its 4-channel gradient and
	/// the two 1-channel float scatter textures; not owned.
	void setImages(ClImage* tissue, ClImage* gradient, ClImage* scatter0, ClImage* scatter1);
	void setParameters(float intensityThreshold, float signalFreq, float noiseSizeScale, float noiseIntensityScale, float waveWidth,
	                   float wavePerPulse, float SxFactor, float SyFactor, float attenuationCoefficient, float focusDepth,
	                   float beamSmoothness, float reflectFactor, unsigned convolutionParallelRuns);

	/// Traces one frame through `levels` tree levels. False when the frame
	/// could not be traced (no program, no rays, missing images, a kernel
	/// that does not build or run); the reason is logged with the build log.
	bool run(unsigned levels);
	/// Copies the echo frame of the last run; false when there is none or the transfer fails.
	bool download(float* frame) const;

	/// The defines a run with `levels` levels builds the program with.
	std::string defines(unsigned levels) const;
	/// The program, null when its creation failed.
	const ClProgram* program() const { return m_program.get(); }
	/// The work size of the last launch, as the platform adjusted it.
	std::uint32_t globalWorkSize() const { return m_globalWorkSize; }
	/// The node counts of the launches of the last run, in order.
	const std::vector<std::uint32_t>& launchedNodeCounts() const { return m_launchedNodeCounts; }
	/// The 18 x 8 tissue table of the last run.
	const std::vector<float>& tissueTable() const { return m_tissueTable; }

	float signalFreq = 0.0f;
	float noiseSizeScale = 0.0f;
	float noiseIntensityScale = 0.0f;
	float waveWidth = 0.0f;
	float SxFactor = 0.0f;
	float SyFactor = 0.0f;
	float intensityThreshold = 0.0f;
	float wavePerPulse = 0.0f;
	float attenuationCoefficient = 0.0f;
	float focusDepth = 0.0f;
	float beamSmoothness = 0.0f;
	float reflectFactor = 1.0f;
	std::uint32_t convolutionParallelRuns = 0;

	static constexpr int tissueEntries = 18;
	static constexpr int valuesPerTissue = 8;

private:
	void buildTissueTableAndSpacing();
	void updateParameters();
	void setArguments();

	ClRayModel* m_model = nullptr;
	std::array<ClImage*, 4> m_images{};
	std::unique_ptr<ClImage> m_output;
	std::unique_ptr<ClImage> m_tissueBuffer;
	std::unique_ptr<ClImage> m_spacing;
	std::unique_ptr<ClImage> m_intParameters;
	std::unique_ptr<ClImage> m_floatParameters;
	std::unique_ptr<ClProgram> m_program;
	std::unique_ptr<ClKernel> m_kernel;
	std::uint32_t m_globalWorkSize = 0;
	std::map<Medium, SimulationMedium>* m_tissues = nullptr;
	std::vector<float> m_tissueTable;
	std::vector<float> m_zeros;    ///< the output's first values, kept for the next frame
	std::vector<std::uint32_t> m_launchedNodeCounts;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/ByteSize.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/InterpolationMode.h"
#include "us/processing/ConversionParameters.h"

#include <Eigen/Dense>

#include <functional>
#include <memory>
#include <optional>

namespace Talvoren {
class GlImage;
class GlMask;
class Mask;
class MemImage;
class SharedImage;
class SharedImageSet;
namespace GL {
class Program;
}
}    // namespace Talvoren

namespace Talvoren::US {

/// Converts the volumes of a 3D probe between their scanline layout (x the
/// sample along a beam, y the lateral beam, z the elevational beam) and a
/// Cartesian grid in millimetres, with one geometry and one grid for every
/// volume of the set.
///
/// The probe geometry comes from the input's `FrameGeometry3D` component,
/// else from its "MetaData" property block (as the vendor readers write it),
/// else from the defaults; `configure` may overwrite it. Three backends: an
/// OpenGL 4.3 compute program, an OpenGL 3.0 image (fragment) program, or the
/// CPU with OpenMP. The GPU backends fall back with a warning when the current
/// context cannot run them, and need the host's context current.
///
/// Output grid of an inverse conversion (Cartesian to scanlines) without
/// `outputDimensions`: the scanline counts come from the record, with the
/// scanline spacing `outputSpacing` when set and otherwise 0.2 mm along the
/// beam and 1.5 degrees between neighbouring beams: (end - start depth) /
/// spacing + 1 samples, lateral span / spacing + 1 lateral beams and
/// elevational span / spacing + 1 elevational beams, each quotient rounded up.
///
/// Status: 0 done, 1 failed (no output), 3 empty input, 4 not enough system
/// memory, 5 not enough GPU memory. A failed run hands out nothing.
class ScanConversion3D
	: public Algorithm
	, public AcceptedSettings
{
public:
	/// Throws std::invalid_argument for a null input.
	explicit ScanConversion3D(SharedImageSet* input);
	~ScanConversion3D() override;

	/// Exactly one 8-bit ultrasound or label volume (or set of volumes).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// One converted image set; the inputs stay as they are.
	static constexpr int resultCount() { return 1; }

	/// The registered keys, then the vendor geometry keys at the top level of
	/// `p`, then the older key "outputDimension".
	void configure(const Properties* p) override;
	/// The configuration holds every setting.
	void addSettingsBeyondConfiguration(Properties&) const override {}
	/// The scan geometry the input's geometry or vendor keys give, and the
	/// sampling chosen for its kind (a label volume's nearest, unraised).
	std::vector<std::string> settingsOfTheData() const override;
	void compute() override;
	OwningDataList takeOutput() override;
	/// The GPU program of the last GPU run (null before one).
	const GL::Program* program() const { return m_program.get(); }

	Parameter<double> beamStartDepth{"beamStartDepth", 50.0, this};
	Parameter<double> beamEndDepth{"beamEndDepth", 140.0, this};
	Parameter<double> steeringLateralMin{"steeringLateralMin", -35.0, this};
	Parameter<double> steeringLateralSpan{"steeringLateralSpan", 70.0, this};
	Parameter<double> steeringElevationalMin{"steeringElevationalMin", -35.0, this};
	Parameter<double> steeringElevationalSpan{"steeringElevationalSpan", 70.0, this};
	Parameter<double> zAxialMin{"zAxialMin", 10.0, this};
	Parameter<std::optional<Eigen::Vector3i>> outputDimensions{"outputDimensions", std::nullopt, this};
	Parameter<std::optional<Eigen::Vector3d>> outputSpacing{"outputSpacing", std::nullopt, this};
	Parameter<bool> pyramidMode{"pyramidMode", false, this};
	Parameter<bool> ensureInsideAboveZero{"ensureInsideAboveZero", true, this};
	Parameter<bool> forceCPU{"forceCPU", false, this};
	Parameter<bool> inverse{"inverse", false, this};
	Parameter<InterpolationMode> interpolationMode{"interpolationMode", Linear, this};
	Parameter<bool> maxMemory{"maxMemory", false, this};
	Parameter<std::optional<int>> memoryLimitMB{"memoryLimitMB", 256, this};
	Parameter<bool> useGlApproximation{"useGlApproximation", false, this};

	/// What the capability tests look at: the context's GL version and the
	/// first figure of its memory report.
	struct GpuSupport
	{
		int major = 0;
		int minor = 0;
		int release = 0;
		unsigned long long memory = 0;    ///< bytes
	};
	/// Replaces the reading of the current context (tests); an empty function
	/// restores it.
	static void setGpuSupportProbe(std::function<GpuSupport()> probe);
	static GpuSupport gpuSupport();
	static bool computeShaderSupported();
	static bool fragmentShaderSupported();

	// The steps of `compute`, open for inspection.
	ConversionParameters conversionParameters(const SharedImage& image) const;
	/// Bytes of one output frame.
	ByteSize estimateNeededMemory(const ConversionParameters& params) const;
	/// 90 % of the GPU's (flag true) or the system's reported memory.
	ByteSize getAvailableMemory(bool gpu) const;
	/// True when the conversion may run, possibly after coarsening `params`.
	bool limitMemoryConversionParameters(const ByteSize& needed, ByteSize available, ConversionParameters& params) const;
	std::unique_ptr<MemImage> convertFrameCPUForward(const MemImage& image, const Mask* mask, ConversionParameters& params);
	std::unique_ptr<MemImage> convertFrameCPUInverse(const MemImage& image, const Mask* mask, ConversionParameters& params);

private:
	enum class Backend
	{
		Cpu,
		Compute,
		Fragment
	};
	Backend chooseBackend() const;
	void applyVendorKeys(const Properties& p);
	void attachComponents(SharedImageSet& set, std::optional<Eigen::Vector3i> scanlineDimensions) const;
	/// Empty when the grid of `params` can be made by the backend, else why not.
	std::string gridProblem(const ConversionParameters& params, Backend backend) const;
	std::shared_ptr<SharedImage> convertFrame(Backend backend, SharedImage& image, Mask* mask, ConversionParameters& params);
	void run();

	SharedImageSet* m_input = nullptr;
	std::unique_ptr<SharedImageSet> m_output;
	std::unique_ptr<GL::Program> m_program;
};

}    // namespace Talvoren::US

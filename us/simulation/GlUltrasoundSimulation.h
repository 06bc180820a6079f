#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
namespace GL {
class AbstractInclude;
class Framebuffer;
class Program;
class VertexBuffer;
}    // namespace GL
class GlFilterSet;
class GlImage;
class ImageTransformer;
class SharedImage;
class SharedImageSet;
class SimilarityMeasureWrapper;
template <typename T>
class TypedImage;
}    // namespace Talvoren

namespace Talvoren::US {

class FanMask;
class SkinDistanceModel;
struct CpuFrameBuffers;
class UltrasoundSweep;

/// Renders, at the pose of each sweep frame, either the volume's intensities
/// in the frame's plane (extraction, `attenuation` 0) or a simulated B-mode
/// frame (simulation), and compares it with the real frame. Slice-to-volume
/// registration uses the mean similarity as its cost, so the rendered values
/// agree with a trilinear CPU sampling of the volume.
///
/// Every call that renders needs the host's OpenGL context current on the
/// calling thread. The volume and the sweep must outlive the object. The
/// channels of `resultImage` are written down in docs/conventions.md.
class GlUltrasoundSimulation
{
public:
	GlUltrasoundSimulation(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* bloodVolume = nullptr);
	~GlUltrasoundSimulation();

	GlUltrasoundSimulation(const GlUltrasoundSimulation&) = delete;
	GlUltrasoundSimulation& operator=(const GlUltrasoundSimulation&) = delete;

	/// Renders the focus frame or every selected frame and returns the mean
	/// similarity; 0.0 when nothing could be evaluated.
	double simulate();

	void setAttenuation(float value);
	void setDownsampling(int factor);
	void setLC2DebugOut(bool on) { LC2DebugOut = on; }
	void setSimGPU(bool on) { simGPU = on; }
	void setSimilarityMeasure(int mode);
	int similarityMeasure() const;

	/// What `simulate` rendered last: with `LC2DebugOut` the per-pixel LC2
	/// of the output (null unless the measure is LC2), else the simulated
	/// frame in simulation mode with one frame, else the four-channel output.
	SharedImage* resultImage();
	/// True when the program exists, compiled, and the measure exists.
	bool canEvaluate() const;
	/// How many frames were rendered since construction (every frame of
	/// every `simulate` and export), so that callers can tell whether an
	/// evaluation rendered at all.
	long long renderedFrameCount() const { return m_renderedFrames; }
	/// Whether `simulate` takes the CPU's path (`cpuFrames`) as things stand.
	bool framesOnCpu() const;
	/// While held, the CPU's copy of the volume (its values and differences,
	/// made on first use) is kept from one `simulate` to the next: the caller
	/// vouches that the volume's voxels do not change meanwhile (a
	/// registration's run). Released, the copy is dropped after each use.
	void holdVolumeCopy(bool hold);

	/// Renders every frame of the sweep at full resolution into a new set
	/// (the caller's), image i from frame i, each carrying a
	/// `GlDenseDeformation` with the displacement the volume's deformation
	/// and the skin-distance compression applied at its pixels (millimetres
	/// along the frame's axes), smoothed. With `invertDeformation` the fields
	/// are inverted; when that fails nothing is returned (logged), so fields
	/// are never handed out as inverted when they are not. The settings and
	/// the sweep's selection are as before afterwards. Null without a volume
	/// or sweep.
	std::unique_ptr<SharedImageSet> simulateSweep(bool invertDeformation);

	SharedImageSet* volume = nullptr;
	UltrasoundSweep* sweep = nullptr;
	SharedImageSet* bloodVolume = nullptr;
	GlImage* distanceTexture = nullptr;
	std::string statusText;
	bool LC2DebugOut = false;
	bool multiFrame = true;
	bool simGPU = true;
	bool simulationMode = false;
	/// A CT's Hounsfield units become tissue impedance and echogenicity (air
	/// as coupling gel, blood dark, bone bright with its shadow) in the
	/// simulation program. Off by default: the registration's cost keeps the
	/// plain intensity model.
	bool hounsfieldEchogenicity = false;
	int LC2PatchSize = 9;
	int downsampling = 2;
	int maxFrames = 0;
	/// With every frame taking part, the extraction (`attenuation` 0, no
	/// deformation, probe compression, blood or gating) and LC2 on the GPU
	/// (`simGPU`): the frames are rendered out of the volume and scored on the
	/// CPU's cores instead, all in one parallel pass, to the same per-frame
	/// mean within single-precision rounding. The output then shows the focus
	/// frame as the GPU would have drawn it. Off here; the slice-to-volume
	/// registration turns it on.
	bool cpuFrames = false;
	float attenuation = 0.f;
	float gain = 0.5f;
	float noiseAmp = 0.f;
	float noiseSize = 0.5f;
	float bloodSuppression = 0.8f;
	int gradientHalfKernelSize = 5;
	float deformation = 0.5f;
	float compression = 0.f;
	std::string mLModelFilePath;

	/// The volume's smoothed gradient (cardiac program only; else null).
	SharedImageSet* gradientVolume() const { return m_gradientVolume.get(); }

private:
	// The measure's LC2 mode and the ultrasound modality, which the frames on
	// the GPU and on the CPU both test.
	static constexpr int kLC2Mode = 4;
	static constexpr int kUltrasound = 4;

	double renderFrame(int frame);
	std::string defines() const;
	bool prepareTargets();
	double evaluateFrame(int frame);
	double evaluatePendingFrames();
	/// The mean LC2 of `frames` rendered and scored on the CPU (the focus
	/// frame last, as the output shows it); see `cpuFrames`.
	double simulateFramesOnCpu(const std::vector<int>& frames);
	void updateGradient();
	void updateLC2Image();

	std::unique_ptr<SimilarityMeasureWrapper> m_similarity;
	std::unique_ptr<SharedImage> m_output;
	std::unique_ptr<SharedImage> m_simulatedFrame;
	std::unique_ptr<SharedImage> m_lc2Image;
	// While the sweep carries a deformation: brings the real frame onto the output.
	std::unique_ptr<ImageTransformer> m_transformer;
	std::unique_ptr<GL::Framebuffer> m_framebuffer;
	std::unique_ptr<GL::Program> m_program;
	std::unique_ptr<GL::VertexBuffer> m_vertices;
public:
	/// The transformer of the last evaluation (null while the sweep carries no deformation).
	const ImageTransformer* transformer() const { return m_transformer.get(); }

private:
	std::unique_ptr<FanMask> m_fanMask;
	std::unique_ptr<SkinDistanceModel> m_skinDistanceModel;
	// With a blood volume: the filter that makes the volume's smoothed
	// gradient, and that gradient.
	std::unique_ptr<GlFilterSet> m_gradientFilter;
	std::unique_ptr<SharedImageSet> m_gradientVolume;
	// Receives the exported frames; set only while `simulateSweep` runs.
	std::unique_ptr<SharedImageSet> m_exportSet;
	std::vector<std::unique_ptr<TypedImage<float>>> m_pendingFrames;
	/// How many of `m_pendingFrames` wait for evaluation; the others are
	/// kept for the next frame loop.
	std::size_t m_pendingCount = 0;
	std::string m_defines;
	long long m_renderedFrames = 0;
	// The CPU's path: the volume's values and central differences, the fan
	// at the output's pixels, and LC2's buffers per thread.
	struct CpuVolume;
	std::unique_ptr<CpuVolume> m_cpuVolume;
	bool m_holdCpuVolume = false;
	std::vector<unsigned char> m_cpuFan;
	std::vector<std::unique_ptr<CpuFrameBuffers>> m_cpuBuffers;
	// What the program was built with; compared by address only.
	const GL::AbstractInclude* m_deformationInclude = nullptr;
	const GL::AbstractInclude* m_fanInclude = nullptr;
	const GL::AbstractInclude* m_skinInclude = nullptr;
};

}    // namespace Talvoren::US

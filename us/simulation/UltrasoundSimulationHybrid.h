#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/Slice.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Talvoren {
class ClImage;
class DataList;
class MemImage;
class SharedImage;
class SharedImageSet;
class SignalConnection;
}    // namespace Talvoren

namespace Talvoren::US {

class ClRayModel;
class ClRayTracing;
class FrameGeometry;
class SyntheticUltrasoundSweepAlgorithm;
class UltrasoundSweep;

/// Simulates B-mode frames from a label map by tracing rays through a volume
/// of tissue indices. This class holds the settings, the editable tissue
/// table and the two input volumes (tissue indices and their gradient); the
/// settings that size the ray model discard the cached simulation data
/// whenever they change, so a frame never meets a model of the old size.
class UltrasoundSimulationHybrid : public Algorithm, public SignalReceiver, public AcceptedSettings
{
public:
	/// `labelMap` (unsigned 8-bit) is required; without `sweep` a synthetic
	/// sweep algorithm on the label map lays out the probe path. Throws
	/// std::runtime_error when the label map cannot be turned into tissues.
	UltrasoundSimulationHybrid(SharedImageSet* labelMap, UltrasoundSweep* sweep);
	~UltrasoundSimulationHybrid() override;

	/// One unsigned 8-bit label map, optionally with an ultrasound sweep.
	/// Also those of the synthetic sweep's block, when it lays out its own sweep.
	std::string settingDescription(const std::string& key) const override;
	std::string settingRange(const std::string& key) const override;
	static bool createCompatible(const DataList& data, Algorithm** alg = nullptr);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The synthetic sweep's block also when a sweep is given and the block
	/// goes unused: a configuration printed for a label map alone stays
	/// valid once a sweep is added.
	void addSettingsBeyondConfiguration(Properties& p) const override;
	/// Simulates the sweep (the given one, or the synthetic sweep's) frame by
	/// frame: status 0 with the simulated sweep, 2 for settings or a geometry
	/// it cannot simulate, 3 without a sweep or images, 4 for a ray tree the
	/// memory cannot hold, 1 when a frame fails (the cause is logged).
	void compute() override;
	/// The simulated sweep, then the frame of the last `computeSlice`, as present.
	OwningDataList takeOutput() override;
	/// One frame at an arbitrary slice (and geometry, when given); the result
	/// is `outputFrame`, refreshed in place by further calls.
	void computeSlice(const Slice& slice, const FrameGeometry* geometry);
	/// One frame at the pose of frame `frame` of the sweep; warns and does
	/// nothing for a frame outside the sweep.
	void computeSlice(int frame);
	std::shared_ptr<SharedImage> result() const { return m_outputFrame; }
	/// Whether the pose or size differs from the slice last given to `computeSlice`.
	bool sliceChanged(const Slice& slice) const;

	void configurationTissues(Properties* p) const;
	/// Blocks named "<medium>_<name>" with the six constants; a block with a
	/// bad name, a missing or an unusable constant is skipped with a warning.
	void configureTissues(const Properties* p);

	/// The built-in media 1 to 17, nothing else.
	void reinitTissues();
	const SimulationMedium* tissueProperties(Medium m) const;
	void setTissueProperties(Medium m, float speedOfSound, float impedance, float attenuation, float m0, float m1, float s0);
	const std::map<Medium, SimulationMedium>& tissues() const { return m_tissues; }

	void setSimulationParams(double elementsHeight, double signalFreq, int gain, double soundSpeed, double focusDepth);
	void setRayTracingParams(int linesCount, int elevationRayCount, int axialSamplePoints, int multReflection, float intensityThreshold,
	                         float reflectFactor);
	void setConvolutionParams(double waveWidth, double wavePerPulse, double noiseSizeScale, double noiseIntensityScale, double SxFactor,
	                          double SyFactor, double attenuationCoefficient, double beamSmoothness, int convolutionParallelRuns);
	void setPostProcessingParams(double RFNoise, double TGCScaleFactor, double TGCAlpha, double rejectThreshold, double scaleExponent1,
	                             double scaleExponent2);
	void setFlip(bool sliceFlipX, bool sliceFlipY, bool dataFlipX, bool dataFlipY);
	void setScatterTextures(std::unique_ptr<SharedImageSet> textures);
	/// Two single-precision volumes of x by y by z voxels of noise uniform in
	/// [0, 1), made on the GPU (seeds 0 and 1) and synchronised to memory: the
	/// scatterers the tracer samples. Needs the thread's OpenGL context;
	/// throws std::runtime_error without one.
	std::unique_ptr<SharedImageSet> generateRandomTextures(int x, int y, int z) const;

	/// Throws away every cached simulation state so that the next frame rebuilds it.
	void removeData();
	/// How often cached data was discarded; lets panels and tests see that a change reached the tracer.
	int cachedDataDiscards() const { return m_discards; }

	/// Emits the parameters-changed signal of the configurable base.
	void parametersChanged();

	SyntheticUltrasoundSweepAlgorithm* syntheticSweepAlgorithm() const { return m_syntheticSweepAlgorithm.get(); }
	/// The sweep the simulation follows: the given one, or the last synthetic one.
	UltrasoundSweep* sweep() const { return m_sweep; }
	/// The volume the simulation reads: the tissue volume after a conversion, else the label map.
	SharedImageSet* labelMap() const { return m_labelMap; }
	SharedImageSet* tissueVolume() const { return m_tissueVolume.get(); }
	const FrameGeometry& frameGeometry() const { return *m_frameGeometry; }
	SharedImageSet* scatterTextures() const { return m_scatterTextures.get(); }

	/// Makes the 4-channel gradient of the smoothed tissue indices once on the
	/// GPU (per millimetre in x, y, z, then the magnitude); true when it
	/// exists. Needs the thread's OpenGL context; false without one.
	bool computeGradient();
	SharedImage* gradientVolume() const { return m_gradientVolume.get(); }

	// Settings, each stored under its configuration key.
	double attenuationCoefficient = 0.1;
	double gain = 0.0;
	double depth = 100.0;
	double elementsHeight = 2.0;
	double soundSpeed = 1540.0;
	double signalFreq = 2.0;
	double noiseSizeScale = 4.0;
	double noiseIntensityScale = 1.0;
	double waveWidth = 2.0;
	double SxFactor = 6.0;
	double SyFactor = 3.0;
	double wavePerPulse = 2.0;
	double intensityThreshold = 0.000001;
	double RFNoise = 0.00001;
	double TGCScaleFactor = 0.01;
	double TGCAlpha = 0.5;
	double rejectThreshold = 0.0;
	double scaleExponent1 = 1.0;
	double scaleExponent2 = 0.5;
	double focusDepth = 40.0;
	double beamSmoothness = 6.0;
	double reflectFactor = 1.0;
	int elevationRayCount = 10;
	int linesCount = 128;
	int axialSamplePoints = 512;
	int rayCount = 5376;
	int multReflection = 0;
	int hilbertLength = 8;
	int convolutionParallelRuns = 2;
	std::array<bool, 4> flips{false, false, false, false};
	bool envelopeEnabled = true;

	// The frame pipeline: `simulateFrame` for each frame of the echo buffer,
	// then `logCompress` over the whole buffer, then `scanlinesToFrame` for
	// each frame. Needs the thread's OpenGL context and OpenCL.

	/// The pose and size of the frame to simulate (frame x lateral, y axial, z elevational).
	Slice& slice() { return m_slice; }
	/// Traces one frame (`linesCount` x `axialSamplePoints` values, sample-major)
	/// into `frame`. False, with the cause logged, when the frame could not be
	/// made (no gradient, a geometry other than linear or convex, a failed
	/// trace); after a failed trace the frame is all zeros.
	bool simulateFrame(float* frame);
	/// Receiver noise and depth gain on one frame; row 0 is left as it is.
	void TGC(float* frame);
	/// Replaces the n values of a line by their envelope, from a Hilbert
	/// filter of m taps; the first and last m/2 values become 0.
	void envelopeDetectionConv(double* line, unsigned n, unsigned m);
	/// The echo buffer of the frames of a slice or sweep, one after the other.
	std::vector<float>& rfFrame() { return m_rfFrame; }
	/// Scales the whole echo buffer to a maximum of 1 with the compression
	/// exponent; a buffer of zeros stays zero.
	void logCompress();
	/// The 8-bit B-mode frame of one frame of the echo buffer, in the frame
	/// geometry (linear as it is, convex scan-converted on the GPU).
	void scanlinesToFrame(const float* frame);
	std::shared_ptr<SharedImage> outputFrame() const { return m_outputFrame; }
	void setOutputFrame(std::shared_ptr<SharedImage> frame) { m_outputFrame = std::move(frame); }
	/// The width over which the lines of a linear probe are spread, millimetres.
	double lateralWidth = 7.0;
	/// The OpenCL copy of an image, made once from its memory and cached until `removeData`.
	ClImage* getClImage(SharedImage& image);

	/// The setting that `compute` cannot simulate, or empty when all can be.
	std::string invalidSetting() const;
	/// Whether the ray tree the counts ask for (lines x elevation rays roots,
	/// `multReflection` + 1 levels) fits in 32-bit node counts and in memory.
	bool rayTreeFits() const;

private:
	bool changeLabelMapToTissues();

	SharedImageSet* m_labelMap = nullptr;
	std::unique_ptr<SharedImageSet> m_tissueVolume;
	std::unique_ptr<SharedImage> m_gradientVolume;
	UltrasoundSweep* m_sweep = nullptr;
	std::unique_ptr<FrameGeometry> m_frameGeometry;
	std::array<std::vector<double>, 4> m_envelopeBuffers;
	std::map<Medium, SimulationMedium> m_tissues;
	std::unique_ptr<SyntheticUltrasoundSweepAlgorithm> m_syntheticSweepAlgorithm;
	std::shared_ptr<SignalConnection> m_poseConnection;
	std::unique_ptr<SharedImageSet> m_scatterTextures;
	int m_discards = 0;

	bool traceFrame(float* frame);
	std::unique_ptr<UltrasoundSweep> computeSweep();
	void runSweep();
	/// Takes the lateral width, extents, geometry and depth of frames from the sweep.
	void adoptSweepGeometry();
	Eigen::Matrix4d flipMatrix() const;
	bool simulateOneFrame(const Eigen::Matrix4d& pose);

	std::unique_ptr<UltrasoundSweep> m_outputSweep;
	std::unique_ptr<UltrasoundSweep> m_simulatedSweep;
	Slice m_lastSlice;
	void convolve(const double* signal, double* result, const double* filter, int n, int m) const;

	Slice m_slice;
	std::vector<float> m_rfFrame;
	std::shared_ptr<SharedImage> m_outputFrame;
	std::unique_ptr<SharedImage> m_scanlineFrame;
	std::unique_ptr<ClRayModel> m_rayModel;
	std::unique_ptr<ClRayTracing> m_rayTracer;
	std::unordered_map<const SharedImage*, std::unique_ptr<ClImage>> m_clImageCache;
};

/// The lookup from 8-bit label values to tissue indices that the label names
/// give (unnamed values are Background); logs the match of every label.
std::array<std::uint8_t, 256> labelToTissueTable(const std::map<int, std::string>& labelNames,
                                                 const std::map<Medium, SimulationMedium>& tissues);

}    // namespace Talvoren::US

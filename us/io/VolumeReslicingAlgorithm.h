#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren {
namespace GL {
class ImageProgram;
}
class DataList;
class GlImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Cuts a volume at every frame pose of a sweep, so that the volume is seen
/// as the probe would have seen it. The result is a copy of the sweep whose
/// frames hold the volume's values; for a label map a plain label image set
/// with the same poses; with several slices per frame one thin volume per
/// frame, centred on the frame's plane.
///
/// A sweep with gating metadata (a phase for every frame) over a sequence of
/// volumes takes each frame from the volume of its phase; otherwise every
/// frame comes from the focused volume.
///
/// The cuts are sampled on the GPU: `compute` needs the host's OpenGL context
/// current on the calling thread. Only the sweep's selected frames are cut.
class VolumeReslicingAlgorithm : public Algorithm
{
public:
	/// How the volume is sampled between voxel centres.
	enum InterpolationMode : int
	{
		Nearest = 0,
		Linear = 1
	};

	VolumeReslicingAlgorithm(SharedImageSet* volume, const UltrasoundSweep* sweep);
	~VolumeReslicingAlgorithm() override;

	/// Exactly a volume (a single one or a set of them, of any modality) and a
	/// sweep.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<InterpolationMode> interpolationMode{"Interpolation mode", Linear, this};

	/// Written wherever a frame lies outside the volume, in the volume's
	/// intensities (0 ... 255 for an 8-bit volume), as in compounding.
	void setBackgroundIntensity(double value)
	{
		m_background = value;
		m_backgroundNormalised = false;
	}
	/// In the volume's intensities; a value of an older configuration is
	/// shown as such once the volume is known.
	double backgroundIntensity() const;
	void setUse2dDisplayOptions(bool use) { m_use2dDisplayOptions = use; }
	bool use2dDisplayOptions() const { return m_use2dDisplayOptions; }
	/// An odd number of parallel slices per frame; above 1 gives frame volumes.
	void setSlicesPerFrame(int slices) { m_slicesPerFrame = slices; }
	int slicesPerFrame() const { return m_slicesPerFrame; }
	/// Millimetres between the parallel slices of one frame.
	void setSliceSpacing(double spacing) { m_sliceSpacing = spacing; }
	double sliceSpacing() const { return m_sliceSpacing; }
	/// Whether a label-map volume gives a plain label image set (else a sweep).
	void setLabelsAsImageSets(bool on) { m_labelsAsImageSets = on; }
	bool labelsAsImageSets() const { return m_labelsAsImageSets; }

private:
	int run();
	/// Samples the volume over every pixel of `target` (one slice per frame
	/// plane offset), the target laid out as a frame at `pose`.
	/// The largest value of the volume's pixel type that a shader reads as
	/// 1.0; 0 for types read as they are, or while no volume is known.
	double normalisedMaximum() const;
	bool renderCut(GlImage& volume, const Eigen::Matrix4d& volumeWorldToTexture, GlImage& target, const Eigen::Vector3d& targetSpacing,
	               const Eigen::Matrix4d& pose);

	SharedImageSet* m_volume = nullptr;
	const UltrasoundSweep* m_sweep = nullptr;
	double m_background = 0.0;
	// Older configurations stored the value as a normalised texture holds
	// it (0 ... 1 over the range of 8- and 16-bit types).
	bool m_backgroundNormalised = false;
	bool m_use2dDisplayOptions = false;
	int m_slicesPerFrame = 1;
	double m_sliceSpacing = 1.0;
	bool m_labelsAsImageSets = true;
	bool m_nearest = false;    // the mode used by the running computation
	std::unique_ptr<GL::ImageProgram> m_program;
	std::unique_ptr<UltrasoundSweep> m_reslicedSweep;
	std::unique_ptr<SharedImageSet> m_frameVolumes;
};

}    // namespace Talvoren::US

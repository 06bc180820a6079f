#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gl/ParametricDeformation.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Talvoren {
class Data;
class SharedImageSet;
namespace GL {
class Sampler;
class ShaderStorageBuffer;
}    // namespace GL
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Tissue compressed under a pressing probe, modelled by stretching every
/// frame of a sweep in depth: `createAndApply` enlarges the frames by a margin
/// above and below and attaches one shared instance to every frame; the two
/// parameters (compression in percent, strength) are what an optimiser
/// varies. Two-dimensional and per frame, evaluated on the GPU only, through
/// "TalvorenUS/SweepStretchDeformation.glh" or, with a distance volume,
/// "TalvorenUS/SweepStretchDeformationDistanceVolume.glh"; the rule both
/// follow is written down in docs/conventions.md.
///
/// The include reads two storage blocks, prefix + "Info" (eight words) and
/// prefix + "PerFrameInfo" (16 bytes a frame, 64 with a distance volume), the
/// uniform prefix + "FrameIndex" (the sampled frame's index in the sweep) and,
/// with a distance volume, the sampler "u_distanceVolume".
///
/// A copy keeps its source's two parameters, so a clone evaluates as its
/// source does. Buffers and sampler are made on the first binding, so the
/// deformation can be created and configured without a GL context. A
/// deformation whose sweep was deleted binds nothing.
class GlSweepStretchDeformation
    : public ParametricDeformation
    , public SignalReceiver
{
public:
	GlSweepStretchDeformation(const UltrasoundSweep& sweep, double scaleY, const SharedImageSet* distanceVolume);
	GlSweepStretchDeformation(const GlSweepStretchDeformation& other);
	~GlSweepStretchDeformation() override;

	/// Enlarges the sweep's frames by `margin` mm above and below, attaches one
	/// shared deformation to every frame and starts it at (0.25, 0.5). A stretch
	/// already on the sweep is replaced, its margin taken off first. Throws
	/// std::invalid_argument for a sweep without frames or height.
	static std::shared_ptr<GlSweepStretchDeformation> createAndApply(UltrasoundSweep& sweep, double margin,
	                                                                  const SharedImageSet* distanceVolume);
	/// Takes the stretch off: the height before it comes back and no frame keeps a deformation.
	static void remove(UltrasoundSweep& sweep);

	std::unique_ptr<Deformation> clone() const override;
	using Deformation::displacement;
	/// No CPU evaluation: zero.
	Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return Eigen::Vector3d::Zero(); }
	bool isIdentity() const override { return false; }
	void setIdentity() override {}
	int dimension() const override { return 2; }
	std::string id() const override { return "GlSweepStretchDeformation"; }

	/// Exactly two values: the compression in percent and the strength; others are ignored.
	void setParameters(const std::vector<double>& p) override;
	void parameters(std::vector<double>& out) const override;
	int numberOfParameters() const override { return 2; }

	/// The circle that presses frame `frame` (mm about the frame centre) and its strength.
	void setFrameParameters(const SharedImage* frame, const Eigen::Vector2d& centre, double radius, double strength);
	/// The stored record of a frame (normalised units), zeros when it has none.
	std::array<float, 4> frameParameters(const SharedImage* frame) const;

	double scaleY() const { return m_scaleY; }
	const UltrasoundSweep* sweep() const { return m_sweep; }
	const SharedImageSet* distanceVolume() const { return m_distanceVolume; }

	using GlDeformation::setIncludeArguments;
	int setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) const override;

	/// The buffers as the last binding left them, for tests; null before it.
	const GL::ShaderStorageBuffer* infoBuffer() const { return m_infoBuffer.get(); }
	const GL::ShaderStorageBuffer* perFrameBuffer() const { return m_perFrameBuffer.get(); }

	/// No settings.
	void configure(const Properties*) override {}
	void configuration(Properties*) const override {}

private:
	void connectSignals();
	void markOutOfDate() { m_buffersOutOfDate = true; }
	void onSweepDeleted(Data* data);
	void onDistanceVolumeDeleted(Data* data);
	void updateBuffers() const;

	const UltrasoundSweep* m_sweep = nullptr;
	mutable std::unique_ptr<GL::ShaderStorageBuffer> m_infoBuffer;
	mutable std::unique_ptr<GL::ShaderStorageBuffer> m_perFrameBuffer;
	mutable std::unique_ptr<GL::Sampler> m_sampler;
	mutable std::unordered_map<const SharedImage*, std::array<float, 4>> m_frameRecords;
	const SharedImageSet* m_distanceVolume = nullptr;
	std::array<double, 2> m_parameters{0.0, 0.0};
	double m_scaleY = 1.0;
	mutable bool m_buffersOutOfDate = true;
};

}    // namespace Talvoren::US

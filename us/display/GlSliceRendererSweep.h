#pragma once

#include "sdk/display/GlSliceRenderer.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Talvoren {
class GlImage;
class GlSliceRendererImage;
class SharedImageSet;
namespace GL {
class Framebuffer;
class GlSharpenFilter;
class Program;
}    // namespace GL
}    // namespace Talvoren

namespace Talvoren::US {

class GlSweepReconstruction;
class UltrasoundSweep;

/// Draws a sweep into 2D views. A view in the plane of the sweep's current
/// frame shows that frame pixel for pixel through the platform's image
/// renderer; any other plane is reconstructed from the frames on the GPU,
/// optionally sharpened by unsharp masking against a smoothed copy, more
/// strongly where frames are cut across than where they lie in the plane.
class GlSliceRendererSweep : public GlSliceRenderer
{
public:
	enum CompoundingMode : int
	{
		DirectRendering = 0,
		BackwardCompounding = 1
	};
	enum InterpolationMode : int
	{
		Nearest = 0,
		Linear = 1
	};

	GlSliceRendererSweep();
	~GlSliceRendererSweep() override;

	/// Reads the settings present; the two sharpen values are clamped to [0, 1].
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::string name() const override { return "Ultrasound Sweep Rendering"; }
	bool accepts(const Data* data) const override;
	void render(const GL::ViewState& viewState, const Slice& slice, const Data& data, const DisplayOptions2d& options, bool flag) override;
	Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane) override;
	Eigen::Vector2d extent(const Slice& slice, const Data& data) override;

	CompoundingMode compoundingMode() const { return m_compoundingMode; }
	void setCompoundingMode(CompoundingMode mode) { m_compoundingMode = mode; }
	InterpolationMode interpolationMode() const { return m_interpolationMode; }
	void setInterpolationMode(InterpolationMode mode) { m_interpolationMode = mode; }
	/// Draws all frames whatever the sweep's selection.
	bool showAll() const { return m_showAll; }
	void setShowAll(bool all) { m_showAll = all; }

	/// Both clamped to [0, 1]; a factor of 0 turns sharpening off.
	void setSharpening(double factor, double angleWeighting);
	double sharpenFactor() const { return m_sharpenFactor; }
	double sharpenAngleWeighting() const { return m_sharpenAngleWeighting; }

	/// The frame thickness of the backward mode (mm).
	void setFrameThickness(double thickness);
	double frameThickness() const;
	/// The gap limit of the direct mode (mm).
	void setMaxDistance(double distance);

	/// How far a view plane may lie from the frame plane and still show the frame itself.
	void setOriginalPlaneTolerance(double translation, double angleDegrees);
	void setOriginalPlaneTranslationTolerance(double translation);
	double originalPlaneTranslationTolerance() const { return m_translationTolerance; }
	void setOriginalPlaneAngleTolerance(double degrees);
	double originalPlaneAngleTolerance() const;

	/// Whether the slice lies in the plane of `frame` within the tolerances,
	/// or in that plane turned by 180° about the frame's x axis (then
	/// `flipped` is set true; it is set false for the first case and left
	/// alone when neither holds). Shifts within the plane do not matter.
	bool isOriginalPlane(const Slice& slice, const Eigen::Matrix4d& frame, bool* flipped) const;

	/// The smoothing kernel for a view whose pixels step `pixelSize` mm: about
	/// 3 mm across, odd, at most 101 pixels; 0 when the size gives none (0 or not finite).
	static int sharpenKernelSize(double pixelSize);

	/// The reconstruction engine, null when it could not be made.
	const GlSweepReconstruction* engine() const { return m_engine.get(); }
	/// How often the offscreen images of sharpening were made (they follow the view's size).
	int offscreenImageGenerations() const { return m_imageGenerations; }
	const GlImage* intensityImage() const { return m_intensity.get(); }

	/// The sweep's box as a pose and its extent: x across the frames, y along
	/// their depth, z from the first frame to the last. Always finite.
	static void boundingTransform(const SharedImageSet& set, Eigen::Matrix4d& pose, Eigen::Vector3d& extent);

	/// The mask the frame in its own plane is drawn through: on the focus
	/// frame's grid, 0 outside the sweep's mask (or, for a sweep without one,
	/// outside its fan); null when every pixel is drawn. Made again only when
	/// the mask or the frame's grid changes.
	const GlImage* frameMask(const UltrasoundSweep& sweep);

private:
	bool engineMissing(const char* what) const;
	bool prepareSharpening(const GL::ViewState& viewState, int& kernel);
	void drawSharpened();

	std::unique_ptr<GlSweepReconstruction> m_engine;
	std::unique_ptr<GlSliceRendererImage> m_planeRenderer;
	InterpolationMode m_interpolationMode = Linear;
	CompoundingMode m_compoundingMode = DirectRendering;
	bool m_showAll = false;
	std::unique_ptr<GL::Framebuffer> m_framebuffer;
	std::unique_ptr<GL::Program> m_sharpenProgram;
	bool m_sharpenProgramFailed = false;
	std::unique_ptr<GL::GlSharpenFilter> m_sharpenFilter;
	std::unique_ptr<GlImage> m_intensity;
	std::unique_ptr<GlImage> m_distance;
	std::unique_ptr<GlImage> m_angle;
	std::unique_ptr<GlImage> m_depth;
	std::unique_ptr<GlImage> m_smoothed;
	std::unique_ptr<GlImage> m_frameMask;
	std::string m_frameMaskKey;
	int m_imageGenerations = 0;
	double m_sharpenFactor = 0.0;
	double m_sharpenAngleWeighting = 0.5;
	double m_angleTolerance = 1e-6;          // radians
	double m_translationTolerance = 1e-6;    // mm
};

}    // namespace Talvoren::US

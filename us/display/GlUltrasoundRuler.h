#pragma once

#include "sdk/display/GlObject.h"
#include "sdk/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class GlImage;
namespace GL {
class Framebuffer;
class TextRenderer;
class VertexBuffer;
struct ViewState;
}    // namespace GL
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;
class UltrasoundMetadata;
class UltrasoundSweep;

/// A depth scale beside an ultrasound frame in a 2D view: ticks every step
/// and half step along the probe's depth axis, numbers with their unit, and
/// on request the focal depths, the probe's orientation mark and the region
/// of interest of the frame's metadata.
///
/// The placement (start at the probe tip's depth, end at the fan's depth,
/// both on the image's left or right edge, in frame pixels) changes only
/// through `setSweep`, `setImageWithGeometry` and `setDrawOnRightSide`;
/// everything else is worked out from the view on every draw. Labels are
/// rendered once into images and kept until the dpi scale or the colour
/// changes.
class GlUltrasoundRuler : public GlObject
{
public:
	/// What `rulerSteps` chooses.
	struct Steps
	{
		double step = 0.0;    ///< centimetres between labelled ticks
		int labelled = 0;     ///< labelled steps after the zero tick
		int halfSteps = 0;    ///< half steps after the zero tick
	};

	/// Units of the numbers.
	enum class Unit
	{
		Centimetre,
		Millimetre,
		Micrometre,
	};

	GlUltrasoundRuler();
	~GlUltrasoundRuler() override;

	/// Pose, metadata, geometry and descriptor of the sweep's focus frame;
	/// null or an empty sweep leaves the ruler without a descriptor.
	void setSweep(const UltrasoundSweep* sweep);
	/// Places the ruler for the image and geometry; null changes nothing, and
	/// so does a geometry and descriptor equal to the ones it has. A geometry
	/// that cannot be put into millimetres is logged and changes nothing.
	void setImageWithGeometry(const ImageDescriptor& descriptor, std::unique_ptr<FrameGeometry> geometry);
	/// Focal depth and region of interest of the metadata (none for null).
	void updateFromMetaData(const UltrasoundMetadata* metadata);
	/// True without a descriptor, or when spacing or dimensions differ.
	bool compareImageDescriptor(const ImageDescriptor& descriptor) const;

	bool drawOnRightSide() const { return m_drawOnRightSide; }
	void setDrawOnRightSide(bool right);

	const Eigen::Vector4d& color() const { return m_color; }
	/// Empties the label cache, whose images carry the old colour.
	void setColor(const Eigen::Vector4d& rgba);
	const Eigen::Vector4d& secondaryColor() const { return m_secondaryColor; }
	void setSecondaryColor(const Eigen::Vector4d& rgba) { m_secondaryColor = rgba; }
	void setTicksLineWidth(float width) { m_ticksLineWidth = width; }
	/// Millimetres the zero of the scale moves towards the probe.
	void setDepthOffset(double millimetres) { m_depthOffset = millimetres; }
	void setPerpendicularViewLateralOffset(double offset) { m_perpendicularViewLateralOffset = offset; }
	/// Granularity of the measured length, relative to the step multiplier.
	void setRulerLengthTolerance(double tolerance) { m_rulerLengthTolerance = tolerance; }
	double rulerLengthTolerance() const { return m_rulerLengthTolerance; }
	void setRenderFocalDepths(bool render) { m_renderFocalDepths = render; }
	void setRenderOrientationIndicator(bool render) { m_renderOrientationIndicator = render; }
	/// A caption near the ruler's start; empty shows none.
	void setLabelText(const std::string& text) { m_labelText = text; }

	/// Placement, in frame pixels.
	const Eigen::Vector2d& start() const { return m_start; }
	const Eigen::Vector2d& end() const { return m_end; }
	/// Whether the orientation mark will be drawn: switched on and placed.
	bool orientationMarkShown() const { return m_renderOrientationIndicator && m_indicatorPlaced; }
	const Eigen::Vector2d& indicatorPosition() const { return m_indicatorPosition; }
	const Eigen::Vector2d& indicatorDirection() const { return m_indicatorDirection; }
	const std::vector<double>& focalDepths() const { return m_focalDepths; }
	const std::vector<Eigen::Vector3d>& regionOfInterest() const { return m_roi; }
	const Eigen::Matrix4d& framePose() const { return m_framePose; }
	bool hasImage() const { return m_descriptor != nullptr; }

	/// The step, labelled steps and half steps of a ruler `length`
	/// centimetres long shown at `pixelsPerCm` screen pixels per centimetre;
	/// lengths of 0 or not finite give only the zero tick.
	Steps rulerSteps(double length, double pixelsPerCm) const;
	/// The unit of a ruler that long (centimetres, after halving for circular fans).
	static Unit unitFor(double length);
	/// A label value in centimetres as the unit shows it ("{:g}").
	static std::string formatValue(double centimetres, Unit unit);
	static const char* unitText(Unit unit);

	/// Labels rendered since the cache was last emptied.
	size_t labelCacheSize() const { return m_labels.size(); }
	/// Label images rendered in the ruler's life, cached ones counted once.
	size_t labelsRendered() const { return m_labelsRendered; }

	void draw(const GlView& view) override;
	/// Empty: the ruler never enlarges a view's bounds.
	Geometry::AlignedBox bounds() const override { return {}; }
	std::string typeName() const override { return "GlUltrasoundRuler"; }

private:
	const GlImage& label(const std::string& text);
	void drawLabel(const std::string& text, const Eigen::Vector2d& at, bool outwardRight, const GL::ViewState& screen);
	void drawLines(const std::vector<Eigen::Vector3d>& vertices, unsigned mode);
	bool circular() const;

	std::unique_ptr<ImageDescriptor> m_descriptor;
	std::unique_ptr<FrameGeometry> m_geometry;
	Eigen::Matrix4d m_framePose = Eigen::Matrix4d::Identity();
	std::vector<double> m_focalDepths;
	Eigen::Vector4d m_color{1, 1, 1, 1};
	Eigen::Vector4d m_secondaryColor{1, 0.5, 0, 1};
	float m_ticksLineWidth = 1.0f;
	Eigen::Vector2d m_start = Eigen::Vector2d::Zero();
	Eigen::Vector2d m_end = Eigen::Vector2d::Zero();
	std::vector<Eigen::Vector3d> m_roi;
	bool m_renderOrientationIndicator = false;
	bool m_indicatorPlaced = false;
	Eigen::Vector2d m_indicatorPosition = Eigen::Vector2d::Zero();
	Eigen::Vector2d m_indicatorDirection = Eigen::Vector2d::Zero();
	std::string m_labelText;
	double m_depthOffset = 0.0;
	bool m_drawOnRightSide = false;
	bool m_renderFocalDepths = true;
	double m_perpendicularViewLateralOffset = 10.0;
	double m_rulerLengthTolerance = 0.25;

	// GL resources of the context that draws, made on the first draw there.
	void* m_context = nullptr;
	std::unique_ptr<GL::Framebuffer> m_framebuffer;
	std::unique_ptr<GL::VertexBuffer> m_square;
	std::unique_ptr<GL::VertexBuffer> m_lines;
	std::unique_ptr<GL::TextRenderer> m_text;
	std::map<std::string, std::unique_ptr<GlImage>> m_labels;
	double m_cachedDpiScale = 0.0;
	size_t m_labelsRendered = 0;
};

}    // namespace Talvoren::US

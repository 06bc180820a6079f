#pragma once

#include "sdk/display/GlAnnotation.h"
#include "us/sweep/FrameGeometry.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace Talvoren::GL {
class VertexBuffer;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// The outline ("fan") of one frame geometry drawn over a 2D view: its edges
/// as line strips and, on request, its control points as round dots.
///
/// The annotation keeps its own copy of the geometry in image coordinates
/// (millimetres) with the fan built from it. The fan editor
/// (`FanAnnotationManipulator`) drags that copy's edges and control points
/// through the fan's callbacks; the drawn outline changes only when someone
/// calls `updatePoints`, usually a listener of the editor with `geometry()`.
class GlFanGeometry : public GlAnnotation
{
public:
	/// Throws std::runtime_error when a pixel geometry has no valid descriptor.
	explicit GlFanGeometry(const FrameGeometry& geometry);
	/// The sweep's geometry; throws on a sweep without frames.
	explicit GlFanGeometry(UltrasoundSweep& sweep);
	~GlFanGeometry() override;

	/// Replaces the copy and rebuilds the fan. A geometry that cannot be put
	/// into millimetres throws and leaves the annotation as it was. Passing
	/// the annotation's own `geometry()` is allowed.
	void updatePoints(const FrameGeometry& geometry);

	/// The copy in image coordinates, edited by the fan's callbacks.
	const FrameGeometry& geometry() const { return *m_geometry; }
	FrameGeometry& geometry() { return *m_geometry; }
	/// The fan as built by the last `updatePoints`.
	const FrameGeometry::Fan& fan() const { return m_fan; }
	FrameGeometry::Fan& fan() { return m_fan; }
	const ImageDescriptor& imgDesc() const { return m_geometry->imgDesc(); }

	bool controlPointsShown() const { return m_showControlPoints; }
	void showControlPoints(bool show) { m_showControlPoints = show; }

	/// Colours (RGBA) of the edges by index; edges past the list's end take
	/// the annotation colour. An empty optional clears them.
	void setEdgeColors(std::optional<std::vector<Eigen::Vector4d>> colors) { m_edgeColors = std::move(colors); }
	const std::optional<std::vector<Eigen::Vector4d>>& edgeColors() const { return m_edgeColors; }

	/// Edges and control points through the annotation's matrix, which
	/// places the fan on its frame (`FanPlacement`); the editor
	/// (`FanAnnotationManipulator`) hit-tests through the same matrix.
	void draw(const GlView& view) override;
	/// The fan's box in its own coordinates, without the matrix.
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlFanGeometry"; }

protected:
	unsigned primitive() const override;

private:
	std::unique_ptr<FrameGeometry> m_geometry;
	FrameGeometry::Fan m_fan;
	bool m_showControlPoints = false;
	std::optional<std::vector<Eigen::Vector4d>> m_edgeColors;
	std::unique_ptr<GL::VertexBuffer> m_buffer;
	void* m_bufferContext = nullptr;
};

}    // namespace Talvoren::US

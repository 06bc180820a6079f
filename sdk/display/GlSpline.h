#pragma once

#include "sdk/display/GlAnnotation.h"
#include "sdk/lib/Spline.h"

#include <optional>

namespace Talvoren {

/// A spline annotation: its points are the control points of the `Spline`
/// it owns, drawn as the smooth curve through them. Algorithms that read the
/// curve keep a pointer to `spline()`; it lives as long as the annotation and
/// announces its end through `Spline::aboutToBeDeleted`.
class GlSpline : public GlAnnotation
{
public:
	GlSpline();
	~GlSpline() override;

	Spline* spline() { return &m_spline; }
	const Spline* spline() const { return &m_spline; }

	/// The control points; the curve follows them.
	void setPoints(const std::vector<Eigen::Vector3d>& points) override;
	/// The curve as drawn: the control points, or samples along the curve between them.
	std::vector<Eigen::Vector3d> curve() const;

	/// Diameter of the control points' dots in pixels; 0: the annotations' default.
	void setPointSize(double pixels) { m_pointSize = pixels > 0.0 ? pixels : 0.0; }
	double pointSize() const override;
	/// Colour of the control points' dots, when it differs from the curve's.
	void setPointColor(const Eigen::Vector3d& rgb) { m_pointColor = rgb.cwiseMax(0.0).cwiseMin(1.0); }
	const std::optional<Eigen::Vector3d>& pointColor() const { return m_pointColor; }
	/// A closed curve joins its last point to its first.
	void setClosed(bool closed) { m_curve->setClosed(closed); }
	bool closed() const { return m_curve->closed(); }
	/// Whether views show the annotation's label beside it.
	void setLabelVisible(bool visible) { m_labelVisible = visible; }
	bool labelVisible() const { return m_labelVisible; }

	std::string typeName() const override { return "GlSpline"; }
	void draw(const GlView& view) override;

protected:
	unsigned primitive() const override;

private:
	Spline m_spline;
	/// Drawn in place of the control points, resampled whenever they change.
	std::unique_ptr<GlPolyLine> m_curve;
	double m_pointSize = 0.0;
	std::optional<Eigen::Vector3d> m_pointColor;
	bool m_labelVisible = true;
};

}    // namespace Talvoren

#pragma once

#include "sdk/display/GlAnnotation.h"
#include "sdk/lib/Spline.h"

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

	std::string typeName() const override { return "GlSpline"; }
	void draw(const GlView& view) override;

protected:
	unsigned primitive() const override;

private:
	Spline m_spline;
	/// Drawn in place of the control points, resampled whenever they change.
	std::unique_ptr<GlPolyLine> m_curve;
};

}    // namespace Talvoren

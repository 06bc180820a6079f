#include "sdk/display/GlSpline.h"

#include <epoxy/gl.h>

namespace Talvoren {

namespace {
// Enough samples per segment for a curve that looks smooth at any usual zoom.
constexpr int samplesPerSegment = 16;
}    // namespace

GlSpline::GlSpline() : m_curve(std::make_unique<GlPolyLine>()) {}

GlSpline::~GlSpline() = default;

void GlSpline::setPoints(const std::vector<Eigen::Vector3d>& points)
{
	m_spline.setControlPoints(points);
	m_curve->setPoints(curve());
	GlAnnotation::setPoints(points);
}

std::vector<Eigen::Vector3d> GlSpline::curve() const
{
	const int n = m_spline.numControlPoints();
	if (n < 2)
		return m_spline.controlPoints();
	std::vector<Eigen::Vector3d> samples;
	m_spline.getUniformSamples((n - 1) * samplesPerSegment + 1, samples);
	return samples;
}

void GlSpline::draw(const GlView& view)
{
	// The control points stay visible as dots, so that the user sees where to grab them.
	m_curve->setColor(color());
	m_curve->setAlpha(alpha());
	m_curve->setLineWidth(lineWidth());
	m_curve->setMatrix(matrix());
	m_curve->draw(view);
	if (!m_pointColor)
	{
		GlAnnotation::draw(view);
		return;
	}
	const Eigen::Vector3d curveColor = color();
	setColor(*m_pointColor);
	GlAnnotation::draw(view);
	setColor(curveColor);
}

double GlSpline::pointSize() const
{
	return m_pointSize > 0.0 ? m_pointSize : GlAnnotation::pointSize();
}

unsigned GlSpline::primitive() const
{
	return GL_POINTS;
}

}    // namespace Talvoren

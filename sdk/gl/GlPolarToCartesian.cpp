/*
 * Sets up and runs the shader that resamples between polar and Cartesian frames. The settings are
 * only stored until `compute`, which derives depth, apex and half angle from them and from the
 * image spacings, then hands all of it to one program used for both directions.
 */
#include "sdk/gl/GlPolarToCartesian.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Talvoren {

GlPolarToCartesian::GlPolarToCartesian() = default;

GlPolarToCartesian::~GlPolarToCartesian() = default;

void GlPolarToCartesian::setParam(float angle, float radius, float depthOffset, bool reverseLines, bool bottomUp)
{
	m_angle = angle;
	m_radius = radius;
	m_depthOffset = depthOffset;
	m_reverseLines = reverseLines;
	m_bottomUp = bottomUp;
}

Eigen::Vector2d GlPolarToCartesian::defaultApex(double depth) const
{
	// Degrees of the full angle to radians of the half angle: 90 gives pi / 4.
	const double h = m_angle * std::numbers::pi / 360.0;
	const double c = std::cos(h);
	double top = 0.0;
	double bottom = 0.0;
	if (m_flat)
	{
		// Every line runs `depth` from the face: the box spans the face to the
		// end of the centre line.
		const double face = m_radius * c;
		top = face;
		bottom = face + m_depthOffset + depth;
	}
	else
	{
		const double near = m_radius;
		const double far = m_radius + m_depthOffset + depth;
		// Up to a half angle of 90 degrees the ends of the near arc are topmost; beyond it the
		// cosine is negative and the ends of the far arc are. With 90 degrees, radius 10, no
		// offset and depth 50, top is 7.07 and bottom 60, so the apex lies 33.54 above the image
		// centre.
		top = std::min({near * c, far * c, near});
		bottom = far;
	}
	const double centre = 0.5 * (top + bottom);
	return {0.0, m_bottomUp ? centre : -centre};
}

bool GlPolarToCartesian::compute(const GlImage& input, GlImage& output)
{
	if (m_angle == 0.f)
		return false;
	// Depth and row spacing belong to the polar side, which is the output when inverting.
	const GlImage& polar = m_inverse ? output : input;
	const double rowSpacing = polar.spacing().y();
	// Written as negated comparisons so that NaN spacings are refused too.
	if (!(rowSpacing > 0.0) || !(input.spacing().x() > 0.0) || !(output.spacing().x() > 0.0))
		return false;
	if (!m_program)
		m_program = std::make_unique<GL::ImageProgram>("TalvorenGL/PolarToCartesian.frag", "", false, GL::ImageProgram::Pixels, GL::CompileNow);
	if (!m_program->isCompiled() || !m_program->enable())
		return false;

	const double depth = polar.height() * rowSpacing;
	// An apex set by the caller wins over the centred one.
	const Eigen::Vector2d apex = m_apex.value_or(defaultApex(depth));
	const double h = m_angle * std::numbers::pi / 360.0;
	auto& p = *m_program;
	p.setArgument("u_input", &input);
	p.setArgument("u_inputSize", Eigen::Vector2f(static_cast<float>(input.width()), static_cast<float>(input.height())));
	p.setArgument("u_inputSpacing", Eigen::Vector2d(input.spacing().head<2>()));
	p.setArgument("u_outputSize", Eigen::Vector2f(static_cast<float>(output.width()), static_cast<float>(output.height())));
	p.setArgument("u_outputSpacing", Eigen::Vector2d(output.spacing().head<2>()));
	p.setArgument("u_polarSize", Eigen::Vector2f(static_cast<float>(polar.width()), static_cast<float>(polar.height())));
	p.setArgument("u_rowSpacing", rowSpacing);
	p.setArgument("u_apex", apex);
	p.setArgument("u_halfAngle", h);
	p.setArgument("u_radius", static_cast<double>(m_radius));
	p.setArgument("u_depthOffset", static_cast<double>(m_depthOffset));
	// Distance from the apex to a flat face along the centre line; a curved face passes 0.
	p.setArgument("u_faceDepth", m_flat ? m_radius * std::cos(h) : 0.0);
	p.setArgument("u_flat", m_flat);
	p.setArgument("u_reverseLines", m_reverseLines);
	p.setArgument("u_bottomUp", m_bottomUp);
	p.setArgument("u_flipYInput", m_flipYInput);
	// Any mode other than 0 samples bilinearly.
	p.setArgument("u_nearest", m_interpolationMode == 0);
	p.setArgument("u_inverse", m_inverse);
	bool done = true;
	try
	{
		p.compute(output);
	}
	catch (const std::runtime_error&)
	{
		// Caught here so that the images are unbound and the program disabled on failure as well.
		done = false;
	}
	p.unbindImages(true);
	GL::Program::disable();
	return done;
}

}    // namespace Talvoren

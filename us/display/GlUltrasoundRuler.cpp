/*
 * Places a depth scale beside an ultrasound image and draws it with OpenGL. Setting a sweep reads
 * its pose, metadata and geometry, then hands the geometry on to be turned into a start and end in
 * frame pixels. Drawing derives tick spacing, side and offsets from the current view, draws ticks
 * and marks in frame pixels, and then switches to a screen-pixel projection for the text. Text is
 * drawn from cached label images, which depend on the colour, the dpi scale and the current EGL
 * context, so a change in one of these empties the cache. Label rendering relies on the
 * framebuffer that drawing creates first.
 */
#include "us/display/GlUltrasoundRuler.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/InstanceManager.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/TextRenderer.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

/// Screen pixels (at dpi scale 1) along a view's top where the application
/// writes the view's name: the unit keeps out of them.
constexpr double kNameBand = 30.0;

// Drawing divides by the spacing on all three axes, so a zero, negative or non-finite value has to
// stop it beforehand.
bool finiteSpacing(const ImageDescriptor& d) { return d.spacing().allFinite() && (d.spacing().array() > 0.0).all(); }

}    // namespace

GlUltrasoundRuler::GlUltrasoundRuler() = default;

GlUltrasoundRuler::~GlUltrasoundRuler()
{
	// The connected callback captures this ruler, so it must be cut before the ruler goes away; a
	// sweep deleted later would otherwise write into freed memory.
	if (m_sweepDeleted)
		m_sweepDeleted->disconnect();
}

bool GlUltrasoundRuler::circular() const { return m_geometry && m_geometry->isCircular(); }

void GlUltrasoundRuler::setSweep(const UltrasoundSweep* sweep)
{
	// The old connection goes first, so that deleting the previous sweep cannot clear the options
	// taken from the new one.
	if (m_sweepDeleted)
		m_sweepDeleted->disconnect();
	m_sweepDeleted.reset();
	if (!sweep || sweep->size() == 0 || !sweep->img(-1))
	{
		// Without a descriptor and geometry draw returns at once, so the start and end left over
		// from an earlier sweep do no harm.
		m_framePose.setIdentity();
		m_descriptor.reset();
		m_geometry.reset();
		m_displayOptions = nullptr;
		return;
	}
	m_framePose = sweep->matrix();
	// Frames carry no components of their own here: the sweep's metadata speaks for them.
	const auto* metadata = sweep->components().get<UltrasoundMetadata>();
	updateFromMetaData(metadata);
	std::unique_ptr<FrameGeometry> geometry;
	try
	{
		geometry = sweep->frameGeometry(CoordinateSystem::Image);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, "GlUltrasoundRuler", "The ruler cannot be placed: {}", e.what());
		return;
	}
	const ImageDescriptor descriptor = sweep->img(-1)->descriptor();
	// Depth counts as running straight down when the image height in millimetres matches the
	// metadata's depth to within 0.5 mm. For example, 1000 rows at 0.1 mm give 100 mm, which
	// matches a depth of 100 but not one of 120.
	if (metadata && !metadata->scanConverted && geometry->isConvex() &&
	    std::abs(descriptor.height() * descriptor.spacing().y() - metadata->depth()) < 0.5)
	{
		// Scanline frames of a convex probe: depth runs straight down the image.
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		FrameGeometryUtils::entireImage(*linear, descriptor);
		// The side of the orientation mark comes from the convex geometry, because the linear one
		// replaces it completely.
		linear->setIndicatorPos(geometry->indicatorPos());
		geometry = std::move(linear);
	}
	setImageWithGeometry(descriptor, std::move(geometry));
	m_displayOptions = sweep->components().get<SweepDisplayOptions>();
	if (m_displayOptions)
		// The options live in the sweep; the ruler keeps only its own copies beyond it.
		m_sweepDeleted = const_cast<UltrasoundSweep*>(sweep)->deleted.connect([this](Data*) { m_displayOptions = nullptr; });
}

void GlUltrasoundRuler::setImageWithGeometry(const ImageDescriptor& descriptor, std::unique_ptr<FrameGeometry> geometry)
{
	if (!geometry)
		return;
	// Everything that can throw works on locals, so a failed conversion leaves the present
	// placement untouched.
	std::unique_ptr<FrameGeometry> inImage;
	try
	{
		geometry->setImgDesc(descriptor);
		inImage = geometry->convertTo(CoordinateSystem::Image);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, "GlUltrasoundRuler", "The ruler cannot be placed: {}", e.what());
		return;
	}
	// A change of side needs no new placement here, since setDrawOnRightSide moves the x
	// coordinates itself.
	if (m_descriptor && m_geometry && *m_descriptor == descriptor && *m_geometry == *inImage)
		return;

	// s is the direction of growing depth in image rows: +1 downwards, -1 upwards. With the tip at
	// row 20, a depth of 80 mm and 0.2 mm rows, the end lies 400 rows away, at row 420 when
	// top-down.
	const double s = inImage->isTopDown() ? 1.0 : -1.0;
	const Eigen::Vector3d tip = descriptor.imageToPixel(Eigen::Vector3d(inImage->offset().x(), inImage->offset().y(), 0.0));
	const double x = m_drawOnRightSide ? descriptor.width() : 0.0;
	m_start = Eigen::Vector2d(x, tip.y());
	m_end = Eigen::Vector2d(x, tip.y() + s * inImage->depth() / descriptor.spacing().y());

	const FrameGeometry::Fan fan = inImage->clone()->createFan();
	// A fan without edge points gives the mark no place, and orientationMarkShown then stays false
	// even when the mark is switched on.
	m_indicatorPlaced = !fan.edges.empty() && !fan.edges.front().points.empty();
	if (m_indicatorPlaced)
	{
		const bool right = inImage->indicatorPos() == OrientationIndicatorPosition::Right;
		const auto& points = fan.edges.front().points;
		// The mark sits at one end of the fan's first edge: the last point for the right side, the
		// first point otherwise.
		m_indicatorPosition = descriptor.imageToPixel(right ? points.back() : points.front()).head<2>();
		m_indicatorDirection = right ? Eigen::Vector2d(1, -1) : Eigen::Vector2d(-1, -1);
	}
	m_descriptor = std::make_unique<ImageDescriptor>(descriptor);
	m_geometry = std::move(inImage);
}

void GlUltrasoundRuler::updateFromMetaData(const UltrasoundMetadata* metadata)
{
	m_focalDepths.clear();
	m_roi.clear();
	if (!metadata)
		return;
	if (metadata->startDepth != 0.0)
		Log::log(Log::Warning, "", "Non-zero start depth in ultrasound metadata is no longer supported by ultrasound ruler.");
	if (metadata->focalDepth > 0.0)
		m_focalDepths.push_back(metadata->focalDepth);
	// The values are read as x, y pairs, so an odd count leaves the region empty instead of
	// pairing coordinates wrongly. Eight values give four corners, which draw uses directly as
	// frame pixels.
	if (metadata->roi.size() % 2 != 0)
		return;
	for (size_t i = 0; i + 1 < metadata->roi.size(); i += 2)
		m_roi.emplace_back(metadata->roi[i], metadata->roi[i + 1], 0.0);
}

bool GlUltrasoundRuler::compareImageDescriptor(const ImageDescriptor& descriptor) const
{
	return !m_descriptor || m_descriptor->spacing() != descriptor.spacing() || m_descriptor->dimensions() != descriptor.dimensions();
}

void GlUltrasoundRuler::setDrawOnRightSide(bool right)
{
	m_drawOnRightSide = right;
	// Before an image is set only the flag is kept; setImageWithGeometry reads it when it places
	// the ruler.
	if (!m_descriptor)
		return;
	m_start.x() = m_end.x() = right ? m_descriptor->width() : 0.0;
}

void GlUltrasoundRuler::setColor(const Eigen::Vector4d& rgba)
{
	if (rgba == m_color)
		return;
	m_color = rgba;
	m_labels.clear();
}

// Writes the length as norm times a power of ten, with norm from 1 up to 10, and takes the first
// multiplier whose labels are far enough apart and number at most 15 steps. With 8 cm at 30 pixels
// per cm and dpi scale 1, scaled is 40: multiplier 1 gives a spacing of 40, below 50, while 2
// gives 80, so the result is a 2 cm step, 4 labelled steps and 8 half steps.
GlUltrasoundRuler::Steps GlUltrasoundRuler::rulerSteps(double length, double pixelsPerCm) const
{
	Steps result;
	const double dpi = GL::dpiScale();
	if (!(length > 0.0) || !std::isfinite(length) || !(pixelsPerCm > 0.0) || !std::isfinite(pixelsPerCm))
		return result;
	const double m10 = std::pow(10.0, std::floor(std::log10(length)));
	const double norm = length / m10;
	const double scaled = pixelsPerCm / (0.75 * dpi);
	// The tolerance becomes a divisor below, so zero or a negative value falls back to 0.25.
	const double tolerance = m_rulerLengthTolerance > 0.0 ? m_rulerLengthTolerance : 0.25;
	constexpr double multipliers[] = {0.1, 0.2, 0.5, 1, 2, 5, 10};

	double k = 10.0;
	int n = 0, h = 0, spacing = 0;
	// The wide spacing is tried first; the narrower one gets its turn when the first pass leaves
	// no whole labelled step.
	for (double minimum : {50.0, 25.0})
	{
		for (double candidate : multipliers)
		{
			const double q = tolerance * candidate;
			// A hair below the exact multiple keeps 6.3 / 0.25 from rounding up a whole step.
			const double covered = std::ceil(norm / q - 1e-9) * q;
			k = candidate;
			h = int(covered / (0.5 * candidate));
			n = int(h * 0.5);
			spacing = int(candidate * m10 * scaled);
			if (spacing >= minimum && n <= 15)
				break;
		}
		if (n > 0)
			break;
	}
	result.step = k * m10;
	// If even the last candidate is too tight or too long for one whole step, the counts stay 0
	// and just the zero tick remains.
	if (spacing >= 25 && n > 0)
	{
		result.labelled = n;
		result.halfSteps = h;
	}
	return result;
}

// The limits are 1 cm and 1 mm, so a 0.5 cm ruler is numbered in millimetres and a 0.05 cm one in
// micrometres.
GlUltrasoundRuler::Unit GlUltrasoundRuler::unitFor(double length)
{
	if (length >= 1.0)
		return Unit::Centimetre;
	return length >= 0.1 ? Unit::Millimetre : Unit::Micrometre;
}

std::string GlUltrasoundRuler::formatValue(double centimetres, Unit unit)
{
	const double factor = unit == Unit::Centimetre ? 1.0 : unit == Unit::Millimetre ? 10.0 : 10000.0;
	double value = centimetres * factor;
	if (std::abs(value) < 1e-9)
		value = 0.0;    // no "-0"
	// The general format keeps six significant digits, which hides rounding noise from multiplying
	// steps: 0.30000000000000004 prints as 0.3.
	return fmt::format("{:g}", value);
}

const char* GlUltrasoundRuler::unitText(Unit unit)
{
	switch (unit)
	{
	case Unit::Centimetre: return "cm";
	case Unit::Millimetre: return "mm";
	default: return "\xC2\xB5m";
	}
}

// Returns the cached image or renders the text into a new one. The cache owns the image, so the
// reference holds until the cache is emptied; adding other labels does not move it.
const GlImage& GlUltrasoundRuler::label(const std::string& text)
{
	auto found = m_labels.find(text);
	if (found != m_labels.end())
		return *found->second;
	if (!m_text)
		m_text = std::make_unique<GL::TextRenderer>();
	const Eigen::Vector2i size = m_text->measure(text);
	// The added pixels leave a margin around the text, which starts at (1, 1), and keep the image
	// from having zero size when the text measures as empty.
	auto image = std::make_unique<GlImage>(Eigen::Vector3i(std::max(size.x(), 0) + 3, std::max(size.y(), 0) + 1, 1), 4, GL_UNSIGNED_BYTE);
	image->setFilter(GL_NEAREST, GL_NEAREST);
	{
		// Labels are rendered in the middle of drawing a view, so the view's framebuffer, viewport
		// and clear colour must be back before drawing goes on.
		GL::StateGuard guard(GL::StateGuard::Framebuffer | GL::StateGuard::Viewport | GL::StateGuard::ColourState);
		m_framebuffer->attach(*image);
		m_framebuffer->bind();
		GL::ViewState target;
		target.viewport = Eigen::Vector4i(0, 0, image->width(), image->height());
		glViewport(0, 0, image->width(), image->height());
		glClearColor(0, 0, 0, 0);
		glClear(GL_COLOR_BUFFER_BIT);
		m_text->draw(text, Eigen::Vector2d(1, 1), target, m_color, GL::TextRenderer::AlignLeft | GL::TextRenderer::AlignTop);
		m_framebuffer->detach(0);
	}
	++m_labelsRendered;
	return *(m_labels[text] = std::move(image));
}

void GlUltrasoundRuler::drawLabel(const std::string& text, const Eigen::Vector2d& at, bool outwardRight, const GL::ViewState& screen)
{
	const GlImage& image = label(text);
	const double w = image.width(), h = image.height();
	// Away from the ruler: right of the point when outward is to the right on screen.
	const double left = outwardRight ? at.x() : at.x() - w;
	// Centres the label vertically on a whole pixel, which keeps the unfiltered text crisp. A
	// 15-pixel label at y = 100 covers 93 to 108.
	const double top = std::round(at.y()) - int(h) / 2;
	Eigen::Matrix4d place = Eigen::Matrix4d::Identity();
	place(0, 0) = w;
	// Screen y grows downwards while the image's rows start at the bottom, so the unit square is
	// flipped and anchored at the label's lower edge.
	place(1, 1) = -h;
	place(0, 3) = left;
	place(1, 3) = top + h;
	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	pipeline.enable(screen);
	pipeline.setModelView(place);
	pipeline.setTexture(&image);
	// Treats the label's colour as already multiplied by its alpha; the usual blending would apply
	// alpha twice and darken the glyph edges. The call after the draw restores the blending that
	// draw set up.
	glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	m_square->draw(GL_TRIANGLE_FAN);
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	pipeline.disable();
}

// Reuses one vertex buffer, replacing its contents on each call. The points are in the coordinates
// of the view state the pipeline was last enabled with.
void GlUltrasoundRuler::drawLines(const std::vector<Eigen::Vector3d>& vertices, unsigned mode)
{
	if (vertices.empty())
		return;
	std::vector<float> values;
	values.reserve(vertices.size() * 3);
	for (const auto& v : vertices)
		values.insert(values.end(), {float(v.x()), float(v.y()), float(v.z())});
	m_lines->setAttributes({{3, std::move(values)}});
	m_lines->draw(mode);
}

void GlUltrasoundRuler::draw(const GlView& view)
{
	if (!visible() || !m_descriptor || !m_geometry || !m_descriptor->isMetric() || !finiteSpacing(*m_descriptor))
		return;
	if (m_displayOptions && !m_displayOptions->showInMPR && view.type() == GlView::Mpr)
		return;
	if (GL::dpiScale() != m_cachedDpiScale)
	{
		m_labels.clear();
		m_cachedDpiScale = GL::dpiScale();
	}
	void* context = eglGetCurrentContext();
	if (m_context != context || !m_lines)
	{
		// Framebuffers and vertex arrays belong to the context that made them.
		m_labels.clear();
		m_framebuffer = std::make_unique<GL::Framebuffer>();
		m_square = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
		m_square->setAttributes({{3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}}, {2, {0, 0, 1, 0, 1, 1, 0, 1}}});
		m_lines = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
		m_text.reset();
		m_context = context;
	}

	GL::StateGuard guard;
	glEnable(GL_BLEND);
	// Alpha accumulates as coverage, so the view's picture stays opaque.
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	glDisable(GL_DEPTH_TEST);
	glEnable(GL_LINE_SMOOTH);
	glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);

	const ImageDescriptor& desc = *m_descriptor;
	const Eigen::Vector3d spacing = desc.spacing();
	const double dpi = GL::dpiScale();
	const double s = m_geometry->isTopDown() ? 1.0 : -1.0;
	const bool isCircular = circular();

	// Work in the frame's pixels. Frame views and MPR views alike show a
	// tracked frame where its pose puts it in the world.
	const Eigen::Matrix4d model = matrix() * m_framePose * desc.pixelToImageMatrix();
	GL::ViewState frame = view.viewState();
	frame.modelView = frame.modelView * model;
	const auto increments = frame.unprojectPixelIncrementOrtho();
	const Eigen::Vector3d& xStep = increments[0];
	// u turns the one-centimetre vectors p and d into a fixed screen size: u * p spans 7.5 screen
	// pixels at dpi scale 1, whatever the zoom. With 0.2 mm pixels shown at double size, u is
	// 0.075 and p is 50 frame pixels, giving 3.75 frame or 7.5 screen pixels.
	const double u = 0.75 * dpi * increments[1].norm() * spacing.y();
	auto screenOf = [&](const Eigen::Vector3d& point) -> Eigen::Vector2d { return frame.project(point).head<2>(); };

	// A view direction with a clear part along the image's x axis sees the frame from its side.
	// Image x then has no width on screen, so sideways offsets run along the frame's z axis.
	const bool perpendicular = std::abs(increments[2].x()) > 0.1;
	Eigen::Vector3d start(m_start.x(), m_start.y(), 0.0), end(m_end.x(), m_end.y(), 0.0);
	Eigen::Vector3d p;
	bool mirrored;
	if (perpendicular)
	{
		const double x = model.inverse()(0, 3);
		start.x() = end.x() = x;
		p = Eigen::Vector3d(0, 0, 10.0 / spacing.z());
		mirrored = s * increments[2].x() > 0.0;
	}
	else
	{
		// Mirrored means that moving right on screen lowers the image x. The ruler then swaps
		// edges to stay on the chosen screen side: for a 640-pixel image, x = -0.5 becomes 639.5.
		mirrored = xStep.x() < 0.0;
		double x = m_start.x() - 0.5;
		if (mirrored)
			x = desc.width() - 1.0 - x;    // reflected about the image's centre
		start.x() = end.x() = x;
		p = Eigen::Vector3d(10.0 / spacing.x(), 0, 0);
	}
	// From here on p points from the ruler towards the image, so subtracting it moves things
	// outward.
	if (m_drawOnRightSide != mirrored)
		p = -p;
	// A start equal to the end has no direction to normalise, so the depth direction stands in.
	Eigen::Vector3d along = end - start;
	if (along.norm() == 0.0)
		along = Eigen::Vector3d(0, s, 0);
	const Eigen::Vector3d d = along.normalized().cwiseProduct(Eigen::Vector3d(10.0 / spacing.x(), 10.0 / spacing.y(), 10.0 / spacing.z()));

	if (!isCircular)
		start.y() -= s * m_depthOffset / spacing.y();
	// Moves the scale 18.75 screen pixels outward at dpi scale 1. The longest ticks reach 15
	// pixels back, which leaves a small gap to the image edge.
	start -= 2.5 * u * p;
	end -= 2.5 * u * p;
	if (perpendicular)
	{
		start -= m_perpendicularViewLateralOffset / 10.0 * p;
		end -= m_perpendicularViewLateralOffset / 10.0 * p;
	}

	// Labels stand away from the image: on the side of the ruler the screen shows
	// outward, which in views from the frame's side need not be the chosen side.
	const bool outwardRight = screenOf(start - p).x() > screenOf(start).x();
	// Keep the numbers inside the viewport.
	{
		// Three wide letters stand in for the numbers, whose texts are not known until the steps
		// are chosen. If they would end at x = -10, the whole scale moves 10 screen pixels to the
		// right.
		const double labelWidth = label("XXX").width() + 3.0;
		const Eigen::Vector2d at = screenOf(start - 0.5 * u * p);
		const double outward = outwardRight ? 1.0 : -1.0;
		const Eigen::Vector4i& vp = frame.viewport;
		const double outer = at.x() + outward * labelWidth;
		double overshoot = 0.0;
		if (outer < 0.0)
			overshoot = -outer;
		else if (outer > vp[2])
			overshoot = vp[2] - outer;
		if (overshoot != 0.0)
		{
			Eigen::Vector3d shift = Eigen::Vector3d::Zero();
			if (perpendicular)
				shift.z() = overshoot * xStep.z();
			else
				shift.x() = overshoot * xStep.x();
			start += shift;
			end += shift;
		}
	}

	// Measured after the depth offset, so the scale grows with it: 400 rows at 0.2 mm plus a 5 mm
	// offset give 8.5 cm. A circular fan's scale runs both ways from its start, so each arm gets
	// half.
	double lengthCm = (end - start).cwiseProduct(spacing / 10.0).norm();
	if (isCircular)
		lengthCm /= 2.0;
	// Uses screen height alone. If the depth axis runs across the screen this is 0, and rulerSteps
	// leaves just the zero tick.
	const double pixelsPerCm = std::abs(screenOf(start + d).y() - screenOf(start).y());
	const Steps steps = rulerSteps(lengthCm, pixelsPerCm);
	const Eigen::Vector3d stepVector = steps.step * d;
	const int lowMajor = isCircular ? -steps.labelled : 0, lowMinor = isCircular ? -steps.halfSteps : 0;
	// Nothing above the probe tip, whatever the depth offset.
	auto beforeTip = [&](const Eigen::Vector3d& point) {
		if (isCircular)
			return false;
		// With a 5 mm offset the zero tick lies above the tip and is dropped, while the 1 cm tick
		// appears 5 mm below the tip. The small margin keeps a zero tick exactly at the tip.
		return s > 0 ? point.y() < m_start.y() - 1e-6 : point.y() > m_start.y() + 1e-6;
	};

	auto& pipeline = GL::InstanceManager<GL::FixedFunctionPipeline>::cachedInstance();
	pipeline.enable(frame);
	pipeline.setLineWidth(m_ticksLineWidth * dpi);
	std::vector<Eigen::Vector3d> lines;
	for (int i = lowMajor; i <= steps.labelled; ++i)
	{
		const Eigen::Vector3d at = start + i * stepVector;
		if (!beforeTip(at))
			lines.insert(lines.end(), {at, at + 2.0 * u * p});
	}
	pipeline.setDefaultColor(m_color);
	drawLines(lines, GL_LINES);
	lines.clear();
	// Even values of i land on the labelled ticks again; odd ones give the shorter, dimmer ticks
	// between them.
	for (int i = lowMinor; i <= steps.halfSteps; ++i)
	{
		const Eigen::Vector3d at = start + 0.5 * i * stepVector;
		if (!beforeTip(at))
			lines.insert(lines.end(), {at, at + 1.8 * u * p});
	}
	pipeline.setDefaultColor(m_color * 0.66667);
	drawLines(lines, GL_LINES);

	pipeline.setDefaultColor(m_secondaryColor);
	if (m_renderFocalDepths && !perpendicular && !m_focalDepths.empty())
	{
		pipeline.setLineWidth(2.5 * dpi);
		for (double focal : m_focalDepths)
		{
			// A focal depth of 35 mm lies 3.5 cm along d. The diamond is centred one u * p towards
			// the image, so its outer corner touches the scale.
			const Eigen::Vector3d centre = start + focal / 10.0 * d + u * p;
			drawLines({centre - u * p, centre + u * d, centre + u * p, centre - u * d}, GL_LINE_LOOP);
		}
	}
	if (orientationMarkShown() && !perpendicular && !isCircular)
	{
		pipeline.enable(frame);
		pipeline.setDefaultColor(m_secondaryColor);
		pipeline.setLineWidth(dpi);
		const double sx = m_indicatorDirection.x() < 0.0 ? -1.0 : 1.0;
		const Eigen::Vector3d base = Eigen::Vector3d(m_indicatorPosition.x(), m_indicatorPosition.y(), 0.0) + Eigen::Vector3d(sx * 1.5 * u * 10.0 / spacing.x(), 0, 0);
		// The sides measure 1.5 u, so the height of the equilateral triangle is that times the
		// sine of 60 degrees. The direction's y is -1, which makes the tip point along growing
		// depth.
		const Eigen::Vector3d apex = base - m_indicatorDirection.y() * 1.5 * std::sin(M_PI / 3.0) * u * d;
		const std::vector<Eigen::Vector3d> triangle = {base - 0.75 * u * p, base + 0.75 * u * p, apex};
		drawLines(triangle, GL_TRIANGLE_FAN);
		drawLines(triangle, GL_LINE_LOOP);
	}
	if (m_roi.size() >= 2 && !perpendicular)
	{
		pipeline.setLineWidth(2.0 * dpi);
		pipeline.setLineDash(dpi);
		drawLines(m_roi, GL_LINE_LOOP);
		// The pipeline instance is shared, so the dash must not stay on for whoever draws next.
		pipeline.setLineDash(0.0);
	}
	pipeline.disable();

	// Labels in screen pixels, y down.
	GL::ViewState screen;
	screen.viewport = frame.viewport;
	screen.projection = GL::createOrtho(0.0, frame.viewport[2], frame.viewport[3], 0.0, -1.0, 1.0);
	Eigen::Vector3d anchor = start;
	// The caption and unit keep to the probe tip even when a depth offset moves the scale's zero.
	// For a circular fan they go to the negative end of the scale instead.
	anchor.y() = m_start.y();
	if (isCircular)
		anchor -= steps.halfSteps / 2.0 * stepVector;
	const double raise = s > 0 ? -1.0 : 1.0;    // screen y grows downwards
	if (!m_labelText.empty())
		drawLabel(m_labelText, screenOf(anchor + 2.0 * u * p) + Eigen::Vector2d(0, raise * 60.0 * 0.75 * dpi), outwardRight, screen);
	const Unit unit = unitFor(lengthCm);
	// The unit stands beyond the probe's end of the scale, unless that is
	// in the band along the view's top where the application names the
	// view ("2D", "Axial"): then beyond the far end, inside the view.
	Eigen::Vector2d unitAt = screenOf(anchor - 0.5 * u * p) + Eigen::Vector2d(0, raise * 30.0 * 0.75 * dpi);
	const double band = kNameBand * dpi;
	const double unitHeight = label(unitText(unit)).height();
	if (unitAt.y() - unitHeight / 2.0 < band)
	{
		const Eigen::Vector3d far = start + 0.5 * std::max(steps.halfSteps, 0) * stepVector;
		unitAt = screenOf(far - 0.5 * u * p) - Eigen::Vector2d(0, raise * 30.0 * 0.75 * dpi);
		// std::clamp needs its lower limit not to exceed the upper one, and the inner max
		// guarantees that in a viewport shorter than the band plus the label.
		unitAt.y() = std::clamp(unitAt.y(), band + unitHeight / 2.0, std::max(band + unitHeight / 2.0, frame.viewport[3] - unitHeight / 2.0));
	}
	drawLabel(unitText(unit), unitAt, outwardRight, screen);
	for (int i = lowMajor; i <= steps.labelled; ++i)
	{
		const Eigen::Vector3d at = start + i * stepVector;
		// The same test as for the ticks, so a number never stands beside a tick that was left
		// out. Circular fans show negative numbers on one arm.
		if (!beforeTip(at))
			drawLabel(formatValue(i * steps.step, unit), screenOf(at - 0.5 * u * p), outwardRight, screen);
	}
}

}    // namespace Talvoren::US

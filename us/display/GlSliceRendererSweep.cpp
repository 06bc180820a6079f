/*
 * Chooses between two ways of drawing a sweep in a 2D view. A slice that coincides with the
 * current frame's plane goes to an image renderer with a mask, any other slice to the GPU
 * reconstruction engine. With sharpening on, the engine draws into offscreen images, a filter
 * blurs the intensity, and a final program combines them in the view. Modes and sharpening values
 * are members read at the next render, while thickness and maximum distance go straight to the
 * engine. Default poses and extents come from a box built from the first and last frame.
 */
#include "us/display/GlSliceRendererSweep.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSliceRendererImage.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSharpenFilter.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/settings/USPluginSettings.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSliceRendererSweepCategory = "GlSliceRendererSweep";
// Floor for both plane tolerances, in mm and in radians. With a tolerance of 0, rounding in the
// matrix inverse could make a slice set exactly onto the frame miss it.
constexpr double kMinimumTolerance = 1e-6;

// A half turn about x that keeps handedness, so the product with a rotation is still a rotation
// and has a turn angle. It is its own inverse.
const Eigen::Matrix4d& flipAboutX()
{
	static const Eigen::Matrix4d flip = Eigen::Vector4d(1.0, -1.0, -1.0, 1.0).asDiagonal();
	return flip;
}

/// The index of the largest absolute value among the first three entries; the lower index wins ties.
int dominantAxis(const Eigen::Vector4d& column)
{
	int best = 0;
	for (int k = 1; k < 3; ++k)
		if (std::abs(column[k]) > std::abs(column[best]))
			best = k;
	return best;
}

}    // namespace

GlSliceRendererSweep::GlSliceRendererSweep()
{
	// A failure here is logged, not thrown: the object stays usable for settings and queries, and
	// render returns early while the engine is null.
	try
	{
		m_engine = std::make_unique<GlSweepReconstruction>();
		// Views show the fan alone: the pixels around it hold no echo and
		// would hide the data shown under the sweep.
		m_engine->setFanWhereUnmasked(true);
		// The frames' pixels stay in the GPU array the views draw from, and
		// only there: a frame read later (by an algorithm, a save) is read
		// back from its layer.
		m_engine->setDropFrameMemory(true);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", std::string("Could not initialize UltrasoundSweep rendering shader: ") + e.what());
		m_engine.reset();
		m_planeRenderer.reset();
	}
}

// Defined here because the unique_ptr members point to types the header only forward-declares;
// deleting them needs the full definitions.
GlSliceRendererSweep::~GlSliceRendererSweep() = default;

// A null pointer is refused too, since dynamic_cast of null gives null.
bool GlSliceRendererSweep::accepts(const Data* data) const { return dynamic_cast<const UltrasoundSweep*>(data) != nullptr; }

// Returns true when the caller must stop. The argument is a phrase that completes the logged
// sentence, such as "setting the frame thickness".
bool GlSliceRendererSweep::engineMissing(const char* what) const
{
	if (m_engine)
		return false;
	Log::logf(Log::Warning, kGlSliceRendererSweepCategory, "The sweep renderer has no reconstruction engine, so {} has no effect.", what);
	return true;
}

void GlSliceRendererSweep::setSharpening(double factor, double angleWeighting)
{
	// NaN compares false both ways; it turns sharpening off rather than through.
	m_sharpenFactor = std::isnan(factor) ? 0.0 : std::clamp(factor, 0.0, 1.0);
	m_sharpenAngleWeighting = std::isnan(angleWeighting) ? 0.0 : std::clamp(angleWeighting, 0.0, 1.0);
}

void GlSliceRendererSweep::setFrameThickness(double thickness)
{
	if (engineMissing("setting the frame thickness"))
		return;
	if (m_compoundingMode != BackwardCompounding)
		Log::log(Log::Warning, kGlSliceRendererSweepCategory, "Setting the frame thickness only affects the BackwardCompounding rendering mode.");
	// The warning above does not stop the call: the engine gets the value in either mode.
	m_engine->setThickness(thickness);
}

double GlSliceRendererSweep::frameThickness() const
{
	if (engineMissing("asking for the frame thickness"))
		return 0.0;
	if (m_compoundingMode != BackwardCompounding)
		Log::log(Log::Warning, kGlSliceRendererSweepCategory, "Setting the frame thickness only affects the BackwardCompounding rendering mode.");
	return m_engine->thickness();
}

void GlSliceRendererSweep::setMaxDistance(double distance)
{
	if (engineMissing("setting the maximum distance"))
		return;
	if (m_compoundingMode != DirectRendering)
		Log::log(Log::Warning, kGlSliceRendererSweepCategory, "Setting the maximum distance only affects the DirectRendering compounding mode.");
	m_engine->setMaxDistance(distance);
}

void GlSliceRendererSweep::setOriginalPlaneTolerance(double translation, double angleDegrees)
{
	setOriginalPlaneTranslationTolerance(translation);
	setOriginalPlaneAngleTolerance(angleDegrees);
}

void GlSliceRendererSweep::setOriginalPlaneTranslationTolerance(double translation)
{
	m_translationTolerance = std::max(translation, kMinimumTolerance);
}

void GlSliceRendererSweep::setOriginalPlaneAngleTolerance(double degrees)
{
	// Stored in radians to compare directly with the turn angle: 2 degrees become about 0.0349,
	// and 0 or a negative value becomes 1e-6.
	m_angleTolerance = std::max(degrees * M_PI / 180.0, kMinimumTolerance);
}

// Gives back the limited value, so a tolerance set to 0 reads as about 0.0000573 degrees.
double GlSliceRendererSweep::originalPlaneAngleTolerance() const { return m_angleTolerance * 180.0 / M_PI; }

bool GlSliceRendererSweep::isOriginalPlane(const Slice& slice, const Eigen::Matrix4d& frame, bool* flipped) const
{
	const Eigen::Matrix4d toSlice = slice.matrix().inverse();
	const auto passes = [&](const Eigen::Matrix4d& x) {
		// The frame's pose in slice coordinates. Its third translation entry is the distance along
		// the slice normal; the other two are shifts within the plane and are not tested.
		const Eigen::Matrix4d r = toSlice * x;
		// Written as a negated comparison so that a NaN offset, for example from a slice matrix
		// without an inverse, counts as a miss.
		if (!(std::abs(r(2, 3)) <= m_translationTolerance))
			return false;
		// This is the whole rotation between the two, not just the tilt of the normals: a slice in
		// the frame's plane but turned by 90 degrees within it does not pass.
		const Eigen::AngleAxisd turn(Eigen::Matrix3d(r.block<3, 3>(0, 0)));
		return std::abs(turn.angle()) <= m_angleTolerance;
	};
	if (passes(frame))
	{
		if (flipped)
			*flipped = false;
		return true;
	}
	// Multiplying on the right turns the frame about its own x axis and leaves its origin in
	// place. For a slice at frame * flip, the first test sees a turn of 180 degrees and fails;
	// here the two flips cancel, the angle is 0 and the test passes.
	if (passes(frame * flipAboutX()))
	{
		if (flipped)
			*flipped = true;
		return true;
	}
	return false;
}

int GlSliceRendererSweep::sharpenKernelSize(double pixelSize)
{
	if (!(pixelSize > 0.0) || !std::isfinite(pixelSize))
		return 0;
	// The cap comes before the cast, so a tiny pixel size cannot overflow the int. A step of 0.5
	// mm gives 6 and then 7, 0.01 mm gives 100 and then 101, and 4 mm gives 0 and then 1.
	const double steps = std::min(3.0 / pixelSize, 100.0);
	const int n = static_cast<int>(steps);
	return n % 2 == 1 ? n : n + 1;
}

void GlSliceRendererSweep::render(const GL::ViewState& viewState, const Slice& slice, const Data& data, const DisplayOptions2d& options, bool flag)
{
	// Made on the first render. After a failure the pointer stays null, so each later render tries
	// again.
	if (!m_planeRenderer)
	{
		try
		{
			m_planeRenderer = std::make_unique<GlSliceRendererImage>(false);
			// The frame's pose is multiplied into the model-view matrix below; applied by the
			// image renderer as well, it would count twice.
			m_planeRenderer->setIgnoreMatrix(true);
		}
		catch (const std::exception& e)
		{
			Log::log(Log::Error, "", std::string("Could not initialize UltrasoundSweep rendering shader: ") + e.what());
			m_planeRenderer.reset();
		}
	}
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&data);
	if (!m_engine || !m_planeRenderer || !sweep || sweep->empty())
		return;
	// A sweep without display options is drawn; only an existing component can hide it.
	if (const auto* display = sweep->components().get<SweepDisplayOptions>(); display && !display->showInMPR.value())
		return;

	bool flipped = false;
	const Eigen::Matrix4d sweepMatrix = sweep->matrix();
	if (isOriginalPlane(slice, sweepMatrix, &flipped))
	{
		const Eigen::Matrix4d f = flipped ? flipAboutX() : Eigen::Matrix4d::Identity();
		Slice inFrame = slice;
		inFrame.setMatrix(f);
		// Large enough for the whole frame, wherever the view's slice is centred.
		inFrame.setWidth(slice.width() * 100.0);
		inFrame.setHeight(slice.height() * 100.0);
		GL::ViewState state = viewState;
		// Read from the right: f turns the slice to the side being viewed, then the sweep matrix
		// carries frame coordinates to the world. The slice above takes the same f, so the two
		// must be changed together.
		state.modelView = viewState.modelView * sweepMatrix * f;
		m_planeRenderer->setInterpolationMode(m_interpolationMode == Nearest ? 0 : 1);
		m_planeRenderer->setMask(frameMask(*sweep));
		m_planeRenderer->render(state, inFrame, data, options, flag);
		// The mask image belongs to m_frameMask and a later frameMask call may delete it, so the
		// renderer must not keep the pointer.
		m_planeRenderer->setMask(nullptr);
		return;
	}

	// Restores the view's viewport and blending on every return below, including the early ones.
	GL::StateGuard guard(GL::StateGuard::Viewport | GL::StateGuard::Blending);
	int kernel = 0;
	// The order matters: with a factor of 0 no program is compiled and no offscreen image is made.
	const bool sharpen = m_sharpenFactor > 0.0 && prepareSharpening(viewState, kernel);

	m_engine->setMode(m_compoundingMode == BackwardCompounding ? GlSweepReconstruction::Backward : GlSweepReconstruction::Direct);
	m_engine->setNearestNeighbor(m_interpolationMode == Nearest);
	m_engine->setEncodeAngleInformation(sharpen);
	if (m_engine->encodeDistToBorder() != flag)
		m_engine->setEncodeDistToBorder(flag);
	// A selection of no frame or a single one does not restrict the reconstruction: the else
	// branch then uses all frames.
	if (!m_showAll && sweep->selection().size() >= 2)
		m_engine->setSweep(sweep);
	else
	{
		Selection all;
		all.setAll(sweep->size());
		m_engine->setSweep(sweep, &all);
	}

	if (!sharpen)
	{
		m_engine->renderSlice(viewState, slice, options);
		return;
	}

	{
		// The offscreen images are the viewport's size, from their own origin.
		GL::ViewState offscreen = viewState;
		offscreen.viewport = Eigen::Vector4i(0, 0, viewState.viewport[2], viewState.viewport[3]);
		// These guards end with the block, before the blur and the final draw. The final draw
		// needs the view's framebuffer and blending back, so it must stay outside.
		GL::StateGuard offscreenState(GL::StateGuard::ColourState | GL::StateGuard::DepthTest | GL::StateGuard::Scissor | GL::StateGuard::Blending);
		auto bound = m_framebuffer->guardedBind();
		// Attached anew on each render because prepareSharpening replaces the images when the
		// view's size changes. The attachment numbers must match the outputs the engine writes:
		// intensity, distance, angle.
		m_framebuffer->attach(*m_intensity, 0);
		m_framebuffer->attach(*m_distance, 1);
		m_framebuffer->attach(*m_angle, 2);
		m_framebuffer->attachDepth(*m_depth);
		m_framebuffer->setDrawBuffers();
		// The view's scissor rectangle would cut both the clear and the drawing. Blending would
		// mix distances and angles with the cleared values instead of storing them.
		glDisable(GL_SCISSOR_TEST);
		glDisable(GL_BLEND);
		// glClear obeys the colour and depth masks, so both must be open or old contents would
		// survive from the previous render.
		glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
		glDepthMask(GL_TRUE);
		glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
		glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
		m_engine->renderSlice(offscreen, slice, options);
	}
	m_sharpenFilter->setKernelSize(kernel, 1.0);
	try
	{
		m_sharpenFilter->computeBlurred(*m_intensity, *m_smoothed);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Error, kGlSliceRendererSweepCategory, "The reconstructed slice could not be smoothed, so it is shown unsharpened: {}", e.what());
		// Stays off for later renders until setSharpening or configure gives a new factor, so a
		// failing filter is not run again each time.
		m_sharpenFactor = 0.0;
		return;
	}
	// With the view's own blending back, the sharpened slice lies over what the view drew before.
	glViewport(viewState.viewport[0], viewState.viewport[1], viewState.viewport[2], viewState.viewport[3]);
	drawSharpened();
}

const GlImage* GlSliceRendererSweep::frameMask(const UltrasoundSweep& sweep)
{
	const SharedImage* frame = sweep.get(-1);
	if (!frame)
		return nullptr;
	std::shared_ptr<Mask> mask = sweep.mask(-1);
	if (!mask)
	{
		try
		{
			mask = std::make_shared<FanMask>(sweep.frameGeometry());
		}
		catch (const std::exception&)
		{
			// No fan in millimetres: the frame is drawn whole.
			mask.reset();
		}
	}
	// A mask of pixel values would have to follow every frame: such frames are drawn whole here.
	if (!mask || mask->requiresPixelValue() || !mask->isCompatible(frame))
	{
		// Image and key are cleared together, so a stale key can never match a later mask.
		m_frameMask.reset();
		m_frameMaskKey.clear();
		return nullptr;
	}
	const ImageDescriptor descriptor = frame->descriptor();
	Properties written;
	mask->configuration(&written);
	// The key must hold everything the mask's pixels depend on: its type, the frame's grid and its
	// written settings. Frames of equal size under an unchanged mask thus share one texture, while
	// a change from 640 to 800 pixels in width makes a new one.
	const std::string key = fmt::format("{} {} {} {}\n{}", mask->typeName(), descriptor.width(), descriptor.height(), descriptor.slices(),
	                                    PropertiesIO::writeXml(written));
	// The returned image stays owned here and is valid until a later call replaces it.
	if (m_frameMask && key == m_frameMaskKey)
		return m_frameMask.get();
	// Dropped before the new one is tried: a failure then returns null and leaves no key, so the
	// next call tries again.
	m_frameMask.reset();
	m_frameMaskKey.clear();
	try
	{
		const std::unique_ptr<TypedImage<uint8_t>> pixels = mask->createExplicitMask(*frame, Mask::Binary255);
		if (!pixels || descriptor.slices() != 1)
			return nullptr;
		m_frameMask = std::make_unique<GlImage>(Eigen::Vector3i(descriptor.width(), descriptor.height(), 1), 1, GL_UNSIGNED_BYTE, pixels->data());
		m_frameMaskKey = key;
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, kGlSliceRendererSweepCategory, "The frame is drawn without its mask: {}", e.what());
		m_frameMask.reset();
	}
	return m_frameMask.get();
}

bool GlSliceRendererSweep::prepareSharpening(const GL::ViewState& viewState, int& kernel)
{
	// Without a usable pixel size or program the slice is drawn unsharpened rather than not at all.
	const auto steps = viewState.unprojectPixelIncrementOrtho();
	const double pixelSize = ((steps[0] + steps[1]) / 2.0).norm();
	kernel = sharpenKernelSize(pixelSize);
	if (kernel < 1)
		return false;
	// Compilation is tried once. The flag keeps a broken shader from being compiled again on every
	// render.
	if (!m_sharpenProgram && !m_sharpenProgramFailed)
	{
		m_sharpenProgram = GL::Program::createVertexFragment("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenUS/SliceRendererSweepSharpen.frag", {},
		                                                     GL::CompileNow);
		m_sharpenProgramFailed = !m_sharpenProgram;
	}
	if (!m_sharpenProgram)
		return false;
	if (!m_sharpenFilter)
		m_sharpenFilter = std::make_unique<GL::GlSharpenFilter>();
	if (!m_framebuffer)
		m_framebuffer = std::make_unique<GL::Framebuffer>();
	const int width = viewState.viewport[2];
	const int height = viewState.viewport[3];
	if (width < 1 || height < 1)
		return false;
	// The intensity image stands for all five, which are made together at one size.
	if (!m_intensity || m_intensity->dimensions().x() != width || m_intensity->dimensions().y() != height)
	{
		try
		{
			const Eigen::Vector3i size(width, height, 1);
			m_intensity = std::make_unique<GlImage>(size, 4, GL_UNSIGNED_BYTE);
			m_distance = std::make_unique<GlImage>(size, 1, GL_FLOAT);
			m_angle = std::make_unique<GlImage>(size, 1, GL_FLOAT);
			m_depth = GlImage::createDepth(width, height);
			m_smoothed = std::make_unique<GlImage>(size, 4, GL_UNSIGNED_BYTE);
			// Counted only once all five images exist.
			++m_imageGenerations;
		}
		catch (const std::exception& e)
		{
			// Resetting this one is enough to have the whole set made again at the next attempt,
			// whichever image failed.
			m_intensity.reset();
			Log::logf(Log::Error, kGlSliceRendererSweepCategory, "The sharpened slice could not get its images, so it is shown unsharpened: {}", e.what());
			return false;
		}
	}
	return true;
}

// Needs a successful prepareSharpening and a finished offscreen pass and blur in the same render;
// the program is used without a null check.
void GlSliceRendererSweep::drawSharpened()
{
	GL::Program& program = *m_sharpenProgram;
	program.enable();
	program.setArgument("u_strength", m_sharpenFactor);
	program.setArgument("u_angleWeighting", m_sharpenAngleWeighting);
	program.setArgument("u_intensityOriginal", m_intensity.get());
	program.setArgument("u_distance", m_distance.get());
	program.setArgument("u_angle", m_angle.get());
	program.setArgument("u_depth", m_depth.get());
	program.setArgument("u_intensitySmoothed", m_smoothed.get());
	GL::FullscreenSquare::drawFilled();
	// The next sharpened render draws into these images, and a texture must not be read while it
	// is a render target.
	program.unbindImages(true);
	GL::Program::disable();
}

void GlSliceRendererSweep::boundingTransform(const SharedImageSet& set, Eigen::Matrix4d& pose, Eigen::Vector3d& extent)
{
	pose = Eigen::Matrix4d::Identity();
	extent = Eigen::Vector3d::Zero();
	const int n = set.size();
	if (n == 0)
		return;
	const Eigen::Vector3d frameExtent = set.img(0)->descriptor().extent();
	// The pose stays the identity here, so a single frame's box is flat and centred on the origin,
	// wherever the frame was tracked.
	if (n == 1)
	{
		extent = Eigen::Vector3d(frameExtent.x(), frameExtent.y(), 0.0);
		return;
	}
	const Eigen::Matrix4d first = set.matrix(0);
	const Eigen::Matrix4d last = set.matrix(n - 1);
	const Eigen::Vector3d firstOrigin = first.block<3, 1>(0, 3);
	const Eigen::Vector3d lastOrigin = last.block<3, 1>(0, 3);
	// Normalized, the sum is the mean depth direction of both end frames. Opposite directions
	// cancel to zero, which the determinant test below catches.
	Eigen::Vector3d a = first.block<3, 1>(0, 1) + last.block<3, 1>(0, 1);
	if (a.norm() > 0.0)
		a.normalize();
	Eigen::Vector3d b = lastOrigin - firstOrigin;
	const double distance = b.norm();
	if (distance > 0.0)
		b.normalize();
	// Depth cross sweep direction gives a right-handed set of axes. The frames in between are not
	// looked at: a sweep that ends where it began has a distance of 0.
	pose.block<3, 1>(0, 0) = a.cross(b);
	pose.block<3, 1>(0, 1) = a;
	pose.block<3, 1>(0, 2) = b;
	pose.block<3, 1>(0, 3) = 0.5 * (firstOrigin + lastOrigin);
	extent = Eigen::Vector3d(frameExtent.x(), frameExtent.y(), distance);

	// Frames sharing an origin, or moving along their own depth, leave no
	// sweep direction: the first frame's orientation keeps the box usable.
	const double det = pose.block<3, 3>(0, 0).determinant();
	// With these columns the determinant is the squared length of the cross product: 1 when depth
	// and sweep direction are perpendicular, 0.25 at 30 degrees between them, 0 when they are
	// parallel or one is zero. The negated test also catches NaN.
	if (!(std::abs(det) > 1e-9) || !pose.allFinite())
	{
		Eigen::Matrix3d rotation = first.block<3, 3>(0, 0);
		// Takes any scaling out of the axes. A zero column is left alone to avoid dividing by
		// zero; the determinant then rejects it and the identity is used.
		for (int c = 0; c < 3; ++c)
			if (rotation.col(c).norm() > 0.0)
				rotation.col(c).normalize();
		pose.block<3, 3>(0, 0) = rotation;
		if (!rotation.allFinite() || !(std::abs(rotation.determinant()) > 1e-9))
			pose.block<3, 3>(0, 0).setIdentity();
	}
}

Eigen::Matrix4d GlSliceRendererSweep::defaultPose(const Data& data, Slice::AnatomicalPlane plane)
{
	Eigen::Matrix4d pose = Slice(plane).matrix();
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	if (!set)
		return pose;
	// A linked sweep puts the MPR views on the planes of its focus frame.
	if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(set); sweep && !sweep->empty())
		if (const auto* options = sweep->components().get<SweepDisplayOptions>(); options && options->linkMPR.value())
		{
			const USPluginSettings settings;
			// Turns the zero-based plane into a link plane from 1 to 3: 0 gives 1, 2 gives 3, and
			// higher values also give 3.
			const int linkPlane = std::clamp(int(plane) + 1, 1, 3);
			return SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, linkPlane, settings.mprLinkMode.value() > 0);
		}
	Eigen::Matrix4d box;
	Eigen::Vector3d extent;
	boundingTransform(*set, box, extent);
	// Only the position comes from the box; the orientation remains that of the requested
	// anatomical plane.
	pose.block<3, 1>(0, 3) = box.block<3, 1>(0, 3);
	return pose;
}

Eigen::Vector2d GlSliceRendererSweep::extent(const Slice& slice, const Data& data)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	if (!set)
		return Eigen::Vector2d::Zero();
	Eigen::Matrix4d box;
	Eigen::Vector3d e;
	boundingTransform(*set, box, e);
	e[0] += 100.0;
	// The first two columns are the slice's axes in box coordinates, and each picks the box side
	// it follows most closely. For a box of 40 by 60 by 120, enlarged above to 140 in x, a slice
	// running along the sweep and the depth gets 120 by 60. The inverse exists because
	// boundingTransform replaces degenerate axes.
	const Eigen::Matrix4d r = box.inverse() * slice.matrix();
	return {e[dominantAxis(r.col(0))], e[dominantAxis(r.col(1))]};
}

void GlSliceRendererSweep::configure(const Properties* properties)
{
	if (!properties)
		return;
	properties->param("showAll", m_showAll);
	int mode = 0;
	if (properties->param("interpolationMode", mode))
	{
		// Checked before the cast so that the member only ever holds a named mode; an unknown
		// number keeps the current one.
		if (mode == Nearest || mode == Linear)
			m_interpolationMode = static_cast<InterpolationMode>(mode);
		else
			Log::logf(Log::Warning, kGlSliceRendererSweepCategory, "There is no interpolation mode {}; keeping {}.", mode, int(m_interpolationMode));
	}
	if (properties->param("compoundingMode", mode))
	{
		if (mode == DirectRendering || mode == BackwardCompounding)
			m_compoundingMode = static_cast<CompoundingMode>(mode);
		else
			Log::logf(Log::Warning, kGlSliceRendererSweepCategory, "There is no compounding mode {}; keeping {}.", mode, int(m_compoundingMode));
	}
	double value = 0.0;
	// Goes to the engine directly, so loading settings in the direct mode logs no warning.
	if (m_engine && properties->param("thickness", value))
		m_engine->setThickness(value);
	// Starting from the current values lets a set with only one of the two keys keep the other.
	// Both then pass through setSharpening for its limits and NaN handling.
	double factor = m_sharpenFactor;
	double weighting = m_sharpenAngleWeighting;
	properties->param("sharpenFactor", factor);
	properties->param("sharpenAngleWeighting", weighting);
	setSharpening(factor, weighting);
}

void GlSliceRendererSweep::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("showAll", m_showAll);
	properties->setParamAttributes("showAll", "label: 'Ignore selection (show all frames)'");
	properties->setParam("compoundingMode", static_cast<int>(m_compoundingMode));
	properties->setParamType("compoundingMode", 8);
	// The names are listed in the order of the enum's numbers, 0 first; a new mode must be added
	// at the same place in both.
	properties->setParamAttributes("compoundingMode", "label: 'Compounding mode', values: 'Direct rendering, Backward Compounding'");
	properties->setParam("interpolationMode", static_cast<int>(m_interpolationMode));
	properties->setParamType("interpolationMode", 8);
	properties->setParamAttributes("interpolationMode", "label: 'Interpolation mode', values: 'Nearest neighbor, Linear interpolation'");
	properties->setParam("sharpenFactor", m_sharpenFactor);
	properties->setParamAttributes("sharpenFactor", "label: 'Sharpening Amount', withSlider: true, min: 0.0, max: 1.0, step: 0.01, decimals: 2");
	properties->setParam("sharpenAngleWeighting", m_sharpenAngleWeighting);
	properties->setParamAttributes("sharpenAngleWeighting",
	                               "label: 'Sharpen Angle Influence', withSlider: true, min: 0.0, max: 1.0, step: 0.01, decimals: 2");
	// Settings written in the direct mode carry no thickness, so reading them back leaves the
	// engine's value as it is.
	if (m_engine && m_compoundingMode == BackwardCompounding)
	{
		properties->setParam("thickness", m_engine->thickness());
		properties->setParamAttributes("thickness", "label: 'Frame thickness (mm)', withSlider: true, min: 0.0, max: 9.9, step: 0.1, decimals: 1");
	}
}

}    // namespace Talvoren::US

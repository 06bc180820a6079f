#include "us/display/GlSweep3D.h"

#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/GlUtils.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlDeformation.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/OrderIndependentTransparency.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/WorkInFlight.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/processing/ScanConversion.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

#include <Eigen/LU>

#include <algorithm>
#include <numeric>

namespace Talvoren::US {

namespace {

// Frames drawn between two marks of the queue (see the draw loop).
constexpr int kFramesPerBatch = 32;

using Mode = SweepDisplayOptions::RenderMode3d;

Mode effectiveMode(Mode mode)
{
	return mode == Mode::MaskZeroPixels || mode == Mode::Fancy ? mode : Mode::Simple;
}

/// The mask of the sweep's fan, or null when its geometry gives none that
/// fits its frames (such a sweep is drawn whole, as before).
std::unique_ptr<FanMask> fanMaskOf(const UltrasoundSweep& sweep)
{
	if (sweep.empty())
		return nullptr;
	try
	{
		auto fan = std::make_unique<FanMask>(sweep.frameGeometry());
		if (fan->isCompatible(sweep.get(0)))
			return fan;
	}
	catch (const std::exception&)
	{
	}
	return nullptr;
}

}    // namespace

GlSweep3D::GlSweep3D()
{
	try
	{
		m_programs = std::make_unique<GL::ProgramCache>(
		    std::vector<std::pair<GL::Program::Stage, std::string>>{{GL::Program::Stage::Vertex, "TalvorenUS/Sweep3D.vert"},
		                                                            {GL::Program::Stage::Fragment, "TalvorenUS/Sweep3D.frag"}},
		    10);
	}
	catch (const std::exception&)
	{
		m_programs.reset();
	}
}

GlSweep3D::~GlSweep3D() = default;

void GlSweep3D::setSweeps(const std::vector<UltrasoundSweep*>& sweeps)
{
	m_sweeps = sweeps;
	std::erase_if(m_converted, [&](const auto& entry) { return std::find(sweeps.begin(), sweeps.end(), entry.first) == sweeps.end(); });
}

UltrasoundSweep& GlSweep3D::framesOf(UltrasoundSweep& sweep)
{
	const auto* metadata = sweep.components().get<UltrasoundMetadata>();
	if (!metadata || metadata->scanConverted)
		return sweep;
	Converted& converted = m_converted[&sweep];
	if (converted.sourceFrames != sweep.size())
	{
		// Scan lines drawn as they are would be a rectangle of lines by
		// samples at the B-mode frame's pose: nowhere near where the echoes were.
		converted.sourceFrames = sweep.size();
		ScanConversion conversion(&sweep);
		conversion.compute();
		OwningDataList output = conversion.takeOutput();
		converted.sweep = conversion.status() == Algorithm::Success ? output.extractFirst<UltrasoundSweep>() : nullptr;
		if (converted.sweep && converted.sweep->size() != sweep.size())
			converted.sweep.reset();
	}
	return converted.sweep ? *converted.sweep : sweep;
}

Geometry::AlignedBox GlSweep3D::bounds() const
{
	Geometry::AlignedBox box;
	for (const UltrasoundSweep* sweep : m_sweeps)
		if (sweep && !sweep->empty())
			box.extend(sweep->bounds());
	return box;
}

const SweepDisplayOptions& GlSweep3D::optionsOf(UltrasoundSweep& sweep) const
{
	return m_customOptions ? *m_customOptions : sweep.components().getOrCreate<SweepDisplayOptions>();
}

int GlSweep3D::framesToDraw() const
{
	int total = 0;
	for (const UltrasoundSweep* sweep : m_sweeps)
	{
		if (!sweep)
			continue;
		int count = m_showAll ? sweep->size() : sweep->selection().size();
		if (m_showNumImages > 0)
			count = std::min(count, m_showNumImages);
		total += count;
	}
	return total;
}

int GlSweep3D::drawPass() const
{
	// Blended frames belong with the translucent objects, unless there are
	// too many for the view's transparency: then they are drawn sorted and
	// blended among the opaque objects.
	bool blended = false;
	for (UltrasoundSweep* sweep : m_sweeps)
		if (sweep && !sweep->empty())
		{
			const SweepDisplayOptions& options = optionsOf(*sweep);
			blended = blended || (options.showIn3d.value() && effectiveMode(options.renderMode3d.value()) == Mode::Fancy);
		}
	return blended && framesToDraw() <= m_oitFrameLimit ? TranslucentPass : OpaquePass;
}

void GlSweep3D::draw(const GlView& view)
{
	if (!visible() || m_sweeps.empty() || !m_programs)
		return;

	GL::OrderIndependentTransparency* oit = nullptr;
	bool polygonOffset = false;
	if (const auto* volumeView = dynamic_cast<const GlVolumeView*>(&view))
	{
		oit = volumeView->orderIndependentTransparency();
		if (volumeView->clipPlane() == 0)
		{
			const GlSlice* clip = volumeView->clipSlice();
			const Slice slice = clip ? clip->slice() : Slice(Slice::AnatomicalPlane(0));
			Eigen::Vector3d n = slice.matrix().block<3, 1>(0, 2);
			if (n.norm() > 0.0)
				n.normalize();
			if (volumeView->clipOrientation())
				n = -n;
			const Eigen::Vector3d camera = view.cameraPose().block<3, 1>(0, 3);
			if (n.dot(camera - slice.position()) > 0.0)
				polygonOffset = true;
		}
		if (oit && framesToDraw() > m_oitFrameLimit)
			oit = nullptr;
	}

	{
		// Scan lines are converted first: the conversion draws into
		// framebuffers of its own, and the guard puts the view's back.
		GL::StateGuard conversionGuard(GL::StateGuard::All);
		for (UltrasoundSweep* source : m_sweeps)
			if (source && !source->empty())
				framesOf(*source);
	}
	GL::StateGuard guard(GL::StateGuard::All);
	if (polygonOffset)
	{
		// Frames in the slice's plane win over the slice on the camera's side.
		glEnable(GL_POLYGON_OFFSET_FILL);
		glPolygonOffset(-10.0f, -10.0f);
	}
	const GL::ViewState state = view.viewState();
	const Eigen::Matrix4d cameraToWorldInverse = view.cameraPose().inverse();

	for (UltrasoundSweep* source : m_sweeps)
	{
		if (!source || source->empty())
			continue;
		const SweepDisplayOptions& options = optionsOf(*source);
		const DisplayOptions3d& options3d =
		    m_customOptions3d ? *m_customOptions3d : LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(*source);
		if (!options.showIn3d.value())
			continue;
		UltrasoundSweep* sweep = &framesOf(*source);
		const Mode mode = effectiveMode(options.renderMode3d.value());
		const bool fancy = mode == Mode::Fancy;

		const std::shared_ptr<Mask> mask = sweep->mask(0);
		const std::shared_ptr<Deformation> deformation = sweep->deformation(0);
		const GlMask* maskInclude = mask ? mask->glMask() : nullptr;
		// Without a mask of its own a frame is cut to its fan: the pixels
		// around the fan hold no echo, and drawn opaque they hide the frames
		// behind. A dense sweep seen at an angle then showed little more than
		// the fans' borders, as sparse dotted lines.
		std::unique_ptr<FanMask> fan;
		if (!maskInclude)
		{
			fan = fanMaskOf(*sweep);
			maskInclude = fan.get();
		}
		const GlDeformation* deformInclude = deformation ? deformation->glDeformation() : nullptr;

		glEnable(GL_DEPTH_TEST);
		if (fancy)
		{
			glEnable(GL_BLEND);
			glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
		}
		else
			glDisable(GL_BLEND);

		std::string defines;
		if (fancy)
			defines = "#define FANCY\n";
		else if (mode == Mode::MaskZeroPixels)
			defines = "#define MASK_ZERO_PIXELS\n";
		const bool withOit = fancy && oit;
		if (withOit)
			defines += "#define WITH_OIT\n";

		GL::Program* program = m_programs->get(defines, {maskInclude, deformInclude});
		if (!program || !program->enable())
			continue;
		program->setArgument("u_viewMatrix", state.modelView);
		program->setArgument("u_projectionMatrix", state.projection);
		program->setArgument("u_scaling", Eigen::Vector4d(sweep->sizeX() / 2.0, sweep->sizeY() / 2.0, 1.0, 1.0));
		program->setArgument("u_color", m_outlineColor);
		program->setArgument("u_outlineOnly", m_showOutline);
		program->setArgument("u_channels", sweep->img(-1)->descriptor().channels());
		if (withOit)
			oit->setIncludeArguments(*program);
		if (deformInclude)
			deformInclude->setIncludeArguments(*program, sweep->get(-1), "deform");
		if (maskInclude)
		{
			maskInclude->setIncludeArguments(*program, "mask");
			// The platform's 3D options carry no masking mode: frames are cut to their mask.
			program->setArgument("u_maskingMode", 1);
			program->setArgument("u_maskingColor", Eigen::Vector4d(0.0, 0.0, 0.0, 0.0));
		}
		if (fancy)
		{
			const Eigen::Vector2d wl =
			    GlUtils::windowLevelOriginalToNormalized(sweep->img(-1)->descriptor(), options3d.window(), options3d.level());
			program->setArgument("invert", options3d.invert());
			program->setArgument("alpha", static_cast<float>(options3d.alpha()));
			program->setArgument("scale", static_cast<float>(1.0 / wl[0]));
			program->setArgument("shift", static_cast<float>(0.5 - wl[1] / wl[0]));
			program->setArgument("transferFunction", options3d.transferFunction().standardTexture());
		}

		const int n = sweep->size();
		std::vector<int> order(static_cast<size_t>(n));
		std::iota(order.begin(), order.end(), 0);
		if (fancy)
		{
			std::vector<double> key(static_cast<size_t>(n));
			for (int i = 0; i < n; ++i)
				key[static_cast<size_t>(i)] = (cameraToWorldInverse * sweep->matrix(i) * Eigen::Vector4d(0, 0, 0, 1)).z();
			std::sort(order.begin(), order.end(), [&](int a, int b) { return key[static_cast<size_t>(a)] < key[static_cast<size_t>(b)]; });
		}
		const int k = m_showNumImages > 0 ? std::min(n, m_showNumImages) : n;
		const Selection& selection = source->selection();
		// The software rasteriser keeps the state of every draw (a frame's
		// texture and matrix, some 48 KB) until its scene is drawn, and
		// queues several scenes: the 2,100 frames of a long recording drawn
		// in one go held some 100 MB more than the frames. Each batch of
		// frames waits for the one before it to be drawn.
		GL::WorkInFlight inFlight(1);
		int drawn = 0;
		for (int position = n - k; position < n; ++position)
		{
			const int f = order[static_cast<size_t>(position)];
			if (!m_showAll && !selection.isSelected(f, Selection::EmptyIsNone))
				continue;
			if (++drawn % kFramesPerBatch == 0)
				inFlight.passDone();
			program->setArgument("frame", f);
			program->setArgument("u_modelMatrix", sweep->matrix(f));
			GlImage* image = m_showOutline ? nullptr : sweep->gl(f);
			if (image)
			{
				program->setArgument("u_outlineOnly", false);
				program->setArgument("tex", image);
				GL::FullscreenSquare::drawFilled();
				program->setArgument("tex", static_cast<const GlImage*>(nullptr));
			}
			else
			{
				program->setArgument("u_outlineOnly", true);
				GL::FullscreenSquare::drawOutline();
			}
		}
		if (m_focusOutline)
		{
			glEnable(GL_BLEND);
			program->setArgument("u_outlineOnly", true);
			program->setArgument("u_color", m_focusColor);
			program->setArgument("u_modelMatrix", sweep->matrix(selection.focus()));
			GL::FullscreenSquare::drawOutline();
		}
		program->unbindImages(true);
		GL::Program::disable();
	}

	if (polygonOffset)
	{
		glPolygonOffset(0.0f, 0.0f);
		glDisable(GL_POLYGON_OFFSET_FILL);
	}
}

}    // namespace Talvoren::US

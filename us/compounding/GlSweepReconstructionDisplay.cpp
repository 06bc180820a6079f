// The engine's cut as a view shows it: reconstructed offscreen, then mapped
// through the display options into the caller's framebuffer.
#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlUtils.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/Slice.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

namespace Talvoren::US {

// Draws the cut in two stages. The plane overload of renderSlice first fills three offscreen float
// images, then a fullscreen square maps them through window, level, gamma and lookup into the
// caller's framebuffer. The program, images, framebuffer and sampler are made on first use and
// kept for later calls. Nothing to show (no sweep, no corners, a zero normal) counts as success; a
// missing program or missing images return false.
bool GlSweepReconstruction::renderSlice(const GL::ViewState& viewState, const Slice& slice, const DisplayOptions2d& options)
{
	if (!m_sweep || m_corners.empty())
		return true;
	const Eigen::Vector3d normal = slice.normal();
	if (normal.squaredNorm() == 0.0)
		return true;
	const Geometry::Plane plane = Geometry::Plane::fromPointAndNormal(slice.position(), normal);

	// A failed build is remembered, so later calls return false without compiling again.
	if (!m_displayProgram && !m_displayProgramFailed)
	{
		m_displayProgram = GL::Program::createVertexFragment("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenUS/SweepReconDisplay.frag");
		// Logged by the program; a cut that cannot be shown is not drawn raw either.
		m_displayProgramFailed = !m_displayProgram;
	}
	if (!m_displayProgram)
		return false;

	// The targets reach the viewport's far corner so that pixels line up with the caller's.
	const Eigen::Vector4i& viewport = viewState.viewport;
	// A viewport at (100, 50) of 640 x 480 gives images of 740 x 530, so pixel (100, 50) is the
	// same in both; the lower bound of 1 keeps an empty viewport from asking for a zero size.
	const Eigen::Vector3i size(std::max(viewport[0] + viewport[2], 1), std::max(viewport[1] + viewport[3], 1), 1);
	// Checking the first image is enough, as the three are created and dropped together.
	if (m_displayTargets.empty() || m_displayTargets[0]->dimensions() != size)
	{
		m_displayTargets.clear();
		try
		{
			// The order is the attachment index below: raw values, distance, angle.
			m_displayTargets.push_back(std::make_unique<GlImage>(size, 4, GL_FLOAT));
			m_displayTargets.push_back(std::make_unique<GlImage>(size, 1, GL_FLOAT));
			m_displayTargets.push_back(std::make_unique<GlImage>(size, 1, GL_FLOAT));
		}
		catch (const std::exception& e)
		{
			m_displayTargets.clear();
			Log::logf(Log::Error, "GlSweepReconstruction", "The reconstructed slice could not get its images: {}", e.what());
			return false;
		}
	}
	if (!m_displayFramebuffer)
		m_displayFramebuffer = std::make_unique<GL::Framebuffer>();

	bool ok = true;
	{
		// The scope ends before the second stage, so that it draws into the caller's framebuffer
		// again.
		GL::StateGuard state(GL::StateGuard::Framebuffer | GL::StateGuard::ColourState | GL::StateGuard::Scissor | GL::StateGuard::DepthTest);
		auto bound = m_displayFramebuffer->guardedBind();
		for (int i = 0; i < 3; ++i)
			m_displayFramebuffer->attach(*m_displayTargets[static_cast<size_t>(i)], i);
		m_displayFramebuffer->setDrawBuffers();
		// The scissor box and colour mask also limit glClear; left on, they could keep an earlier
		// cut's pixels.
		glDisable(GL_SCISSOR_TEST);
		glDisable(GL_DEPTH_TEST);
		glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
		glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
		glClear(GL_COLOR_BUFFER_BIT);
		ok = renderSlice(viewState, plane);
	}

	const ImageDescriptor descriptor = m_sweep->img(-1)->descriptor();
	const Eigen::Vector2d wl = GlUtils::windowLevelOriginalToNormalized(descriptor, options.window(), options.level());
	if (!m_displaySampler)
	{
		m_displaySampler = std::make_unique<GL::Sampler>();
		m_displaySampler->setNearestNeighbor(true);
	}
	GL::StateGuard state(GL::StateGuard::Viewport | GL::StateGuard::Program | GL::StateGuard::Textures);
	glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
	GL::Program& program = *m_displayProgram;
	program.enable();
	program.setArgument("u_raw", m_displayTargets[0].get(), m_displaySampler.get());
	program.setArgument("u_distance", m_displayTargets[1].get(), m_displaySampler.get());
	program.setArgument("u_angle", m_displayTargets[2].get(), m_displaySampler.get());
	// For value * scale + shift, the level lands on 0.5: window 0.5 and level 0.4 give 2 and -0.3,
	// taking 0.15 to 0 and 0.65 to 1.
	program.setArgument("u_scale", 1.0 / wl[0]);
	program.setArgument("u_shift", 0.5 - wl[1] / wl[0]);
	program.setArgument("u_gamma", options.gamma());
	program.setArgument("u_alpha", options.alpha());
	program.setArgument("u_invert", options.invert());
	program.setArgument("u_channels", descriptor.channels());
	// Images of three or more channels bypass the lookup table.
	const bool lookup = options.usesLookup() && descriptor.channels() < 3;
	program.setArgument("u_useLookup", lookup);
	program.setArgument("u_lookup", lookup ? options.transferFunction().standardTexture() : nullptr);
	GL::FullscreenSquare::drawFilled();
	program.unbindImages(true);
	GL::Program::disable();
	return ok;
}

}    // namespace Talvoren::US

/*
 * Runs a fragment shader over the pixels of one or more GPU images by drawing a filled square into
 * a framebuffer that has those images attached. Both compute overloads enable the program first,
 * then set blending, viewport and uniforms, attach, check completeness and draw. One overload
 * handles a single image, optionally cut to a region, with one draw per slice; the other fills
 * several 2D images with one draw. Failures are reported as exceptions.
 */
#include "sdk/gl/ImageProgram.h"

#include "sdk/gl/Debug.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/StateGuard.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::GL {

ImageProgram::ImageProgram(const std::string& fragmentName, const std::string& defines, bool blend, int texCoordMode, int compilation)
    : Program({{Stage::Vertex, "TalvorenGL/ImageProgram.vert"}, {Stage::Fragment, fragmentName}}, defines, compilation)
    , m_blend(blend)
    , m_texCoordMode(texCoordMode)
{
}

void ImageProgram::compute(GlImage& target, const Cuboid& region)
{
	if (!enable())
		throw std::runtime_error("The image pass \"" + name() + "\" cannot run: " + errorMessage());

	// An empty region means the whole target. Otherwise both corners are clamped to the image: for
	// a 100 x 80 target, x origin -5 with size 20 gives lo 0 and hi 15, so 15 columns are drawn.
	Eigen::Vector3i lo = Eigen::Vector3i::Zero();
	Eigen::Vector3i hi = target.dimensions();
	if (!region.isEmpty())
	{
		lo = region.origin.cwiseMax(0).cwiseMin(target.dimensions());
		hi = (region.origin + region.size).cwiseMax(0).cwiseMin(target.dimensions());
	}
	// A region wholly outside the target clamps to zero extent on some axis and draws nothing,
	// without an error.
	if ((hi - lo).minCoeff() < 1)
		return;

	// Declared before the framebuffer, so it is destroyed after it, also when an exception leaves
	// the loop below.
	StateGuard guard(StateGuard::Framebuffer | StateGuard::Viewport | StateGuard::Blending | StateGuard::Scissor | StateGuard::DepthTest);
	Framebuffer framebuffer;
	framebuffer.bind();
	// A scissor box or depth test left on by the caller could discard pixels of the square.
	glDisable(GL_SCISSOR_TEST);
	glDisable(GL_DEPTH_TEST);
	if (m_blend)
	{
		glEnable(GL_BLEND);
		// Alpha has its own source factor of one: source alpha 0.5 over 0.5 gives 0.5 + 0.5 * 0.5
		// = 0.75, where the colour factors would give 0.5.
		glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
		glBlendEquation(GL_FUNC_ADD);
	}
	else
	{
		glDisable(GL_BLEND);
	}
	// The viewport alone confines the square to the region; the size uniform still carries the
	// full target.
	glViewport(lo.x(), lo.y(), hi.x() - lo.x(), hi.y() - lo.y());
	setArgument("u_imageProgramSize", Eigen::Vector3f(target.dimensions().cast<float>()));
	setArgument("u_imageProgramRegion", Eigen::Vector4f(static_cast<float>(lo.x()), static_cast<float>(lo.y()), static_cast<float>(hi.x()),
	                                                    static_cast<float>(hi.y())));
	setArgument("u_imageProgramTexCoordMode", m_texCoordMode);

	for (int z = lo.z(); z < hi.z(); ++z)
	{
		framebuffer.attach(target, 0, 0, target.kind() == GlImage::Kind::Texture2D ? -1 : z);
		framebuffer.setDrawBuffers();
		// Checked per slice, so slices drawn before a failure keep their new contents.
		if (const std::string reason = framebuffer.incompleteReason(); !reason.empty())
			throw std::runtime_error(fmt::format("The image pass \"{}\" cannot write its {}-channel target of type {}: {}.", name(),
			                                     target.channels(), target.pixelType(), reason));
		setArgument("u_imageProgramSlice", static_cast<float>(z));
		FullscreenSquare::drawFilled();
	}
	framebuffer.detach(0);
	Debug::checkAndThrow("ImageProgram::compute");
}

void ImageProgram::compute(const std::vector<GlImage*>& targets)
{
	if (targets.empty())
		return;
	if (targets.size() == 1)
		return compute(*targets.front());
	const Eigen::Vector3i size = targets.front()->dimensions();
	// One viewport and one draw serve all targets, hence the equal sizes and no slices.
	for (const GlImage* t : targets)
		if (!t || t->dimensions() != size || t->kind() != GlImage::Kind::Texture2D)
			throw std::runtime_error("The image pass \"" + name() + "\" writes several targets only when all are 2D images of one size.");
	if (!enable())
		throw std::runtime_error("The image pass \"" + name() + "\" cannot run: " + errorMessage());
	if (size.x() < 1 || size.y() < 1)
		return;

	StateGuard guard(StateGuard::Framebuffer | StateGuard::Viewport | StateGuard::Blending | StateGuard::Scissor | StateGuard::DepthTest);
	Framebuffer framebuffer;
	framebuffer.bind();
	glDisable(GL_SCISSOR_TEST);
	glDisable(GL_DEPTH_TEST);
	if (m_blend)
	{
		glEnable(GL_BLEND);
		glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
		glBlendEquation(GL_FUNC_ADD);
	}
	else
	{
		glDisable(GL_BLEND);
	}
	glViewport(0, 0, size.x(), size.y());
	setArgument("u_imageProgramSize", Eigen::Vector3f(size.cast<float>()));
	setArgument("u_imageProgramRegion", Eigen::Vector4f(0.0f, 0.0f, static_cast<float>(size.x()), static_cast<float>(size.y())));
	setArgument("u_imageProgramTexCoordMode", m_texCoordMode);
	setArgument("u_imageProgramSlice", 0.0f);
	// Target i takes attachment index i, so the list order must match the shader's outputs.
	for (std::size_t i = 0; i < targets.size(); ++i)
		framebuffer.attach(*targets[i], static_cast<int>(i));
	framebuffer.setDrawBuffers();
	if (const std::string reason = framebuffer.incompleteReason(); !reason.empty())
		throw std::runtime_error(fmt::format("The image pass \"{}\" cannot write its {} targets: {}.", name(), targets.size(), reason));
	FullscreenSquare::drawFilled();
	for (std::size_t i = 0; i < targets.size(); ++i)
		framebuffer.detach(static_cast<int>(i));
	Debug::checkAndThrow("ImageProgram::compute");
}

}    // namespace Talvoren::GL

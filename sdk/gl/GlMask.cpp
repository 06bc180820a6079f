/*
 * Renders a mask into an image by running a fragment program, with the mask's own include linked
 * in, over the grid of the given image. The program is cached together with the fingerprint of the
 * include's code and rebuilt when that changes.
 */
#include "sdk/gl/GlMask.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/ShaderTextReplacement.h"

#include <epoxy/gl.h>

namespace Talvoren {

GlMask::GlMask(std::string includeFile)
    : GL::AbstractInclude(std::move(includeFile), "IMAGE_MASK")
    , GL::MultiIncludable<GlMask>("mask", GL::ShaderTextReplacement::Uniforms | GL::ShaderTextReplacement::Functions)
{
}

GlMask::~GlMask() = default;

std::unique_ptr<GlImage> GlMask::createExplicitMaskGl(const GlImage& image, bool binary255) const
{
	// Held to the end, since the cached program and its uniforms are shared by all callers.
	std::lock_guard lock(m_passMutex);
	// The code can change with the mask's settings; its fingerprint says when.
	const std::string fingerprint = this->fingerprint();
	if (!m_pass || m_passFingerprint != fingerprint)
	{
		// Compilation waits until the include has been added in the next step.
		auto pass = std::make_unique<GL::ImageProgram>("TalvorenGL/ExplicitMask.frag", "", false, GL::ImageProgram::Pixels, GL::NoCompilation);
		if (!pass->addAbstractIncludeDefinition(*this, GL::CompileNow))
			return nullptr;
		// The cache is replaced only after a successful build, so a failed one is tried again on
		// the next call.
		m_pass = std::move(pass);
		m_passFingerprint = fingerprint;
	}
	ImageDescriptor descriptor(UByte, image.dimensions(), 1);
	descriptor.setSpacing(image.spacing(), image.isMetric());
	auto mask = std::make_unique<GlImage>(descriptor);
	m_pass->enable();
	setIncludeArguments(*m_pass, multiIncludeName());
	m_pass->setArgument("u_binary", binary255);
	if (readsMaskedImage())
		m_pass->setArgument(multiIncludeName() + "Image", &image);
	m_pass->compute(*mask);
	m_pass->unbindImages(true);
	GL::Program::disable();
	return mask;
}

}    // namespace Talvoren

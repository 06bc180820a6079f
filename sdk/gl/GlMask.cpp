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

std::unique_ptr<GlImage> GlMask::createExplicitMaskGl(const GlImage& image, bool binary255) const
{
	GL::ImageProgram pass("TalvorenGL/ExplicitMask.frag", "", false, GL::ImageProgram::Pixels, GL::NoCompilation);
	if (!pass.addAbstractIncludeDefinition(*this, GL::CompileNow))
		return nullptr;
	ImageDescriptor descriptor(UByte, image.dimensions(), 1);
	descriptor.setSpacing(image.spacing(), image.isMetric());
	auto mask = std::make_unique<GlImage>(descriptor);
	pass.enable();
	setIncludeArguments(pass, multiIncludeName());
	pass.setArgument("u_binary", binary255);
	pass.compute(*mask);
	pass.unbindImages(true);
	GL::Program::disable();
	return mask;
}

}    // namespace Talvoren

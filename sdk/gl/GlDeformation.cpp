/*
 * Sets up the base of GPU deformations: the include's uniforms and functions are both marked for
 * renaming, and the setIncludeArguments without a name forwards to the named one with the default
 * name.
 */
#include "sdk/gl/GlDeformation.h"

#include "sdk/gl/ShaderTextReplacement.h"

namespace Talvoren {

GlDeformation::GlDeformation(std::string includeFile)
    : GL::AbstractInclude(std::move(includeFile), "IMAGE_DEFORMATION")
    , GL::MultiIncludable<GlDeformation, const SharedImage*>("deform", GL::ShaderTextReplacement::Uniforms | GL::ShaderTextReplacement::Functions)
{
}

GlDeformation::~GlDeformation() = default;

int GlDeformation::setIncludeArguments(GL::Program& program, const SharedImage* image) const
{
	return setIncludeArguments(program, image, multiIncludeName());
}

}    // namespace Talvoren

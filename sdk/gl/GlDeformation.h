#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/MultiIncludable.h"

#include <string>

namespace Talvoren {

class SharedImage;

/// The GPU form of a deformation: a GLSL include that programs sampling a
/// deformed image link in.
///
/// A deformation include, under its define "IMAGE_DEFORMATION", defines
///     vec3 deformDisplacement(vec3 position)
/// which returns the displacement (mm, image axes) at a position given in the
/// sampled image's coordinates (mm, origin at the image centre); the program
/// samples at position + displacement. Every uniform and function of the
/// include begins with the default name "deform", so one program can link
/// several deformations under different names. `setIncludeArguments(program,
/// image, name)` sets the uniforms of the use `name` for the sampled image.
class GlDeformation
    : public GL::AbstractInclude
    , public GL::MultiIncludable<GlDeformation, const SharedImage*>
{
public:
	explicit GlDeformation(std::string includeFile);
	~GlDeformation() override;

	/// The uniforms under the default name "deform".
	int setIncludeArguments(GL::Program& program, const SharedImage* image) const;
	using GL::MultiIncludable<GlDeformation, const SharedImage*>::setIncludeArguments;
};

}    // namespace Talvoren

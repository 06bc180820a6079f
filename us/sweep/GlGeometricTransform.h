#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/MultiIncludable.h"

#include <string>

namespace Talvoren::US {

/// The GLSL include through which a frame geometry hands its fan to GPU scan
/// conversion: it maps points between the normalised pre-scan layout and the
/// frame, both ways (`transformPrescanToImage`, `transformImageToPrescan`).
///
/// Linked under a name N, its define is "IMAGE_" + N in upper case and its
/// uniforms are "u_" + N + the field's name.
class GlGeometricTransform
    : public GL::AbstractInclude
    , public GL::MultiIncludable<GlGeometricTransform>
{
public:
	explicit GlGeometricTransform(const std::string& includeFile);
	~GlGeometricTransform() override;

	GlGeometricTransform(const GlGeometricTransform&) = delete;
	GlGeometricTransform& operator=(const GlGeometricTransform&) = delete;

	/// "IMAGE_TRANSFORM".
	static std::string defineName();
	/// "TRANSFORM".
	static std::string defineSuffix();
	/// "IMAGE_" + the name in upper case.
	static std::string multiIncludeDefine(const std::string& name);
};

}    // namespace Talvoren::US

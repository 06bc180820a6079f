/*
 * Ties a geometry's shader include to its define names: the base classes get the file, the fixed
 * define and the default link name "transform", whose upper-case form yields that same define.
 */
#include "us/sweep/GlGeometricTransform.h"

#include "sdk/gl/ShaderTextReplacement.h"

#include <algorithm>
#include <cctype>

namespace Talvoren::US {

GlGeometricTransform::GlGeometricTransform(const std::string& includeFile)
    : GL::AbstractInclude(includeFile, defineName())
    , GL::MultiIncludable<GlGeometricTransform>("transform", GL::ShaderTextReplacement::Uniforms | GL::ShaderTextReplacement::Functions)
{
}

GlGeometricTransform::~GlGeometricTransform() = default;

std::string GlGeometricTransform::defineName()
{
	return "IMAGE_" + defineSuffix();
}

std::string GlGeometricTransform::defineSuffix()
{
	return "TRANSFORM";
}

std::string GlGeometricTransform::multiIncludeDefine(const std::string& name)
{
	std::string upper = name;
	// Taking `unsigned char` matters, since `toupper` is undefined for negative char values.
	std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
	return "IMAGE_" + upper;
}

}    // namespace Talvoren::US

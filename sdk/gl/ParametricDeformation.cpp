/*
 * Builds the GL half of a parametric deformation from an include path alone, in copies as well as
 * in new objects.
 */
#include "sdk/gl/ParametricDeformation.h"

namespace Talvoren {

ParametricDeformation::ParametricDeformation(std::string includeFile)
    : GlDeformation(std::move(includeFile))
{
}

ParametricDeformation::ParametricDeformation(const ParametricDeformation& other)
    : Deformation(other)
    , GlDeformation(other.includeFile())
{
}

ParametricDeformation::~ParametricDeformation() = default;

}    // namespace Talvoren

#include "sdk/gl/GlCroppingMask.h"

#include "sdk/gl/Program.h"

namespace Talvoren {

GlCroppingMask::GlCroppingMask(const Eigen::Vector3i& dimensions)
    : CroppingMask(dimensions)
    , GlMask("TalvorenGL/CroppingMask.glh")
{
}

int GlCroppingMask::setIncludeArguments(GL::Program& program, const std::string& prefix) const
{
	const Eigen::Vector3i end = dimensions() - highBorder();
	program.setArgument(prefix + "Low", Eigen::Vector3f(lowBorder().cast<float>()));
	program.setArgument(prefix + "High", Eigen::Vector3f(end.cast<float>()));
	return 0;
}

}    // namespace Talvoren

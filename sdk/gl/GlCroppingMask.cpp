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
	Eigen::Vector3f low = lowBorder().cast<float>();
	Eigen::Vector3f high = (dimensions() - highBorder()).cast<float>();
	// A 2D mask serves every frame of a set: callers may pass the frame's
	// layer as the third coordinate.
	if (dimensions().z() <= 1 && lowBorder().z() == 0 && highBorder().z() == 0)
	{
		low.z() = -1e30f;
		high.z() = 1e30f;
	}
	program.setArgument(prefix + "Low", low);
	program.setArgument(prefix + "High", high);
	return 0;
}

}    // namespace Talvoren

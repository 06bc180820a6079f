#pragma once

#include "sdk/gl/GlMask.h"
#include "sdk/lib/CroppingMask.h"

namespace Talvoren {

/// A cropping mask with its GPU form ("TalvorenGL/CroppingMask.glh"): the
/// include compares the pixel index with the kept range, as `maskValue` does.
class GlCroppingMask
    : public CroppingMask
    , public GlMask
{
public:
	explicit GlCroppingMask(const Eigen::Vector3i& dimensions);

	GlMask* glMask() override { return this; }
	/// Sets prefix + "Low" and prefix + "High" (the first and one past the
	/// last kept pixel per axis); returns 0.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override;
};

}    // namespace Talvoren

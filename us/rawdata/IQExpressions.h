#pragma once

#include "sdk/gl/ImageMath.h"

#include <cmath>
#include <memory>
#include <string>

namespace Talvoren::US::IQ {

/// ln(max(1e-5, |IQ|)): the floor keeps zero samples finite (ln 1e-5).
struct LogMagnitudeCpu
{
	double operator()(const double* pixel, int, int) const { return std::log(std::max(1e-5, std::hypot(pixel[0], pixel[1]))); }
};
struct LogMagnitudeGl
{
	std::string operator()(const std::string& x) const { return "vec4(log(max(1e-5,length(" + x + ".xy))),0,0,0)"; }
};

/// atan2(Q, I) in radians. A zero sample has no direction; both paths give
/// it 0, where GLSL's atan would be undefined. The GPU uses the platform's
/// accurate arctangent, since drivers' own is off by more than 1e-6.
struct PhaseCpu
{
	double operator()(const double* pixel, int, int) const
	{
		return pixel[0] == 0.0 && pixel[1] == 0.0 ? 0.0 : std::atan2(pixel[1], pixel[0]);
	}
};
struct PhaseGl
{
	std::string operator()(const std::string& x) const
	{
		return "vec4(imageMathAtan2(" + x + ".y, " + x + ".x),0,0,0)";
	}
};

using iqLogMagnitude = ImageMath::ImgOps::unaryLambdaWrapper<LogMagnitudeCpu, LogMagnitudeGl>;
using iqPhase = ImageMath::ImgOps::unaryLambdaWrapper<PhaseCpu, PhaseGl>;

/// The expression of an op over the IQ set's channels 0 (I) and 1 (Q): one
/// result channel, nearest sampling, clamped at the edges, the device capped
/// at `strategy` (1: the GPU where the set can go there; 0: the CPU).
template <typename Op>
auto expression(SharedImageSet& iq, int strategy = 1)
{
	using namespace ImageMath;
	Array<SharedImageSet, void, 0> leaf(&iq, false, ImageMath::Nearest, ImageMath::ClampToEdge);
	const int type = leaf.imgDesc().pixelType();
	internal::UnaryOpTpl<Op, decltype(leaf)> unary(leaf, Op{}, type);
	internal::ChannelSwizzleViewTpl<decltype(unary)> swizzle(unary, {0});
	return internal::DeviceStrategyWrapperTpl<decltype(swizzle)>(swizzle, strategy);
}

/// A new set of one-channel float images, one per image of the IQ set (which
/// must hold at least one).
template <typename Op>
std::unique_ptr<SharedImageSet> evaluate(SharedImageSet& iq, int strategy = 1)
{
	return ImageMath::evaluateToNewSet(expression<Op>(iq, strategy), true);
}

}    // namespace Talvoren::US::IQ

#pragma once

#include "sdk/gl/GlSeparableConvolutionFilter.h"

namespace Talvoren {

/// A Gaussian smoothing of a GPU image, separable along its axes.
class GlSmoothingFilter : public GlSeparableConvolutionFilter
{
public:
	/// A 3-tap kernel of the sigma that size implies until set otherwise.
	GlSmoothingFilter();

	/// `size` taps (odd, 1 to 63) of a normalised Gaussian of `sigma` pixels;
	/// a sigma not above 0 is taken from the size as 0.3 ((size - 1) / 2 - 1) + 0.8.
	void setKernelSize(int size, double sigma = -1.0);
	int kernelSize() const { return static_cast<int>(kernel().size()); }
	double sigma() const { return m_sigma; }

private:
	double m_sigma = 0.8;
};

}    // namespace Talvoren

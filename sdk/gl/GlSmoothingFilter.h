#pragma once

#include "sdk/gl/GlSeparableConvolutionFilter.h"

#include <vector>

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

	/// The `size` weights (odd, 1 to `GlSeparableConvolutionFilter::maxTaps`) of a
	/// Gaussian of `sigma` pixels (above 0), normalised to sum to 1, centre in the
	/// middle. The one kernel of every Gaussian blur on the GPU.
	static std::vector<float> gaussianKernel(int size, double sigma);

private:
	double m_sigma = 0.8;
};

}    // namespace Talvoren

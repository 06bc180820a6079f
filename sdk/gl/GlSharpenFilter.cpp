#include "sdk/gl/GlSharpenFilter.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSeparableConvolutionFilter.h"
#include "sdk/gl/GlSmoothingFilter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren::GL {

static_assert(GlSharpenFilter::maxKernelSize <= GlSeparableConvolutionFilter::maxTaps, "the blur runs through the separable convolution");

GlSharpenFilter::GlSharpenFilter()
    : m_blur(std::make_unique<GlSeparableConvolutionFilter>())
{
}

GlSharpenFilter::~GlSharpenFilter() = default;

void GlSharpenFilter::setKernelSize(int size, double sigma)
{
	size = std::clamp(size, 1, maxKernelSize);
	if (size % 2 == 0)
		++size;
	m_size = size;
	m_sigma = sigma > 0.0 && std::isfinite(sigma) ? sigma : 1.0;
	const int radius = size / 2;
	// A kernel of one pixel has no spread to speak of; any sigma gives the weight 1.
	const std::vector<float> kernel = GlSmoothingFilter::gaussianKernel(size, radius == 0 ? 1.0 : m_sigma * radius / 3.0);
	m_blur->setKernel(kernel);
	m_weights.assign(kernel.begin() + radius, kernel.end());
}

void GlSharpenFilter::computeBlurred(const GlImage& in, GlImage& out)
{
	if (in.dimensions() != out.dimensions() || in.dimensions().z() != 1 || in.kind() == GlImage::Kind::Texture2DArray)
		throw std::invalid_argument("The blur needs two 2D images of the same size.");
	// The convolution only reads its input, unless the input is also the output,
	// and then the caller handed it over writable as `out`.
	m_blur->compute(const_cast<GlImage&>(in), out);
}

}    // namespace Talvoren::GL

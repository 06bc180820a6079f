/*
 * Computes normalised Gaussian weights and hands them to the separable convolution that the filter
 * derives from.
 */
#include "sdk/gl/GlSmoothingFilter.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace Talvoren {

GlSmoothingFilter::GlSmoothingFilter()
{
	setKernelSize(3);
}

void GlSmoothingFilter::setKernelSize(int size, double sigma)
{
	if (size < 1 || size % 2 == 0 || size > 63)
		throw std::invalid_argument(fmt::format("A smoothing kernel has an odd size from 1 to 63, not {}.", size));
	// The default sigma of -1 lands here: size 3 gives 0.3 * (1 - 1) + 0.8 = 0.8, size 5 gives
	// 1.1. The negated comparison also catches NaN.
	if (!(sigma > 0.0) || !std::isfinite(sigma))
		sigma = 0.3 * ((size - 1) * 0.5 - 1.0) + 0.8;
	setKernel(gaussianKernel(size, sigma));
	// Stored last, so that a throw above leaves the old sigma in place.
	m_sigma = sigma;
}

std::vector<float> GlSmoothingFilter::gaussianKernel(int size, double sigma)
{
	if (size < 1 || size % 2 == 0 || size > maxTaps)
		throw std::invalid_argument(fmt::format("A Gaussian kernel has an odd size from 1 to {}, not {}.", maxTaps, size));
	if (!(sigma > 0.0) || !std::isfinite(sigma))
		throw std::invalid_argument(fmt::format("A Gaussian kernel needs a sigma above 0, not {}.", sigma));
	const int radius = size / 2;
	std::vector<double> weights(static_cast<size_t>(size));
	double sum = 0.0;
	// Summed and divided in double; only the finished weights are narrowed to float.
	for (int k = -radius; k <= radius; ++k)
		sum += weights[static_cast<size_t>(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
	std::vector<float> kernel;
	kernel.reserve(weights.size());
	for (double w : weights)
		kernel.push_back(static_cast<float>(w / sum));
	return kernel;
}

}    // namespace Talvoren

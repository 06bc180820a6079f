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
	if (!(sigma > 0.0) || !std::isfinite(sigma))
		sigma = 0.3 * ((size - 1) * 0.5 - 1.0) + 0.8;
	const int radius = size / 2;
	std::vector<double> weights(static_cast<size_t>(size));
	double sum = 0.0;
	for (int k = -radius; k <= radius; ++k)
		sum += weights[static_cast<size_t>(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
	std::vector<float> kernel;
	for (double w : weights)
		kernel.push_back(static_cast<float>(w / sum));
	setKernel(kernel);
	m_sigma = sigma;
}

}    // namespace Talvoren

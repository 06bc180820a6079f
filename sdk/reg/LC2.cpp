#include "sdk/reg/LC2.h"

#include "sdk/lib/TypedImage.h"

#include <algorithm>

namespace Talvoren {

double LC2::compute(int patchSize, const TypedImage<float>& image, TypedImage<float>* perPixel, double* weight)
{
	const ImageDescriptor& d = image.descriptor();
	const int w = d.width(), h = d.height(), c = d.channels();
	if (c < 4 || w < 1 || h < 1)
	{
		if (weight)
			*weight = 0.0;
		return 0.0;
	}
	const std::size_t n = static_cast<std::size_t>(w) * h;
	std::vector<float> channels[4];
	for (auto& channel : channels)
		channel.resize(n);
	const float* p = image.pointer();
	for (std::size_t i = 0; i < n; ++i)
		for (int k = 0; k < 4; ++k)
			channels[k][i] = p[i * c + k];
	std::vector<float> local;
	const double value = compute(patchSize, w, h, channels[0].data(), channels[1].data(), channels[2].data(), channels[3].data(),
	                             perPixel ? &local : nullptr, weight);
	if (perPixel && perPixel->descriptor().width() == w && perPixel->descriptor().height() == h)
		std::copy(local.begin(), local.end(), perPixel->pointer());
	return value;
}

double LC2::compute(int patchSize, int width, int height, const float* intensity, const float* ultrasound, const float* gradient,
                    const float* weights, std::vector<float>* perPixel, double* weight)
{
	const int r = std::max(0, patchSize / 2);
	if (perPixel)
		perPixel->assign(static_cast<std::size_t>(width) * height, 0.f);
	// Summed-area tables of the moments over the weighed pixels make every
	// patch cost the same whatever its size: n, I, g, u, II, Ig, gg, Iu, gu, uu.
	constexpr int kMoments = 10;
	const std::size_t stride = static_cast<std::size_t>(width) + 1;
	std::vector<double> table(stride * (static_cast<std::size_t>(height) + 1) * kMoments, 0.0);
	auto at = [&](int x, int y) { return &table[(static_cast<std::size_t>(y) * stride + x) * kMoments]; };
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			const std::size_t i = static_cast<std::size_t>(y) * width + x;
			double m[kMoments] = {};
			if (weights[i] > 0.f)
			{
				const double I = intensity[i], g = gradient ? gradient[i] : 0.0, u = ultrasound[i];
				const double values[kMoments] = {1.0, I, g, u, I * I, I * g, g * g, I * u, g * u, u * u};
				std::copy(values, values + kMoments, m);
			}
			double* out = at(x + 1, y + 1);
			const double *left = at(x, y + 1), *up = at(x + 1, y), *diag = at(x, y);
			for (int k = 0; k < kMoments; ++k)
				out[k] = m[k] + left[k] + up[k] - diag[k];
		}

	double sumWeight = 0.0, sum = 0.0;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			const std::size_t centre = static_cast<std::size_t>(y) * width + x;
			if (weights[centre] <= 0.f)
				continue;
			const int x0 = std::max(0, x - r), x1 = std::min(width, x + r + 1);
			const int y0 = std::max(0, y - r), y1 = std::min(height, y + r + 1);
			double m[kMoments];
			for (int k = 0; k < kMoments; ++k)
				m[k] = at(x1, y1)[k] - at(x0, y1)[k] - at(x1, y0)[k] + at(x0, y0)[k];
			const double n = m[0];
			if (n < 3.0)
				continue;
			// Centred second moments per pixel.
			const double mI = m[1] / n, mg = m[2] / n, mu = m[3] / n;
			const double cII = m[4] / n - mI * mI, cIg = m[5] / n - mI * mg, cgg = m[6] / n - mg * mg;
			const double cIu = m[7] / n - mI * mu, cgu = m[8] / n - mg * mu, cuu = m[9] / n - mu * mu;
			if (cuu <= 1e-12)
				continue;
			// Variance of u explained by the best a·I + b·g: cᵀ C⁻¹ c, with a
			// fallback to one regressor where I and g are (nearly) dependent.
			double explained = 0.0;
			const double det = cII * cgg - cIg * cIg;
			if (det > 1e-12 * std::max(1e-30, cII * cgg))
				explained = (cgg * cIu * cIu - 2.0 * cIg * cIu * cgu + cII * cgu * cgu) / det;
			else
				explained = std::max(cII > 1e-15 ? cIu * cIu / cII : 0.0, cgg > 1e-15 ? cgu * cgu / cgg : 0.0);
			const double value = std::clamp(explained / cuu, 0.0, 1.0);
			if (perPixel)
				(*perPixel)[centre] = static_cast<float>(value);
			sum += cuu * value;
			sumWeight += cuu;
		}
	if (weight)
		*weight = sumWeight;
	return sumWeight > 0.0 ? sum / sumWeight : 0.0;
}

}    // namespace Talvoren

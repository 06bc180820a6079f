/*
 * Scores how well an image's intensity and gradient together explain an ultrasound frame, patch by
 * patch. The image overload splits the first four interleaved channels into planes and hands them
 * to the pointer overload, which does the work. There each pixel with weight gets the moments of
 * the patch about it, `patchValue` turns them into a share, and the shares are averaged. Rows run
 * in parallel and meet only in two per-row arrays, summed at the end.
 */
#include "sdk/reg/LC2.h"
#include "sdk/reg/LC2PatchValue.h"

#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Talvoren {
namespace {

using lc2::patchValue;

}    // namespace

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
	// An even size acts as the next odd one: 8 and 9 both give r = 4, a patch of 9 by 9 pixels.
	// Sizes 0 and 1 give a single pixel, which the test for n < 3 drops, so the result is 0.
	const int r = std::max(0, patchSize / 2);
	if (perPixel)
		perPixel->assign(static_cast<std::size_t>(width) * height, 0.f);
	// Each patch's moments are taken about its own means, in two passes:
	// moments summed over the image and differenced (summed-area tables)
	// cancel in nearly flat patches, whose variance then drowns in the
	// rounding of values far away in the image.
	std::vector<double> rowSum(static_cast<std::size_t>(std::max(height, 0)), 0.0), rowWeight(rowSum.size(), 0.0);
#pragma omp parallel for schedule(dynamic, 4)
	for (int y = 0; y < height; ++y)
	{
		double sum = 0.0, sumWeight = 0.0;
		for (int x = 0; x < width; ++x)
		{
			const std::size_t centre = static_cast<std::size_t>(y) * width + x;
			if (weights[centre] <= 0.f)
				continue;
			const int x0 = std::max(0, x - r), x1 = std::min(width, x + r + 1);
			const int y0 = std::max(0, y - r), y1 = std::min(height, y + r + 1);
			double n = 0.0, mI = 0.0, mg = 0.0, mu = 0.0;
			for (int v = y0; v < y1; ++v)
				for (int u = x0; u < x1; ++u)
				{
					const std::size_t i = static_cast<std::size_t>(v) * width + u;
					if (weights[i] <= 0.f)
						continue;
					n += 1.0;
					mI += intensity[i];
					// Without a gradient image mg and the moments with g are 0, which leaves the
					// fit to the intensity alone.
					mg += gradient ? gradient[i] : 0.0;
					mu += ultrasound[i];
				}
			// A line through two pixels of different intensity fits them exactly, whatever the
			// images show.
			if (n < 3.0)
				continue;
			mI /= n;
			mg /= n;
			mu /= n;
			double cII = 0.0, cIg = 0.0, cgg = 0.0, cIu = 0.0, cgu = 0.0, cuu = 0.0;
			for (int v = y0; v < y1; ++v)
				for (int u = x0; u < x1; ++u)
				{
					const std::size_t i = static_cast<std::size_t>(v) * width + u;
					if (weights[i] <= 0.f)
						continue;
					const double dI = intensity[i] - mI, dg = (gradient ? gradient[i] : 0.0) - mg, du = ultrasound[i] - mu;
					cII += dI * dI;
					cIg += dI * dg;
					cgg += dg * dg;
					cIu += dI * du;
					cgu += dg * du;
					cuu += du * du;
				}
			cII /= n;
			cIg /= n;
			cgg /= n;
			cIu /= n;
			cgu /= n;
			cuu /= n;
			// Constant ultrasound has no variance to explain; the patch keeps 0 in the map and
			// stays out of the average.
			if (cuu <= 1e-12)
				continue;
			const double value = patchValue(mI, mg, cII, cIg, cgg, cIu, cgu, cuu);
			if (perPixel)
				(*perPixel)[centre] = static_cast<float>(value);
			// Weighted by the ultrasound's variance: shares of 0.5 and 1.0 with variances 4 and 1
			// give (2 + 1) / 5 = 0.6.
			sum += cuu * value;
			sumWeight += cuu;
		}
		rowSum[static_cast<std::size_t>(y)] = sum;
		rowWeight[static_cast<std::size_t>(y)] = sumWeight;
	}
	// Added in row order, so that the result does not depend on the threads.
	double sumWeight = 0.0, sum = 0.0;
	for (std::size_t y = 0; y < rowSum.size(); ++y)
	{
		sum += rowSum[y];
		sumWeight += rowWeight[y];
	}
	if (weight)
		*weight = sumWeight;
	// A result of 0 can also mean that no patch counted; `weight` is then 0 too.
	return sumWeight > 0.0 ? sum / sumWeight : 0.0;
}

}    // namespace Talvoren

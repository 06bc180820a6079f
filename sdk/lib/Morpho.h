#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace Talvoren {

/// Grey-level morphology of one-channel 2D images with a disc-shaped
/// structuring element: dilation takes the largest value within the disc
/// around each pixel, erosion the smallest.
template <typename T>
class Morpho
{
public:
	/// Closing (dilation, then erosion) of a `width` × `height` image.
	/// - `in`, `out`: `width` · `height` values, row by row; they may be the
	///   same buffer (the closing is done in place then).
	/// - `radius`: the disc holds the pixel offsets (dx, dy) with
	///   dx² + dy² ≤ radius²; 0 or less copies `in` to `out` unchanged. A
	///   radius beyond width + height acts as that sum: such a disc covers
	///   the whole image from every pixel already.
	/// - `ignoreOutside`: true lets pixels beyond the image take no part, so
	///   that the closing never shrinks what touches the border; false counts
	///   them as 0 (the erosion then eats into regions at the border).
	static void close(const T* in, T* out, int width, int height, int radius, bool ignoreOutside)
	{
		if (width <= 0 || height <= 0 || !in || !out)
			return;
		const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
		if (radius <= 0)
		{
			if (in != out)
				std::copy(in, in + n, out);
			return;
		}
		std::vector<T> dilated(n);
		filter(in, dilated.data(), width, height, radius, ignoreOutside, true);
		filter(dilated.data(), out, width, height, radius, ignoreOutside, false);
	}

	/// Dilation (`maximum` true) or erosion of `in` into `out` (distinct buffers).
	static void filter(const T* in, T* out, int width, int height, int radius, bool ignoreOutside, bool maximum)
	{
		if (width <= 0 || height <= 0)
			return;
		// Past width + height every disc covers the whole image already; the
		// squares below are taken in 64 bits, as radius² overflows an int
		// beyond 46340.
		radius = static_cast<int>(std::min<long long>(std::max(radius, 0), static_cast<long long>(width) + height));
		const long long r2 = static_cast<long long>(radius) * radius;
		// The disc as one horizontal run [-half, half] per row offset.
		std::vector<int> half(static_cast<std::size_t>(2 * static_cast<long long>(radius) + 1));
		for (int dy = -radius; dy <= radius; ++dy)
		{
			long long h = 0;
			while ((h + 1) * (h + 1) + static_cast<long long>(dy) * dy <= r2)
				++h;
			half[static_cast<std::size_t>(dy + radius)] = static_cast<int>(h);
		}
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				bool any = false;
				T best{};
				for (int dy = -radius; dy <= radius; ++dy)
				{
					const int h = half[static_cast<std::size_t>(dy + radius)];
					const int yy = y + dy;
					for (int xx = x - h; xx <= x + h; ++xx)
					{
						T v{};
						if (yy < 0 || yy >= height || xx < 0 || xx >= width)
						{
							if (ignoreOutside)
								continue;
						}
						else
							v = in[static_cast<std::size_t>(yy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(xx)];
						if (!any || (maximum ? v > best : v < best))
							best = v;
						any = true;
					}
				}
				out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = best;
			}
	}

	/// Erosion of a `width` × `height` × `depth` volume with a ball of
	/// `radius` voxels (offsets with dx² + dy² + dz² ≤ radius²) into `out`
	/// (a distinct buffer). `ignoreOutside` as for `close`: true lets voxels
	/// beyond the volume take no part, false counts them as 0.
	static void erosion(const T* in, T* out, int width, int height, int depth, int radius, bool ignoreOutside)
	{
		if (width <= 0 || height <= 0 || depth <= 0 || !in || !out)
			return;
		const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
		radius = std::max(0, std::min(radius, width + height + depth));
		std::vector<std::array<int, 3>> ball;
		for (int dz = -radius; dz <= radius; ++dz)
			for (int dy = -radius; dy <= radius; ++dy)
				for (int dx = -radius; dx <= radius; ++dx)
					if (static_cast<long long>(dx) * dx + static_cast<long long>(dy) * dy + static_cast<long long>(dz) * dz <=
					    static_cast<long long>(radius) * radius)
						ball.push_back({dx, dy, dz});
		for (int z = 0; z < depth; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					T best = in[(static_cast<std::size_t>(z) * h + static_cast<std::size_t>(y)) * w + static_cast<std::size_t>(x)];
					for (const auto& [dx, dy, dz] : ball)
					{
						const int xx = x + dx, yy = y + dy, zz = z + dz;
						T v{};
						if (xx < 0 || yy < 0 || zz < 0 || xx >= width || yy >= height || zz >= depth)
						{
							if (ignoreOutside)
								continue;
						}
						else
							v = in[(static_cast<std::size_t>(zz) * h + static_cast<std::size_t>(yy)) * w + static_cast<std::size_t>(xx)];
						if (v < best)
							best = v;
					}
					out[(static_cast<std::size_t>(z) * h + static_cast<std::size_t>(y)) * w + static_cast<std::size_t>(x)] = best;
				}
	}
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/Log.h"

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace Talvoren {

/// Labelling of the connected regions of an image.
class ConnectivityAnalysis
{
public:
	/// Numbers the connected components of the foreground pixels of a
	/// one-channel image of `dims` (width, height, slices) into `labels`
	/// (same size): 0 background, components 1, 2, ... in the order their
	/// first pixel comes in memory.
	/// - `connectivity`: 4 or 8 in 2D (edge or edge-and-corner neighbours),
	///   6 or 26 in 3D; other values count as the fullest (8 or 26).
	/// - `lowerThreshold`, `upperThreshold`: a pixel is foreground when its
	///   value lies within [lower, upper]; a negative bound is no bound, and
	///   with both negative every non-zero pixel is foreground.
	/// - `minimumSize`: components of fewer pixels are left unlabelled (0);
	///   1 or less keeps every component.
	/// - `maximumComponents`: only the largest ones are kept; 0 or less keeps
	///   all that the label type can number. When there are more components
	///   than the label type holds, the largest ones are kept and a warning
	///   is logged (category "ConnectivityAnalysis").
	/// - `sizes`: when not null, receives the pixel count of each kept
	///   component (entry i for label i + 1).
	/// Returns the number of labelled components.
	template <typename T, typename L>
	static int computeConnectedComponents(const T* data, L* labels, const Eigen::Vector3i& dims, int connectivity, double lowerThreshold = -1,
	                                      double upperThreshold = -1, int minimumSize = 1, int maximumComponents = -1,
	                                      std::vector<int>* sizes = nullptr)
	{
		if (sizes)
			sizes->clear();
		if (!data || !labels || (dims.array() <= 0).any())
			return 0;
		const std::int64_t w = dims.x(), h = dims.y(), d = dims.z();
		const std::size_t n = static_cast<std::size_t>(w * h * d);
		auto foreground = [&](std::size_t i) {
			const double v = static_cast<double>(data[i]);
			if (lowerThreshold < 0 && upperThreshold < 0)
				return v != 0.0;
			return (lowerThreshold < 0 || v >= lowerThreshold) && (upperThreshold < 0 || v <= upperThreshold);
		};
		// Union-find over pixel indices, linking each pixel to its earlier
		// neighbours. A thread keeps the array for its next image up to a few
		// million pixels (the frames of a sweep one after another), so that
		// it is not mapped and faulted in afresh for each.
		constexpr std::size_t keptPixels = std::size_t{1} << 21;
		thread_local std::vector<std::int64_t> kept;
		std::vector<std::int64_t> own;
		std::vector<std::int64_t>& parent = n <= keptPixels ? kept : own;
		parent.assign(n, -1);
		auto find = [&](std::int64_t i) {
			while (parent[static_cast<std::size_t>(i)] != i)
			{
				parent[static_cast<std::size_t>(i)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
				i = parent[static_cast<std::size_t>(i)];
			}
			return i;
		};
		const bool full = !(connectivity == 4 || connectivity == 6);
		for (std::int64_t z = 0; z < d; ++z)
			for (std::int64_t y = 0; y < h; ++y)
				for (std::int64_t x = 0; x < w; ++x)
				{
					const std::int64_t i = (z * h + y) * w + x;
					if (!foreground(static_cast<std::size_t>(i)))
						continue;
					parent[static_cast<std::size_t>(i)] = i;
					for (int dz = -1; dz <= 0; ++dz)
						for (int dy = -1; dy <= 1; ++dy)
							for (int dx = -1; dx <= 1; ++dx)
							{
								// Only neighbours visited before this pixel.
								if (dz == 0 && (dy > 0 || (dy == 0 && dx >= 0)))
									continue;
								if (!full && std::abs(dx) + std::abs(dy) + std::abs(dz) != 1)
									continue;
								const std::int64_t xx = x + dx, yy = y + dy, zz = z + dz;
								if (xx < 0 || yy < 0 || zz < 0 || xx >= w || yy >= h)
									continue;
								const std::int64_t j = (zz * h + yy) * w + xx;
								if (parent[static_cast<std::size_t>(j)] < 0)
									continue;
								const std::int64_t a = find(i), b = find(j);
								if (a != b)
									parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
							}
				}
		// Roots in memory order, with their sizes. A union keeps the smaller
		// root and a pixel's parent is an earlier pixel (unions and the
		// path's halving both link to smaller indices), so a component's root
		// is its first pixel in memory order and is numbered before any other
		// pixel of the component, and a pixel's parent has its number when
		// the pixel comes. The number c replaces the parent as -(c + 2); -1
		// stays the background.
		std::vector<int> count;
		for (std::size_t i = 0; i < n; ++i)
		{
			const std::int64_t p = parent[i];
			if (p == -1)
				continue;
			if (p == static_cast<std::int64_t>(i))
			{
				parent[i] = -(static_cast<std::int64_t>(count.size()) + 2);
				count.push_back(0);
			}
			else
				parent[i] = parent[static_cast<std::size_t>(p)];
			++count[static_cast<std::size_t>(-parent[i] - 2)];
		}
		// Which components get a label: big enough, and the largest ones when capped.
		std::vector<int> order(count.size());
		std::iota(order.begin(), order.end(), 0);
		order.erase(std::remove_if(order.begin(), order.end(), [&](int c) { return count[static_cast<std::size_t>(c)] < minimumSize; }),
		            order.end());
		const auto labelLimit = static_cast<std::size_t>(std::min<std::uint64_t>(std::numeric_limits<L>::max(), 1u << 30));
		std::size_t keep = maximumComponents > 0 ? std::min(order.size(), static_cast<std::size_t>(maximumComponents)) : order.size();
		if (keep > labelLimit)
		{
			Log::logf(Log::Warning, "ConnectivityAnalysis", "{} components do not fit the label type; only the {} largest are labelled.", keep, labelLimit);
			keep = labelLimit;
		}
		if (keep < order.size())
		{
			std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count[static_cast<std::size_t>(a)] > count[static_cast<std::size_t>(b)]; });
			order.resize(keep);
			std::sort(order.begin(), order.end());
		}
		std::vector<L> label(count.size(), L{0});
		for (std::size_t k = 0; k < order.size(); ++k)
		{
			label[static_cast<std::size_t>(order[k])] = static_cast<L>(k + 1);
			if (sizes)
				sizes->push_back(count[static_cast<std::size_t>(order[k])]);
		}
		for (std::size_t i = 0; i < n; ++i)
			labels[i] = parent[i] == -1 ? L{0} : label[static_cast<std::size_t>(-parent[i] - 2)];
		return static_cast<int>(order.size());
	}
};

}    // namespace Talvoren

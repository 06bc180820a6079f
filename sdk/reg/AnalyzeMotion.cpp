/*
 * Estimates in-plane motion between neighbouring frames from their pixel values. compute() checks
 * the image set, copies the frames into single-channel float planes with their masks, and runs
 * analyzePair on the pairs in parallel. For each pair, textured blocks are matched from coarse to
 * fine on image pyramids, refined to sub-pixel shifts and merged into one flow; that flow then
 * aligns the second frame so that the correlation measures what motion in the plane does not
 * explain. The pixel flows become table columns and, when output is on, two image sets that
 * takeOutput hands over. matrixMotion reads just the set's matrices, so it does not depend on
 * compute().
 */
#include "sdk/reg/AnalyzeMotion.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace Talvoren {

namespace {

constexpr const char* kCategory = "AnalyzeMotion";
constexpr int kBlock = 16;               // block side at the finest level, pixels
constexpr int kCoarseRadius = 4;         // search radius at the coarsest level
constexpr double kModeBin = 0.25;        // histogram bin of the mode estimator, pixels
constexpr double kMinimumVariance = 1e-4;    // relative to the frame's variance: less is no texture

// Values are stored row by row, so v must hold w * h of them; at() checks no bounds, and callers
// clamp or test first.
struct Plane
{
	int w = 0, h = 0;
	std::vector<float> v;
	float at(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
	// Bilinear value; NaN outside the pixel centres.
	double sample(double x, double y) const
	{
		// Written as a negated conjunction so that a NaN coordinate fails too.
		if (!(x >= 0.0 && y >= 0.0 && x <= w - 1 && y <= h - 1))
			return std::numeric_limits<double>::quiet_NaN();
		// The lower corner stops at w - 2 so that the last pixel centre still has a right
		// neighbour: with w = 10 and x = 9, x0 is 8, fx is 1 and x1 is 9. A side of one pixel uses
		// index 0 for both corners.
		const int x0 = std::min(static_cast<int>(x), w - 2 < 0 ? 0 : w - 2), y0 = std::min(static_cast<int>(y), h - 2 < 0 ? 0 : h - 2);
		const double fx = x - x0, fy = y - y0;
		const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
		return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
	}
};

Plane half(const Plane& p)
{
	Plane q;
	q.w = std::max(p.w / 2, 1);
	q.h = std::max(p.h / 2, 1);
	q.v.resize(size_t(q.w) * size_t(q.h));
	for (int y = 0; y < q.h; ++y)
		for (int x = 0; x < q.w; ++x)
		{
			// An odd last column is dropped (w = 5 gives 2 columns, read from 0 to 3). The clamps
			// matter for a side of one pixel, where both samples fall on index 0.
			const int x0 = std::min(2 * x, p.w - 1), x1 = std::min(2 * x + 1, p.w - 1);
			const int y0 = std::min(2 * y, p.h - 1), y1 = std::min(2 * y + 1, p.h - 1);
			q.v[size_t(y) * size_t(q.w) + size_t(x)] = 0.25f * (p.at(x0, y0) + p.at(x1, y0) + p.at(x0, y1) + p.at(x1, y1));
		}
	return q;
}

// Mean squared difference of a block of `a` against `b` shifted by (dx, dy); infinity without overlap.
double ssd(const Plane& a, const Plane& b, int bx, int by, int size, int dx, int dy)
{
	double sum = 0.0;
	int n = 0;
	for (int y = by; y < std::min(by + size, a.h); ++y)
		for (int x = bx; x < std::min(bx + size, a.w); ++x)
		{
			const int u = x + dx, v = y + dy;
			if (u < 0 || v < 0 || u >= b.w || v >= b.h)
				continue;
			const double d = double(b.at(u, v)) - a.at(x, y);
			sum += d * d;
			++n;
		}
	// At least half of the full block must overlap, 128 pixels for a size of 16, even where the
	// block is cut by the edge of `a`. Otherwise a shift that leaves few pixels could win by
	// chance; infinity never passes the search's c < best.
	return n * 2 >= size * size ? sum / n : std::numeric_limits<double>::infinity();
}

// Lucas–Kanade steps from an integer displacement to a sub-pixel one.
Eigen::Vector2d refine(const Plane& a, const Plane& b, int bx, int by, int size, Eigen::Vector2d d)
{
	for (int iteration = 0; iteration < 8; ++iteration)
	{
		// Normal equations of the least-squares step: A sums products of the gradients of `b` at
		// the shifted position, r sums gradient times residual. Both are rebuilt in each iteration
		// because d has moved.
		Eigen::Matrix2d A = Eigen::Matrix2d::Zero();
		Eigen::Vector2d r = Eigen::Vector2d::Zero();
		for (int y = by; y < std::min(by + size, a.h); ++y)
			for (int x = bx; x < std::min(bx + size, a.w); ++x)
			{
				const double u = x + d.x(), v = y + d.y();
				const double value = b.sample(u, v), gx = 0.5 * (b.sample(u + 1, v) - b.sample(u - 1, v)),
				             gy = 0.5 * (b.sample(u, v + 1) - b.sample(u, v - 1));
				// sample() gives NaN outside `b`, and the central differences reach one pixel
				// further on each side, so pixels near the border drop out here instead of
				// spoiling the sums.
				if (!std::isfinite(value) || !std::isfinite(gx) || !std::isfinite(gy))
					continue;
				const double e = value - a.at(x, y);
				A(0, 0) += gx * gx;
				A(0, 1) += gx * gy;
				A(1, 1) += gy * gy;
				r.x() += gx * e;
				r.y() += gy * e;
			}
		A(1, 0) = A(0, 1);
		// Gradients in a single direction, or no usable pixel at all, leave A singular; the
		// displacement reached so far is kept.
		if (std::abs(A.determinant()) < 1e-12)
			break;
		const Eigen::Vector2d step = -A.inverse() * r;
		// A step beyond a pixel means the integer search chose another minimum.
		if (!step.allFinite() || step.norm() > 1.5)
			break;
		d += step;
		if (step.norm() < 1e-3)
			break;
	}
	return d;
}

// Takes its own copy because nth_element reorders the values. An empty list gives 0, so a pair
// without matched blocks reports no motion; its content of 0 tells it apart from a still one.
double combine(std::vector<double> values, int mode)
{
	if (values.empty())
		return 0.0;
	if (mode == AnalyzeMotion::Median)
	{
		const size_t m = values.size() / 2;
		std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(m), values.end());
		if (values.size() % 2 == 1)
			return values[m];
		// For an even count nth_element leaves the smaller half in front, unordered, so its
		// maximum is the lower middle value: {4, 1, 3, 2} gives upper 3, lower 2 and a median of
		// 2.5.
		const double upper = values[m];
		return 0.5 * (upper + *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(m)));
	}
	if (mode == AnalyzeMotion::Mode)
	{
		// The fullest bin wins (the lower one on a tie); its values' mean is the estimate.
		std::map<long, std::pair<int, double>> bins;
		for (double v : values)
		{
			// floor keeps the bins equally wide across zero: 0.1 falls in bin 0 and -0.1 in bin
			// -1, where truncation would put both in bin 0.
			auto& bin = bins[std::lround(std::floor(v / kModeBin))];
			++bin.first;
			bin.second += v;
		}
		auto best = bins.begin();
		for (auto it = bins.begin(); it != bins.end(); ++it)
			if (it->second.first > best->second.first)
				best = it;
		return best->second.second / best->second.first;
	}
	double sum = 0.0;
	for (double v : values)
		sum += v;
	return sum / static_cast<double>(values.size());
}

}    // namespace

AnalyzeMotion::AnalyzeMotion(SharedImageSet* images)
	: m_images(images)
{
}

AnalyzeMotion::~AnalyzeMotion() = default;

void AnalyzeMotion::setEstimatorMode(int mode)
{
	if (mode < Mean || mode > Mode)
	{
		Log::logf(Log::Warning, kCategory, "Estimator mode {} is none of 0 (mean), 1 (median) and 2 (mode); it stays {}.", mode, m_estimatorMode);
		return;
	}
	m_estimatorMode = mode;
}

AnalyzeMotion::PairResult AnalyzeMotion::analyzePair(const std::vector<float>& a, const std::vector<float>& b, int width, int height,
                                                     const std::vector<unsigned char>& valid, int estimatorMode, bool perPixelFlow)
{
	PairResult result;
	std::vector<Plane> pa{{width, height, a}}, pb{{width, height, b}};
	// Halving ends at four levels or once a side is below 32 pixels: 256 x 256 gives 256, 128, 64,
	// 32, and 100 x 100 gives 100, 50, 25.
	while (pa.back().w >= 2 * kBlock && pa.back().h >= 2 * kBlock && pa.size() < 4)
	{
		pa.push_back(half(pa.back()));
		pb.push_back(half(pb.back()));
	}
	const int levels = static_cast<int>(pa.size());
	auto inside = [&](int x, int y) { return valid.empty() || valid[size_t(y) * size_t(width) + size_t(x)] != 0; };

	// Texture threshold from the frame's own variance inside the mask.
	double mean = 0.0, square = 0.0;
	long count = 0;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			if (inside(x, y))
			{
				const double v = a[size_t(y) * size_t(width) + size_t(x)];
				mean += v;
				square += v * v;
				++count;
			}
	const double frameVariance = count > 0 ? square / count - (mean / count) * (mean / count) : 0.0;

	// A frame smaller than a block still gets one block. Strips left over at the right and bottom
	// belong to none: a width of 100 holds six blocks, and the last 4 columns are not matched.
	const int size = std::min({kBlock, width, height});
	std::vector<double> fx, fy;
	std::vector<std::array<int, 2>> origins;
	int blocks = 0;
	for (int by = 0; by + size <= height; by += size)
		for (int bx = 0; bx + size <= width; bx += size)
		{
			// Counted before the mask and texture tests, so blocks outside the mask lower the
			// content value as well.
			++blocks;
			int in = 0;
			double s = 0.0, s2 = 0.0;
			for (int y = by; y < by + size; ++y)
				for (int x = bx; x < bx + size; ++x)
					if (inside(x, y))
					{
						++in;
						const double v = a[size_t(y) * size_t(width) + size_t(x)];
						s += v;
						s2 += v * v;
					}
			// A block must lie inside the fan and hold texture to be matched.
			if (in * 10 < size * size * 9)
				continue;
			// The test above ensures in > 0; a 16 x 16 block needs 231 of its 256 pixels inside.
			// The separate check against zero below still rejects flat blocks when rounding makes
			// the frame's variance slightly negative.
			const double variance = s2 / in - (s / in) * (s / in);
			if (!(variance > kMinimumVariance * frameVariance) || variance <= 0.0)
				continue;
			// Coarse to fine: coarse levels see large motions, and at every
			// level a search around no motion competes with the coarser
			// guess, so that small motions never depend on blurred levels.
			int dx = 0, dy = 0;
			for (int l = levels - 1; l >= 0; --l)
			{
				// The window shrinks with the level but not below 8 pixels, as fewer would match
				// ambiguously. For 16-pixel blocks it is 16 at level 0 and 8 at all coarser
				// levels.
				const int scale = 1 << l, ls = std::max(size / scale, 8);
				// Centres an enlarged window on the block: at level 2 with bx = 32 the block
				// covers columns 8 to 11 and the window 6 to 13.
				const int lx = std::max(0, bx / scale - (ls - size / scale) / 2), ly = std::max(0, by / scale - (ls - size / scale) / 2);
				const int radius = l == levels - 1 ? kCoarseRadius : 2;
				double best = std::numeric_limits<double>::infinity();
				// Starting from the coarser guess keeps it when no candidate has enough overlap.
				int bestX = dx, bestY = dy;
				auto search = [&](int cx, int cy, int r) {
					for (int sy = cy - r; sy <= cy + r; ++sy)
						for (int sx = cx - r; sx <= cx + r; ++sx)
						{
							const double c = ssd(pa[size_t(l)], pb[size_t(l)], lx, ly, ls, sx, sy);
							if (c < best)
								best = c, bestX = sx, bestY = sy;
						}
				};
				search(0, 0, 2);
				// At the coarsest level the guess is still zero, so this widens the search to
				// radius 4. At finer levels a zero guess would only repeat the search above. Both
				// searches share `best`, and the strict comparison lets the earlier candidate win
				// a tie.
				if (dx != 0 || dy != 0 || l == levels - 1)
					search(dx, dy, radius);
				dx = bestX;
				dy = bestY;
				// One pixel here is two at the next finer level; level 0 is already in
				// full-resolution pixels.
				if (l > 0)
					dx *= 2, dy *= 2;
			}
			const Eigen::Vector2d d = refine(pa[0], pb[0], bx, by, size, Eigen::Vector2d(dx, dy));
			fx.push_back(d.x());
			fy.push_back(d.y());
			origins.push_back({bx, by});
		}
	result.content = blocks > 0 ? static_cast<double>(fx.size()) / blocks : 0.0;
	result.flowX = combine(fx, estimatorMode);
	result.flowY = combine(fy, estimatorMode);

	// Decorrelation of the pair once the in-plane motion is taken out.
	double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
	long n = 0;
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
		{
			if (!inside(x, y))
				continue;
			const double u = pb[0].sample(x + result.flowX, y + result.flowY);
			if (!std::isfinite(u))
				continue;
			const double v = a[size_t(y) * size_t(width) + size_t(x)];
			sa += v, sb += u, saa += v * v, sbb += u * u, sab += v * u;
			++n;
		}
	if (n > 1)
	{
		const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
		// A frame without variance has no defined correlation; it counts as 0, which gives a
		// decorrelation of 1. Opposed frames can reach 2.
		const double ncc = va > 0.0 && vb > 0.0 ? (sab / n - (sa / n) * (sb / n)) / std::sqrt(va * vb) : 0.0;
		result.decorrelation = 1.0 - ncc;
	}
	else
		result.decorrelation = 1.0;

	if (perPixelFlow)
	{
		// Pixels of unmatched blocks and leftover strips keep zero, so zero flow here can also
		// mean that nothing was measured.
		result.blockFlow.assign(size_t(width) * size_t(height) * 2, 0.0f);
		for (size_t k = 0; k < origins.size(); ++k)
			for (int y = origins[k][1]; y < origins[k][1] + size; ++y)
				for (int x = origins[k][0]; x < origins[k][0] + size; ++x)
				{
					const size_t i = 2 * (size_t(y) * size_t(width) + size_t(x));
					result.blockFlow[i] = static_cast<float>(fx[k]);
					result.blockFlow[i + 1] = static_cast<float>(fy[k]);
				}
	}
	return result;
}

void AnalyzeMotion::compute()
{
	// Old results go first and the status starts as InvalidInput, so each early return below
	// leaves neither stale data nor a success status.
	m_table = Table();
	m_difference.reset();
	m_flow.reset();
	setStatus(InvalidInput);
	if (!m_images || m_images->size() < 2)
	{
		Log::log(Log::Error, kCategory, "Motion analysis needs an image set of at least two frames.");
		return;
	}
	const int frames = m_images->size();
	const MemImage* first = m_images->mem(0);
	if (!first)
	{
		Log::log(Log::Error, kCategory, "The frames of the image set have no memory images.");
		return;
	}
	const int width = first->width(), height = first->height();
	const Eigen::Vector3d spacing = first->spacing();
	std::vector<std::vector<float>> planes(static_cast<size_t>(frames));
	std::vector<std::vector<unsigned char>> masks(static_cast<size_t>(frames));
	for (int i = 0; i < frames; ++i)
	{
		const MemImage* mem = m_images->mem(i);
		if (!mem || mem->width() != width || mem->height() != height || mem->slices() != 1)
		{
			Log::logf(Log::Error, kCategory, "Frame {} is not a single {} x {} slice like the first; motion is analysed on frames of one size.", i,
			          width, height);
			return;
		}
		auto& p = planes[size_t(i)];
		p.resize(size_t(width) * size_t(height));
		const int channels = mem->channels();
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				// Colour frames count by their mean.
				double v = 0.0;
				for (int c = 0; c < channels; ++c)
					v += mem->valueAsDouble(x, y, 0, c);
				p[size_t(y) * size_t(width) + size_t(x)] = static_cast<float>(v / channels);
			}
		// A frame without a mask keeps an empty vector, which analyzePair reads as the whole
		// frame. Each pair uses the mask of its earlier frame.
		if (const auto mask = m_images->mask(i))
			if (const SharedImage* image = m_images->get(i))
				if (const auto explicitMask = mask->createExplicitMask(*image))
					masks[size_t(i)].assign(explicitMask->pointer(), explicitMask->pointer() + size_t(width) * size_t(height));
	}

	const int pairs = frames - 1;
	// Sized before the parallel loop so that each iteration writes its own element and the vector
	// never reallocates.
	std::vector<PairResult> results(static_cast<size_t>(pairs));
	Progress::Task task(progress(), pairs, "Analysing motion");
#pragma omp parallel for schedule(dynamic)
	for (int i = 0; i < pairs; ++i)
		results[size_t(i)] = analyzePair(planes[size_t(i)], planes[size_t(i) + 1], width, height, masks[size_t(i)], m_estimatorMode, m_output);

	std::vector<double> columns[5];
	for (const PairResult& r : results)
	{
		// Content that moves by +2 pixels at a spacing of 0.5 gives a probe motion of -1.
		const double x = -r.flowX * spacing.x(), y = -r.flowY * spacing.y();
		columns[0].push_back(r.decorrelation);
		columns[1].push_back(x);
		columns[2].push_back(y);
		columns[3].push_back(std::hypot(x, y));
		columns[4].push_back(r.content);
	}
	const char* names[5] = {"Image Decorrelation", "Motion X", "Motion Y", "Motion Size", "Content"};
	for (int c = 0; c < 5; ++c)
		m_table.addColumn(names[c], columns[c]);

	if (m_output)
	{
		m_difference = std::make_unique<SharedImageSet>();
		m_difference->setName("Image Difference");
		m_flow = std::make_unique<SharedImageSet>();
		m_flow->setName("Optical Flow");
		for (int i = 0; i < pairs; ++i)
		{
			ImageDescriptor one(5126, width, height, 1, 1), two(5126, width, height, 1, 2);
			one.setSpacing(spacing, true);
			two.setSpacing(spacing, true);
			auto difference = std::make_shared<TypedImage<float>>(one);
			auto flow = std::make_shared<TypedImage<float>>(two);
			const auto& a = planes[size_t(i)];
			const auto& b = planes[size_t(i) + 1];
			for (size_t k = 0; k < a.size(); ++k)
				difference->pointer()[k] = b[k] - a[k];
			// Filled because the same m_output was passed to analyzePair as perPixelFlow; without
			// that the vector is empty and the reads below would run past its end.
			const auto& f = results[size_t(i)].blockFlow;
			for (size_t k = 0; k < a.size(); ++k)
			{
				// Scaled by the spacing but not negated: this is the flow of the image, opposite
				// in sign to the table's motion columns.
				flow->pointer()[2 * k] = static_cast<float>(f[2 * k] * spacing.x());
				flow->pointer()[2 * k + 1] = static_cast<float>(f[2 * k + 1] * spacing.y());
			}
			m_difference->add(std::static_pointer_cast<MemImage>(difference));
			m_flow->add(std::static_pointer_cast<MemImage>(flow));
			// Both outputs lie on the pixel grid of the earlier frame, so they take its matrix.
			m_difference->setMatrix(m_images->matrix(i), i);
			m_flow->setMatrix(m_images->matrix(i), i);
		}
	}
	setStatus(Success);
}

OwningDataList AnalyzeMotion::takeOutput()
{
	OwningDataList list;
	if (m_difference && m_flow)
	{
		// Ownership moves to the list, so a second call returns an empty one until compute() has
		// made new sets.
		list.add(std::move(m_difference));
		list.add(std::move(m_flow));
	}
	return list;
}

std::vector<double> AnalyzeMotion::matrixMotion(int k) const
{
	if (k < 0 || k > 4)
	{
		Log::logf(Log::Warning, kCategory, "There is no tracked motion {}: 0 x, 1 y, 2 out of plane, 3 in-plane length, 4 length.", k);
		return {};
	}
	std::vector<double> values;
	if (!m_images)
		return values;
	// A set of fewer than two frames yields no values. The result has one entry per pair, in the
	// order of the table's rows.
	for (int i = 0; i + 1 < m_images->size(); ++i)
	{
		const Eigen::Matrix4d d = m_images->matrix(i).inverse() * m_images->matrix(i + 1);
		const Eigen::Vector3d t = d.block<3, 1>(0, 3);
		const double v[5] = {t.x(), t.y(), std::abs(t.z()), std::hypot(t.x(), t.y()), t.norm()};
		values.push_back(v[k]);
	}
	return values;
}

}    // namespace Talvoren

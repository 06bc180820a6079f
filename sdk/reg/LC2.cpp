#include "sdk/reg/LC2.h"
#include "sdk/reg/LC2PatchValue.h"

#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Talvoren {
namespace lc2 {

double patchValue(double mI, double mg, double cII, double cIg, double cgg, double cIu, double cgu, double cuu)
{
	const double sI = std::sqrt(cII), sg = std::sqrt(cgg), su = std::sqrt(cuu);
	const bool useI = sI > 1e-6 * std::abs(mI) && cII > 0.0;
	const bool useG = sg > 1e-6 * std::abs(mg) && cgg > 0.0;
	const double rIu = useI ? cIu / (sI * su) : 0.0;
	const double rgu = useG ? cgu / (sg * su) : 0.0;
	const double rIg = useI && useG ? cIg / (sI * sg) : 0.0;
	const double independent = 1.0 - rIg * rIg;
	double explained = std::max(rIu * rIu, rgu * rgu);
	if (useI && useG && independent > 1e-3)
		explained = (rIu * rIu - 2.0 * rIg * rIu * rgu + rgu * rgu) / independent;
	return std::clamp(explained, 0.0, 1.0);
}

}    // namespace lc2

namespace {

using lc2::patchValue;

/// The image-wide figures both volume forms share: the offsets that centre
/// the values (so that box sums of squares cancel little) and the floors
/// below which a patch variance is rounding, not structure.
struct LC2VolumeScale
{
	double offsetI = 0.0, offsetG = 0.0, offsetU = 0.0;
	double floorI = 0.0, floorG = 0.0, floorU = 0.0;
};

bool lc2HasData(const LC2::Volume& v, std::size_t i)
{
	return !v.valid || v.valid[i];
}

bool lc2Covered(const LC2::Volume& v, std::size_t i)
{
	return lc2HasData(v, i) && (!v.covered || v.covered[i]);
}

/// Below this many voxels a volume is summed on one thread: waking a team
/// costs more than the work (a registration's volume at a coarse spacing is
/// evaluated thousands of times). The result is the same either way.
constexpr std::size_t kLC2ParallelVoxels = LC2::kParallelVoxels;

/// What `lc2VolumeScale` keeps per slice: the sums of the values (counts of
/// voxels with ultrasound data and of covered ones, ultrasound, intensity,
/// gradient) and of their squares about the offsets (ultrasound, intensity,
/// gradient).
constexpr std::size_t kLC2SliceSums = 5, kLC2SliceSquares = 3;

/// The offsets and floors, summed by every thread of the team (or by the
/// calling thread alone outside a parallel region) into `sums` and
/// `squares`, shared and already sized (`kLC2SliceSums` and
/// `kLC2SliceSquares` values a slice). Each slice's sums on their own, then
/// added in slice order by every thread: the same numbers whatever the
/// threads, and every thread gets them. The slices go to whichever thread
/// is free: those outside the ultrasound's data cost next to nothing.
LC2VolumeScale lc2VolumeScaleInTeam(const LC2::Volume& v, std::vector<double>& sums, std::vector<double>& squares)
{
	const std::size_t plane = std::size_t(v.width) * std::size_t(v.height);
	const int d = v.slices;
#pragma omp for schedule(dynamic, 1)
	for (int z = 0; z < d; ++z)
	{
		double countU = 0.0, countI = 0.0, u = 0.0, I = 0.0, g = 0.0;
		for (std::size_t i = std::size_t(z) * plane, end = i + plane; i < end; ++i)
		{
			if (!lc2HasData(v, i))
				continue;
			countU += 1.0;
			u += v.ultrasound[i];
			if (!lc2Covered(v, i))
				continue;
			countI += 1.0;
			I += v.intensity[i];
			g += v.gradient ? v.gradient[i] : 0.0;
		}
		double* t = sums.data() + std::size_t(z) * kLC2SliceSums;
		t[0] = countU;
		t[1] = countI;
		t[2] = u;
		t[3] = I;
		t[4] = g;
	}
	double countU = 0.0, countI = 0.0, sI = 0.0, sG = 0.0, sU = 0.0;
	for (int z = 0; z < d; ++z)
	{
		const double* t = sums.data() + std::size_t(z) * kLC2SliceSums;
		countU += t[0];
		countI += t[1];
		sU += t[2];
		sI += t[3];
		sG += t[4];
	}
	LC2VolumeScale s;
	if (countU == 0.0)
		return s;
	s.offsetU = sU / countU;
	if (countI > 0.0)
	{
		s.offsetI = sI / countI;
		s.offsetG = sG / countI;
	}
	// The squares, the same way.
#pragma omp for schedule(dynamic, 1)
	for (int z = 0; z < d; ++z)
	{
		double u = 0.0, I = 0.0, g = 0.0;
		for (std::size_t i = std::size_t(z) * plane, end = i + plane; i < end; ++i)
		{
			if (!lc2HasData(v, i))
				continue;
			const double dU = v.ultrasound[i] - s.offsetU;
			u += dU * dU;
			if (!lc2Covered(v, i))
				continue;
			const double dI = v.intensity[i] - s.offsetI, dG = (v.gradient ? v.gradient[i] : 0.0) - s.offsetG;
			I += dI * dI;
			g += dG * dG;
		}
		double* t = squares.data() + std::size_t(z) * kLC2SliceSquares;
		t[0] = u;
		t[1] = I;
		t[2] = g;
	}
	double vI = 0.0, vG = 0.0, vU = 0.0;
	for (int z = 0; z < d; ++z)
	{
		const double* t = squares.data() + std::size_t(z) * kLC2SliceSquares;
		vU += t[0];
		vI += t[1];
		vG += t[2];
	}
	// A patch variance below 1e-12 of the image's own counts as none.
	s.floorI = countI > 0.0 ? 1e-12 * vI / countI : 0.0;
	s.floorG = countI > 0.0 ? 1e-12 * vG / countI : 0.0;
	s.floorU = std::max(1e-12, 1e-12 * vU / countU);
	return s;
}

/// `lc2VolumeScaleInTeam` in a team of its own (of one thread for a small
/// volume).
LC2VolumeScale lc2VolumeScale(const LC2::Volume& v)
{
	const std::size_t d = std::size_t(std::max(v.slices, 0));
	std::vector<double> sums(d * kLC2SliceSums), squares(d * kLC2SliceSquares);
	LC2VolumeScale scale;
#pragma omp parallel if (v.size() >= kLC2ParallelVoxels)
	{
		const LC2VolumeScale own = lc2VolumeScaleInTeam(v, sums, squares);
#ifdef _OPENMP
		if (omp_get_thread_num() == 0)
#endif
			scale = own;
	}
	return scale;
}

/// The moments of one patch, already divided by their counts: over the
/// voxels both sides cover (n, means, centred moments) and over all voxels
/// with ultrasound data (nU, σ²U), the latter giving the centre its weight.
struct LC2PatchMoments
{
	double n = 0.0, mI = 0.0, mg = 0.0, cII = 0.0, cIg = 0.0, cgg = 0.0, cIu = 0.0, cgu = 0.0, cuu = 0.0;
	double nU = 0.0, varianceU = 0.0;
};

/// The centre's share: its weight (the ultrasound's patch variance, 0 for a
/// centre that counts nothing) and its value, the share of that variance the
/// fit over the covered voxels explains. A centre the other side does not
/// cover keeps its weight and explains nothing: were it left out, moving the
/// other volume off whatever it explains badly would raise the score.
struct LC2Share
{
	double weight = 0.0, value = 0.0;
};

LC2Share lc2VolumeShare(const LC2VolumeScale& s, const LC2PatchMoments& m, bool centreCovered)
{
	LC2Share share;
	if (m.nU <= 3.0 || !(m.varianceU > s.floorU))
		return share;
	share.weight = m.varianceU;
	if (!centreCovered || m.n <= 3.0 || !(m.cuu > s.floorU))
		return share;
	double cII = m.cII, cIg = m.cIg, cgg = m.cgg, cIu = m.cIu, cgu = m.cgu;
	if (!(cII > s.floorI))
		cII = cIg = cIu = 0.0;
	if (!(cgg > s.floorG))
		cgg = cIg = cgu = 0.0;
	// The fit explains a share of the covered voxels' variance; the voxels
	// it does not cover stay unexplained, so a patch the other volume's edge
	// cuts gains nothing by dropping its worst part.
	const double coveredShare = std::min(1.0, (m.n * m.cuu) / (m.nU * m.varianceU));
	share.value = patchValue(m.mI + s.offsetI, m.mg + s.offsetG, cII, cIg, cgg, cIu, cgu, m.cuu) * coveredShare;
	return share;
}

/// Sums each voxel's row-major slice planes in order, so that the result
/// does not depend on the threads.
double lc2VolumeGather(const std::vector<double>& sums, const std::vector<double>& weights, double* weight)
{
	double sum = 0.0, sumWeight = 0.0;
	for (std::size_t k = 0; k < sums.size(); ++k)
	{
		sum += sums[k];
		sumWeight += weights[k];
	}
	if (weight)
		*weight = sumWeight;
	return sumWeight > 0.0 ? sum / sumWeight : 0.0;
}

// Over the covered voxels: 1, I, g, u, II, Ig, gg, Iu, gu, uu; over every
// voxel with ultrasound data: 1, u, uu.
constexpr int kLC2Moments = 13;
// The first of the moments a voxel with ultrasound data but not covered
// holds (the others are 0 for it).
constexpr int kLC2UltrasoundMoments = 10;

/// What a voxel's moments hold: nothing (no data), the ultrasound's only
/// (not covered), all.
enum LC2Kind : std::uint8_t
{
	LC2None = 0,
	LC2Ultrasound = 1,
	LC2All = 2
};

/// One step of a running box sum: the moments `in` enter and `out` leave
/// (each as its kind says: the moments a kind does not hold are zeros, and
/// adding or taking away a zero changes no bit of a sum that starts at +0),
/// and the sum is written to `store` when given. One loop that adds and
/// stores, instead of adding and then copying the sum: the sanitizer build
/// checks every copy of the thirteen values as a region. Always inlined:
/// the running sums then stay in registers instead of an array in memory
/// whose every read and write the sanitizer build checks.
[[gnu::always_inline]] inline void lc2RunningStep(double* running, const double* in, LC2Kind inKind, const double* out, LC2Kind outKind, double* store)
{
	for (int k = 0; k < kLC2Moments; ++k)
	{
		const LC2Kind needed = k < kLC2UltrasoundMoments ? LC2All : LC2Ultrasound;
		double sum = running[k];
		if (inKind >= needed)
			sum += in[k];
		if (outKind >= needed)
			sum -= out[k];
		running[k] = sum;
		if (store)
			store[k] = sum;
	}
}

}    // namespace

double LC2::computeVolume(int radius, const Volume& v, std::vector<float>* perVoxel, double* weight)
{
	Workspace workspace;
	return computeVolume(radius, v, workspace, perVoxel, weight);
}

namespace {

/// The 2·r + 1 box sums over x and y of the moments of slice z, for every
/// voxel of the slice, into `out` (13 values a voxel). Each row's sums run
/// along x and each column's down y, the same numbers in the same order
/// whichever thread sums the slice, in the thread's own buffers (sized by
/// `lc2SizeBuffers`).
void lc2BoxSlice(const LC2::Volume& v, const LC2VolumeScale& scale, int r, int z, LC2::Workspace::Buffers& b, double* out)
{
	const int w = v.width, h = v.height;
	const std::size_t plane = std::size_t(w) * h;
	// The rows' box sums go through a ring of the 2·r + 2 rows the running
	// sum down the columns still has to add or take away, so that they stay
	// in the cache instead of a whole slice's worth of them; each column's
	// sum takes the same rows in the same order as a pass down it would.
	const int rowRing = 2 * r + 2;
	std::vector<double>& rows = b.rows;
	std::vector<double>& line = b.line;
	std::vector<double>& column = b.column;
	std::vector<std::uint8_t>& kinds = b.kinds;
	std::vector<std::uint8_t>& rowsWithData = b.rowsWithData;
	std::fill(column.begin(), column.end(), 0.0);
	for (int y = -r; y < h; ++y)
	{
		const int entering = y + r, leaving = y - r - 1;
		if (entering < h)
		{
			// Each voxel's moments once; the running sum along x adds them
			// as it enters and takes them away as it leaves. Only the
			// moments a voxel holds are written and summed.
			bool any = false;
			for (int x = 0; x < w; ++x)
			{
				const std::size_t i = std::size_t(z) * plane + std::size_t(entering) * w + x;
				double* q = line.data() + std::size_t(x) * kLC2Moments;
				kinds[std::size_t(x)] = LC2None;
				if (!lc2HasData(v, i))
					continue;
				any = true;
				const double u = v.ultrasound[i] - scale.offsetU;
				q[10] = 1.0;
				q[11] = u;
				q[12] = u * u;
				kinds[std::size_t(x)] = LC2Ultrasound;
				if (!lc2Covered(v, i))
					continue;
				const double I = v.intensity[i] - scale.offsetI, g = (v.gradient ? v.gradient[i] : 0.0) - scale.offsetG;
				q[0] = 1.0;
				q[1] = I;
				q[2] = g;
				q[3] = u;
				q[4] = I * I;
				q[5] = I * g;
				q[6] = g * g;
				q[7] = I * u;
				q[8] = g * u;
				q[9] = u * u;
				kinds[std::size_t(x)] = LC2All;
			}
			// A row without data sums to zeros, which the sum down the
			// columns skips: its sums are not written.
			const std::size_t slot = std::size_t(entering % rowRing);
			rowsWithData[slot] = any ? 1 : 0;
			if (any)
			{
				double running[kLC2Moments] = {};
				double* row = rows.data() + slot * w * kLC2Moments;
				for (int x = -r; x < w; ++x)
				{
					const int in = x + r, out = x - r - 1;
					const LC2Kind inKind = in < w ? LC2Kind(kinds[std::size_t(in)]) : LC2None;
					const LC2Kind outKind = out >= 0 ? LC2Kind(kinds[std::size_t(out)]) : LC2None;
					lc2RunningStep(running, inKind != LC2None ? line.data() + std::size_t(in) * kLC2Moments : nullptr, inKind,
					               outKind != LC2None ? line.data() + std::size_t(out) * kLC2Moments : nullptr, outKind,
					               x >= 0 ? row + std::size_t(x) * kLC2Moments : nullptr);
				}
			}
		}
		const double* enteringRow =
		    entering < h && rowsWithData[std::size_t(entering % rowRing)] ? rows.data() + std::size_t(entering % rowRing) * w * kLC2Moments : nullptr;
		const double* leavingRow =
		    leaving >= 0 && rowsWithData[std::size_t(leaving % rowRing)] ? rows.data() + std::size_t(leaving % rowRing) * w * kLC2Moments : nullptr;
		if (!enteringRow && !leavingRow)
		{
			// The columns' sums, unchanged, are the row's: one copy of them
			// all (a copy per voxel cost more than the sums).
			if (y >= 0)
				std::copy(column.begin(), column.end(), out + std::size_t(y) * w * kLC2Moments);
			continue;
		}
		for (int x = 0; x < w; ++x)
			lc2RunningStep(column.data() + std::size_t(x) * kLC2Moments, enteringRow ? enteringRow + std::size_t(x) * kLC2Moments : nullptr,
			               enteringRow ? LC2All : LC2None, leavingRow ? leavingRow + std::size_t(x) * kLC2Moments : nullptr,
			               leavingRow ? LC2All : LC2None, y >= 0 ? out + (std::size_t(y) * w + x) * kLC2Moments : nullptr);
	}
}

/// Sizes the buffers `lc2BoxSlice` sums a row and the columns in.
void lc2SizeBuffers(int w, int r, LC2::Workspace::Buffers& b)
{
	const int rowRing = 2 * r + 2;
	b.rows.resize(std::size_t(rowRing) * w * kLC2Moments);
	b.line.resize(std::size_t(w) * kLC2Moments);
	b.column.resize(std::size_t(w) * kLC2Moments);
	b.kinds.resize(std::size_t(w));
	b.rowsWithData.resize(std::size_t(rowRing));
}

/// The fit at every centre of row y of slice z from the row's patch box
/// sums (13 values a voxel); the row's weighted sum and weight into `sums`
/// and `weights`.
void lc2FitRow(const LC2::Volume& v, const LC2VolumeScale& scale, int z, int y, const double* boxRow, std::vector<float>* perVoxel,
               std::vector<double>& sums, std::vector<double>& weights)
{
	const int w = v.width, h = v.height;
	const std::size_t plane = std::size_t(w) * h;
	double rowSum = 0.0, rowWeight = 0.0;
	for (int x = 0; x < w; ++x)
	{
		const std::size_t i = std::size_t(z) * plane + std::size_t(y) * w + x;
		if (!lc2HasData(v, i))
			continue;
		const double centreWeight = v.weights ? double(v.weights[i]) : 1.0;
		if (!(centreWeight > 0.0))
			continue;
		const double* q = boxRow + std::size_t(x) * kLC2Moments;
		LC2PatchMoments m;
		m.nU = std::round(q[10]);
		if (m.nU > 0.0)
		{
			const double muU = q[11] / m.nU;
			m.varianceU = q[12] / m.nU - muU * muU;
		}
		m.n = std::round(q[0]);
		if (m.n > 0.0)
		{
			m.mI = q[1] / m.n;
			m.mg = q[2] / m.n;
			const double mu = q[3] / m.n;
			m.cII = q[4] / m.n - m.mI * m.mI;
			m.cIg = q[5] / m.n - m.mI * m.mg;
			m.cgg = q[6] / m.n - m.mg * m.mg;
			m.cIu = q[7] / m.n - m.mI * mu;
			m.cgu = q[8] / m.n - m.mg * mu;
			m.cuu = q[9] / m.n - mu * mu;
		}
		const LC2Share share = lc2VolumeShare(scale, m, lc2Covered(v, i));
		if (share.weight <= 0.0)
			continue;
		if (perVoxel)
			(*perVoxel)[i] = float(share.value);
		rowSum += share.weight * centreWeight * share.value;
		rowWeight += share.weight * centreWeight;
	}
	sums[std::size_t(z) * h + y] = rowSum;
	weights[std::size_t(z) * h + y] = rowWeight;
}

/// One step of the running sum along z over `n` values: the slice entering
/// added, then the one leaving taken away (the same two operations on each
/// sum, in the same order, wherever the step is taken).
inline void lc2SlabStep(double* sum, const double* entering, const double* leaving, std::size_t n)
{
	if (entering && leaving)
		for (std::size_t k = 0; k < n; ++k)
			sum[k] = (sum[k] + entering[k]) - leaving[k];
	else if (entering)
		for (std::size_t k = 0; k < n; ++k)
			sum[k] += entering[k];
	else if (leaving)
		for (std::size_t k = 0; k < n; ++k)
			sum[k] -= leaving[k];
}

}    // namespace

double LC2::computeVolume(int radius, const Volume& v, Workspace& workspace, std::vector<float>* perVoxel, double* weight)
{
	double value = 0.0;
	// Small volumes on the calling thread alone: a team of one.
#pragma omp parallel if (v.size() >= kLC2ParallelVoxels)
	{
		const double own = computeVolumeInTeam(radius, v, workspace, perVoxel, weight);
#ifdef _OPENMP
		if (omp_get_thread_num() == 0)
#endif
			value = own;
	}
	return value;
}

double LC2::computeVolumeInTeam(int radius, const Volume& v, Workspace& workspace, std::vector<float>* perVoxel, double* weight)
{
	const int w = v.width, h = v.height, d = v.slices, r = std::max(0, radius);
#ifdef _OPENMP
	const std::size_t threads = std::size_t(std::max(1, omp_get_num_threads()));
	const std::size_t thread = std::size_t(omp_get_thread_num());
#else
	const std::size_t threads = 1, thread = 0;
#endif
	const bool empty = w < 1 || h < 1 || d < 1 || !v.intensity || !v.ultrasound;
	const std::size_t plane = empty ? 0 : std::size_t(w) * h;

	// The slices are cut into slabs, each with its own running sums along z
	// started afresh from the slices around its first one. The slab length
	// depends on the volume and the radius only, never on the threads, so
	// any number of them adds the same numbers in the same order. A slab
	// computes the 2·r slices around its ends once more than a single pass
	// would; sixteen slices keep that share small for the usual radii.
	const int slabLength = std::max(16, 4 * r);
	const int slabCount = empty ? 0 : (d + slabLength - 1) / slabLength;
	const int ring = 2 * r + 2;

	// Where there are slabs for half the threads and more, each thread takes
	// whole slabs, with no wait between slices and nothing shared but the
	// rows' sums: each thread's slices stay in its own caches. (A slab of
	// sixteen slices is already a few times the ideal share of eight threads
	// on a registration's volume of eighty slices; but the threads that share
	// one slab's slices pass every slice's sums from the thread that made
	// them to those that run along z, and that traffic cost them more.)
	// Where they are fewer (a volume of a few dozen slices on many threads)
	// every thread works on each slab in turn: first each slice's box sums
	// over x and y, then the running sums along z row by row and the fit at
	// their centres. Either way each sum takes the same numbers in the same
	// order, so both give the same value bit for bit.
	const bool wholeSlabs = d == 1 || threads == 1 || 2 * std::size_t(slabCount) >= threads;
	std::vector<double>& sums = workspace.rowSums;
	std::vector<double>& weights = workspace.rowWeights;
	// Everything the team shares, sized once by the primary thread, the
	// team held until it is (and until the volume it reads is complete).
	// The primary thread alone sums the rows at the end: at a call that
	// follows in the same region it is done with them before it sizes them
	// anew.
	if (thread == 0)
	{
		if (perVoxel)
			perVoxel->assign(v.size(), 0.f);
		if (workspace.threads.size() < threads)
			workspace.threads.resize(threads);
		if (!empty)
		{
			sums.assign(std::size_t(d) * h, 0.0);
			weights.assign(sums.size(), 0.0);
			workspace.sliceSums.resize(std::size_t(d) * kLC2SliceSums);
			workspace.sliceSquares.resize(std::size_t(d) * kLC2SliceSquares);
			if (!wholeSlabs)
			{
				workspace.sharedSlices.resize(std::size_t(std::min(d, slabLength + 2 * r)) * plane * kLC2Moments);
				workspace.sharedBox.resize(plane * kLC2Moments);
			}
		}
	}
#pragma omp barrier
	if (empty)
	{
		if (weight && thread == 0)
			*weight = 0.0;
		return 0.0;
	}
	const LC2VolumeScale scale = lc2VolumeScaleInTeam(v, workspace.sliceSums, workspace.sliceSquares);
	Workspace::Buffers own;
	Workspace::Buffers& buffers = thread < workspace.threads.size() ? workspace.threads[thread] : own;

	if (wholeSlabs)
	{
		std::vector<double>& slabs = buffers.slabs;
		std::vector<double>& box = buffers.box;
		bool sized = false;
		// Box sums over x and y of one slice, for a ring of the slices
		// that the running sum along z still has to add or take away;
		// sized only by a thread that gets a slab. Each is written before
		// it is read (the patch box is cleared at each slab), so buffers
		// kept from an earlier call give the same sums.
		auto slab = [&](int z) { return slabs.data() + std::size_t(z % ring) * plane * kLC2Moments; };
		auto fitSlice = [&](int z) {
			for (int y = 0; y < h; ++y)
				lc2FitRow(v, scale, z, y, box.data() + std::size_t(y) * w * kLC2Moments, perVoxel, sums, weights);
		};
#pragma omp for schedule(dynamic, 1)
		for (int s = 0; s < slabCount; ++s)
		{
			if (!sized)
			{
				// A single slice is summed straight into the patch box.
				if (d > 1)
					slabs.resize(std::size_t(ring) * plane * kLC2Moments);
				box.resize(plane * kLC2Moments);
				lc2SizeBuffers(w, r, buffers);
				sized = true;
			}
			if (d == 1)
			{
				lc2BoxSlice(v, scale, r, 0, buffers, box.data());
				fitSlice(0);
				continue;
			}
			const int z0 = s * slabLength, z1 = std::min(d, z0 + slabLength);
			// The running sum takes in the slices from `first` on, so
			// that at z0 it holds exactly the patch's slices.
			const int first = std::max(0, z0 - r);
			std::fill(box.begin(), box.end(), 0.0);
			for (int z = first - r; z < z1; ++z)
			{
				double* entering = nullptr;
				if (z + r < d)
				{
					entering = slab(z + r);
					lc2BoxSlice(v, scale, r, z + r, buffers, entering);
				}
				const double* leaving = z - r - 1 >= first ? slab(z - r - 1) : nullptr;
				lc2SlabStep(box.data(), entering, leaving, box.size());
				if (z < z0)
					continue;
				fitSlice(z);
			}
		}
	}
	else
	{
		// Every slice a slab's running sum takes in, summed over x and y,
		// and the patch box of every voxel, shared by the threads.
		std::vector<double>& slices = workspace.sharedSlices;
		std::vector<double>& box = workspace.sharedBox;
		lc2SizeBuffers(w, r, buffers);
		for (int s = 0; s < slabCount; ++s)
		{
			const int z0 = s * slabLength, z1 = std::min(d, z0 + slabLength);
			const int first = std::max(0, z0 - r), last = std::min(d, z1 + r);
			auto slice = [&](int z) { return slices.data() + std::size_t(z - first) * plane * kLC2Moments; };
#pragma omp for schedule(dynamic, 1)
			for (int z = first; z < last; ++z)
				lc2BoxSlice(v, scale, r, z, buffers, slice(z));
			// Each row's patch box runs along z through the same slices in
			// the same order as the whole slice's does above.
#pragma omp for schedule(dynamic, 2)
			for (int y = 0; y < h; ++y)
			{
				const std::size_t offset = std::size_t(y) * w * kLC2Moments, n = std::size_t(w) * kLC2Moments;
				double* row = box.data() + offset;
				std::fill(row, row + n, 0.0);
				for (int z = first - r; z < z1; ++z)
				{
					const double* entering = z + r < d ? slice(z + r) + offset : nullptr;
					const double* leaving = z - r - 1 >= first ? slice(z - r - 1) + offset : nullptr;
					lc2SlabStep(row, entering, leaving, n);
					if (z >= z0)
						lc2FitRow(v, scale, z, y, row, perVoxel, sums, weights);
				}
			}
		}
	}
	// The loop's end holds the team until every row is summed; the rows'
	// sums then in order, by the primary thread.
	if (thread != 0)
		return 0.0;
	return lc2VolumeGather(sums, weights, weight);
}

double LC2::computeVolumeByPatches(int radius, const Volume& v, std::vector<float>* perVoxel, double* weight)
{
	const int w = v.width, h = v.height, d = v.slices, r = std::max(0, radius);
	if (perVoxel)
		perVoxel->assign(v.size(), 0.f);
	if (w < 1 || h < 1 || d < 1 || !v.intensity || !v.ultrasound)
	{
		if (weight)
			*weight = 0.0;
		return 0.0;
	}
	const LC2VolumeScale scale = lc2VolumeScale(v);
	const std::size_t plane = std::size_t(w) * h;
	std::vector<double> sums(std::size_t(d) * h, 0.0), weights(sums.size(), 0.0);
#pragma omp parallel for schedule(dynamic, 4)
	for (int zy = 0; zy < d * h; ++zy)
	{
		const int z = zy / h, y = zy % h;
		double rowSum = 0.0, rowWeight = 0.0;
		for (int x = 0; x < w; ++x)
		{
			const std::size_t centre = std::size_t(z) * plane + std::size_t(y) * w + x;
			if (!lc2HasData(v, centre))
				continue;
			const double centreWeight = v.weights ? double(v.weights[centre]) : 1.0;
			if (!(centreWeight > 0.0))
				continue;
			// f(covered, I, g, u) for every voxel with ultrasound data.
			auto eachVoxel = [&](auto&& f) {
				for (int c = std::max(0, z - r); c < std::min(d, z + r + 1); ++c)
					for (int b = std::max(0, y - r); b < std::min(h, y + r + 1); ++b)
						for (int a = std::max(0, x - r); a < std::min(w, x + r + 1); ++a)
						{
							const std::size_t i = std::size_t(c) * plane + std::size_t(b) * w + a;
							if (lc2HasData(v, i))
								f(lc2Covered(v, i), double(v.intensity[i]) - scale.offsetI,
								  (v.gradient ? double(v.gradient[i]) : 0.0) - scale.offsetG, double(v.ultrasound[i]) - scale.offsetU);
						}
			};
			LC2PatchMoments m;
			double mu = 0.0, muU = 0.0;
			eachVoxel([&](bool covered, double I, double g, double u) {
				m.nU += 1.0;
				muU += u;
				if (!covered)
					return;
				m.n += 1.0;
				m.mI += I;
				m.mg += g;
				mu += u;
			});
			if (m.nU > 0.0)
				muU /= m.nU;
			if (m.n > 0.0)
			{
				m.mI /= m.n;
				m.mg /= m.n;
				mu /= m.n;
			}
			eachVoxel([&](bool covered, double I, double g, double u) {
				m.varianceU += (u - muU) * (u - muU);
				if (!covered)
					return;
				const double dI = I - m.mI, dg = g - m.mg, du = u - mu;
				m.cII += dI * dI;
				m.cIg += dI * dg;
				m.cgg += dg * dg;
				m.cIu += dI * du;
				m.cgu += dg * du;
				m.cuu += du * du;
			});
			if (m.nU > 0.0)
				m.varianceU /= m.nU;
			if (m.n > 0.0)
				for (double* c : {&m.cII, &m.cIg, &m.cgg, &m.cIu, &m.cgu, &m.cuu})
					*c /= m.n;
			const LC2Share share = lc2VolumeShare(scale, m, lc2Covered(v, centre));
			if (share.weight <= 0.0)
				continue;
			if (perVoxel)
				(*perVoxel)[centre] = float(share.value);
			rowSum += share.weight * centreWeight * share.value;
			rowWeight += share.weight * centreWeight;
		}
		sums[std::size_t(zy)] = rowSum;
		weights[std::size_t(zy)] = rowWeight;
	}
	return lc2VolumeGather(sums, weights, weight);
}

std::vector<float> LC2::gradientMagnitude(int width, int height, int slices, const double spacing[3], const float* values)
{
	std::vector<float> out(std::size_t(std::max(width, 0)) * std::max(height, 0) * std::max(slices, 0), 0.f);
	if (out.empty() || !values)
		return out;
	const int dims[3] = {width, height, slices};
	const std::size_t strides[3] = {1, std::size_t(width), std::size_t(width) * height};
#pragma omp parallel for schedule(static)
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				const int at[3] = {x, y, z};
				const std::size_t i = std::size_t(z) * strides[2] + std::size_t(y) * strides[1] + x;
				double sum = 0.0;
				for (int a = 0; a < 3; ++a)
				{
					if (dims[a] < 2)
						continue;
					const bool low = at[a] > 0, high = at[a] < dims[a] - 1;
					const double before = values[low ? i - strides[a] : i], after = values[high ? i + strides[a] : i];
					const double step = (low && high ? 2.0 : 1.0) * spacing[a];
					const double derivative = step > 0.0 ? (after - before) / step : 0.0;
					sum += derivative * derivative;
				}
				out[i] = float(std::sqrt(sum));
			}
	return out;
}

}    // namespace Talvoren

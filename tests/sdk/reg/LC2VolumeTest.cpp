// LC2 over volumes: the box-sum form against the patch-by-patch one, the
// perfect fit, shifts, weights and the data mask.
#include "sdk/reg/LC2.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace Talvoren {
namespace {

/// A CT-like volume of soft blobs and a plate (values in HU), its gradient
/// magnitude and an ultrasound made from them, on one grid.
struct LC2VolumeFixture
{
	int w, h, d;
	double spacing[3] = {1.0, 1.0, 1.0};
	std::vector<float> ct, gradient, us, weights;
	std::vector<std::uint8_t> valid, covered;

	LC2VolumeFixture(int width, int height, int slices, int shift = 0) : w(width), h(height), d(slices)
	{
		ct = makeCt(shift);
		gradient = LC2::gradientMagnitude(w, h, d, spacing, ct.data());
		us.assign(ct.size(), 0.f);
		weights.assign(ct.size(), 1.f);
		valid.assign(ct.size(), 1);
		covered.assign(ct.size(), 1);
	}

	size_t index(int x, int y, int z) const { return size_t(z) * w * h + size_t(y) * w + x; }

	/// The ultrasound's variance over the patch of radius r around a voxel.
	double patchVariance(int x, int y, int z, int r) const
	{
		double n = 0.0, m = 0.0, m2 = 0.0;
		for (int c = std::max(0, z - r); c < std::min(d, z + r + 1); ++c)
			for (int b = std::max(0, y - r); b < std::min(h, y + r + 1); ++b)
				for (int a = std::max(0, x - r); a < std::min(w, x + r + 1); ++a)
				{
					const double u = us[index(a, b, c)];
					n += 1.0;
					m += u;
					m2 += u * u;
				}
		return m2 / n - (m / n) * (m / n);
	}

	std::vector<float> makeCt(int shift) const
	{
		std::vector<float> v(size_t(w) * h * d);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const double X = x - shift, Y = y, Z = z;
					double value = 40.0;
					value += 300.0 * std::exp(-((X - 0.3 * w) * (X - 0.3 * w) + (Y - 0.4 * h) * (Y - 0.4 * h) + (Z - 0.5 * d) * (Z - 0.5 * d)) / 18.0);
					value -= 150.0 * std::exp(-((X - 0.7 * w) * (X - 0.7 * w) + (Y - 0.6 * h) * (Y - 0.6 * h) + (Z - 0.4 * d) * (Z - 0.4 * d)) / 30.0);
					value += 800.0 / (1.0 + std::exp(-(Y - 0.75 * h - 0.1 * X + 0.05 * Z)));    // a sloping bone plate
					v[size_t(z) * w * h + size_t(y) * w + x] = float(value);
				}
		return v;
	}

	LC2::Volume volume(const std::vector<float>* intensity = nullptr, const std::vector<float>* grad = nullptr) const
	{
		LC2::Volume v;
		v.width = w;
		v.height = h;
		v.slices = d;
		v.intensity = (intensity ? *intensity : ct).data();
		v.gradient = (grad ? *grad : gradient).data();
		v.ultrasound = us.data();
		v.weights = weights.data();
		v.valid = valid.data();
		v.covered = covered.data();
		return v;
	}
};

}    // namespace

TEST(LC2Volume, AnUltrasoundMadeFromTheVolumeScoresOneAndLessAfterAnyShift)
{
	LC2VolumeFixture f(28, 24, 20);
	for (size_t i = 0; i < f.us.size(); ++i)
		f.us[i] = float(0.2 * f.ct[i] + 3.0 * f.gradient[i] + 12.0);
	double weight = 0.0;
	const double perfect = LC2::computeVolume(2, f.volume(), nullptr, &weight);
	EXPECT_NEAR(perfect, 1.0, 1e-6);
	EXPECT_GT(weight, 0.0);

	// The volume moved against the ultrasound along each axis.
	for (int shift : {1, 3, -2})
	{
		SCOPED_TRACE(shift);
		const std::vector<float> moved = f.makeCt(shift);
		const std::vector<float> movedGradient = LC2::gradientMagnitude(f.w, f.h, f.d, f.spacing, moved.data());
		const double value = LC2::computeVolume(2, f.volume(&moved, &movedGradient));
		EXPECT_LT(value, perfect - 1e-3);    // local fits absorb much of a smooth shift
		EXPECT_GT(value, 0.0);
	}

	// Either regressor alone explains its own ultrasound fully too.
	for (size_t i = 0; i < f.us.size(); ++i)
		f.us[i] = float(-0.5 * f.gradient[i] + 7.0);
	EXPECT_NEAR(LC2::computeVolume(1, f.volume()), 1.0, 1e-6);
}

TEST(LC2Volume, BoxSumsEqualThePatchByPatchLoop)
{
	struct Case
	{
		const char* what;
		int w, h, d, radius;
		bool holes, partlyCovered;
		bool emptyRows = false;    // whole rows and slices without data
	};
	const Case cases[] = {
		{"radius 1", 17, 13, 11, 1, false, false},
		{"radius 3, holes and weights", 17, 13, 11, 3, true, false},
		{"patch wider than the volume", 9, 6, 5, 4, true, false},
		{"a single slice", 20, 16, 1, 2, true, false},
		{"a single slice with rows without data, as a frame's fan leaves them", 30, 24, 1, 4, true, true, true},
		{"the other volume covering part of it", 17, 13, 11, 2, true, true},
		{"slices enough for several slabs", 12, 10, 41, 2, true, true},
		{"radius 5 over several slabs", 9, 8, 45, 5, true, false},
		{"rows and slices without data", 14, 12, 19, 2, true, true, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LC2VolumeFixture f(c.w, c.h, c.d);
		std::mt19937 random(5);
		std::normal_distribution<double> noise(0.0, 20.0);
		std::uniform_real_distribution<double> uniform(0.0, 1.0);
		for (size_t i = 0; i < f.us.size(); ++i)
		{
			f.us[i] = float(0.1 * f.ct[i] + 2.0 * f.gradient[i] + noise(random) + 1000.0);    // values far from 0
			if (c.holes)
			{
				f.weights[i] = float(uniform(random) < 0.2 ? 0.0 : 0.5 + uniform(random));
				f.valid[i] = uniform(random) < 0.15 ? 0 : 1;
			}
			if (c.partlyCovered && (i % size_t(c.w) >= size_t(c.w) * 2 / 3 || uniform(random) < 0.1))
			{
				f.covered[i] = 0;
				f.ct[i] = -3000.f;    // whatever lies there must not count
			}
			const size_t y = i / size_t(c.w) % size_t(c.h), z = i / (size_t(c.w) * size_t(c.h));
			if (c.emptyRows && (y % 4 == 1 || y < 2 || z == 7 || (z > 9 && y > 8)))
			{
				f.valid[i] = 0;
				f.us[i] = 5000.f;    // no data: its value must not count
			}
		}
		std::vector<float> boxed, patched;
		double boxWeight = 0.0, patchWeight = 0.0;
		const double box = LC2::computeVolume(c.radius, f.volume(), &boxed, &boxWeight);
		const double patch = LC2::computeVolumeByPatches(c.radius, f.volume(), &patched, &patchWeight);
		EXPECT_NEAR(box, patch, 1e-6);
		EXPECT_NEAR(boxWeight / patchWeight, 1.0, 1e-6);
		EXPECT_GT(box, 0.05);
		EXPECT_LT(box, 0.99);
		double largest = 0.0;
		for (size_t i = 0; i < boxed.size(); ++i)
			largest = std::max(largest, double(std::abs(boxed[i] - patched[i])));
		EXPECT_LT(largest, 1e-6);
	}
}

// The slices are cut into slabs, each summing on its own; the threads share
// out whole slabs where there are slabs for half of them, or work on each
// slab in turn (slices, then rows) where there are fewer. Any number of
// threads adds the same numbers in the same order, so the value, the weight
// and every voxel's share are the same bit for bit: on a volume of many
// slabs, on one of two (either form, by the number of threads) and on one of
// a single slab (a registration's volume at a coarse spacing). Also with the
// buffers kept from earlier calls (as a registration keeps them from one
// evaluation to the next), left by a volume of another size and radius and
// by another number of threads.
TEST(LC2Volume, AnyNumberOfThreadsAndKeptBuffersGiveTheSameValueBitForBit)
{
	std::mt19937 random(8);
	std::normal_distribution<double> noise(0.0, 20.0);
	std::uniform_real_distribution<double> uniform(0.0, 1.0);
	LC2VolumeFixture other(23, 9, 40, 2);
	for (size_t i = 0; i < other.us.size(); ++i)
		other.us[i] = float(0.2 * other.ct[i] + noise(random));
	const int threads = omp_get_max_threads();
	LC2::Workspace kept;
	// Both of more voxels than are summed on one thread.
	for (const auto& [w, h, d] : {std::array<int, 3>{23, 19, 80}, std::array<int, 3>{64, 40, 30}, std::array<int, 3>{64, 48, 12}})
	{
		LC2VolumeFixture f(w, h, d);
		for (size_t i = 0; i < f.us.size(); ++i)
		{
			f.us[i] = float(0.1 * f.ct[i] + 2.0 * f.gradient[i] + noise(random) + 1000.0);
			f.weights[i] = float(0.5 + uniform(random));
			f.valid[i] = uniform(random) < 0.1 ? 0 : 1;
			f.covered[i] = uniform(random) < 0.05 ? 0 : 1;
		}
		for (int radius : {1, 3})
		{
			omp_set_num_threads(1);
			std::vector<float> alone;
			double aloneWeight = 0.0;
			const double one = LC2::computeVolume(radius, f.volume(), &alone, &aloneWeight);
			for (int n : {1, 2, 3, 7, 8})
			{
				SCOPED_TRACE(::testing::Message() << w << " x " << h << " x " << d << ", radius " << radius << ", " << n << " threads");
				omp_set_num_threads(n);
				std::vector<float> shared;
				double sharedWeight = 0.0;
				EXPECT_EQ(LC2::computeVolume(radius, f.volume(), &shared, &sharedWeight), one);
				EXPECT_EQ(sharedWeight, aloneWeight);
				EXPECT_EQ(shared, alone);
				// The kept buffers, last used on the other volume.
				LC2::computeVolume(radius + 1, other.volume(), kept);
				std::vector<float> again;
				double againWeight = 0.0;
				EXPECT_EQ(LC2::computeVolume(radius, f.volume(), kept, &again, &againWeight), one);
				EXPECT_EQ(againWeight, aloneWeight);
				EXPECT_EQ(again, alone);
			}
		}
	}
	omp_set_num_threads(threads);
}

// A caller whose threads are already at work (a registration resamples the
// volume and scores it in one parallel region) has its whole team score the
// volume: the same value (the primary thread's), weight and shares bit for
// bit as one thread alone, for any size of team, with the team's buffers
// kept from one call to the next and two calls one after another in the
// same region; a small volume too, which `computeVolume` would score on one
// thread.
TEST(LC2Volume, ATeamAlreadyAtWorkGivesTheSameValueBitForBit)
{
	std::mt19937 random(11);
	std::normal_distribution<double> noise(0.0, 20.0);
	std::uniform_real_distribution<double> uniform(0.0, 1.0);
	const int threads = omp_get_max_threads();
	for (const auto& [w, h, d] : {std::array<int, 3>{23, 19, 80}, std::array<int, 3>{64, 40, 30}, std::array<int, 3>{16, 19, 27}})
	{
		LC2VolumeFixture f(w, h, d), g(w, h, d, 3);
		for (size_t i = 0; i < f.us.size(); ++i)
		{
			f.us[i] = float(0.1 * f.ct[i] + 2.0 * f.gradient[i] + noise(random) + 1000.0);
			f.weights[i] = float(0.5 + uniform(random));
			f.valid[i] = uniform(random) < 0.1 ? 0 : 1;
			f.covered[i] = uniform(random) < 0.05 ? 0 : 1;
			g.us[i] = f.us[i];
		}
		omp_set_num_threads(1);
		std::vector<float> alone, aloneOther;
		double aloneWeight = 0.0, aloneOtherWeight = 0.0;
		const double one = LC2::computeVolume(3, f.volume(), &alone, &aloneWeight);
		const double other = LC2::computeVolume(2, g.volume(), &aloneOther, &aloneOtherWeight);
		LC2::Workspace kept;
		for (int n : {1, 2, 3, 7, 8})
		{
			SCOPED_TRACE(::testing::Message() << w << " x " << h << " x " << d << ", a team of " << n);
			std::vector<float> shared, sharedOther;
			double sharedWeight = 0.0, sharedOtherWeight = 0.0;
			std::vector<double> values(size_t(n), 0.0), otherValues(size_t(n), 0.0);
			int team = 0;
#pragma omp parallel num_threads(n)
			{
#pragma omp single
				team = omp_get_num_threads();
				const size_t t = size_t(omp_get_thread_num());
				values[t] = LC2::computeVolumeInTeam(3, f.volume(), kept, &shared, &sharedWeight);
				otherValues[t] = LC2::computeVolumeInTeam(2, g.volume(), kept, &sharedOther, &sharedOtherWeight);
			}
			EXPECT_EQ(team, n);
			// The primary thread gets the value.
			EXPECT_EQ(values[0], one);
			EXPECT_EQ(otherValues[0], other);
			EXPECT_EQ(sharedWeight, aloneWeight);
			EXPECT_EQ(shared, alone);
			EXPECT_EQ(sharedOtherWeight, aloneOtherWeight);
			EXPECT_EQ(sharedOther, aloneOther);
		}
		// Outside a parallel region the calling thread scores it alone.
		double outsideWeight = 0.0;
		EXPECT_EQ(LC2::computeVolumeInTeam(3, f.volume(), kept, nullptr, &outsideWeight), one);
		EXPECT_EQ(outsideWeight, aloneWeight);
	}
	omp_set_num_threads(threads);
}

// Voxels without data add nothing to any patch: a volume with rows and
// columns of them beside it (as a fan leaves in its box) gives the same
// value, weight and shares bit for bit, also in buffers kept from a call on
// another volume.
TEST(LC2Volume, RowsAndColumnsWithoutDataBesideTheVolumeChangeNoBit)
{
	LC2VolumeFixture f(15, 11, 21);
	std::mt19937 random(3);
	std::normal_distribution<double> noise(0.0, 20.0);
	std::uniform_real_distribution<double> uniform(0.0, 1.0);
	for (size_t i = 0; i < f.us.size(); ++i)
	{
		f.us[i] = float(0.1 * f.ct[i] + 2.0 * f.gradient[i] + noise(random) + 1000.0);
		f.weights[i] = float(0.5 + uniform(random));
		f.valid[i] = uniform(random) < 0.1 ? 0 : 1;
		f.covered[i] = uniform(random) < 0.1 ? 0 : 1;
	}
	// Two columns before and three after, three rows above and two below.
	const int before = 2, after = 3, above = 3, below = 2;
	LC2VolumeFixture padded(f.w + before + after, f.h + above + below, f.d);
	padded.valid.assign(padded.valid.size(), 0);
	for (size_t i = 0; i < padded.us.size(); ++i)
		padded.us[i] = float(7000.0 + noise(random));
	for (int z = 0; z < f.d; ++z)
		for (int y = 0; y < f.h; ++y)
			for (int x = 0; x < f.w; ++x)
			{
				const size_t from = f.index(x, y, z), to = padded.index(x + before, y + above, z);
				padded.ct[to] = f.ct[from];
				padded.gradient[to] = f.gradient[from];
				padded.us[to] = f.us[from];
				padded.weights[to] = f.weights[from];
				padded.valid[to] = f.valid[from];
				padded.covered[to] = f.covered[from];
			}
	LC2VolumeFixture other(19, 17, 23, 1);
	for (size_t i = 0; i < other.us.size(); ++i)
		other.us[i] = float(0.2 * other.ct[i] + noise(random));
	for (int radius : {1, 3})
	{
		SCOPED_TRACE(::testing::Message() << "radius " << radius);
		std::vector<float> alone, beside;
		double aloneWeight = 0.0, besideWeight = 0.0;
		const double value = LC2::computeVolume(radius, f.volume(), &alone, &aloneWeight);
		LC2::Workspace kept;
		LC2::computeVolume(radius + 1, other.volume(), kept);
		EXPECT_EQ(LC2::computeVolume(radius, padded.volume(), kept, &beside, &besideWeight), value);
		EXPECT_EQ(besideWeight, aloneWeight);
		for (int z = 0; z < f.d; ++z)
			for (int y = 0; y < f.h; ++y)
				for (int x = 0; x < f.w; ++x)
					ASSERT_EQ(beside[padded.index(x + before, y + above, z)], alone[f.index(x, y, z)]) << x << " " << y << " " << z;
	}
}

TEST(LC2Volume, UltrasoundTheOtherVolumeLeavesKeepsItsWeightAndScoresNothing)
{
	// The ultrasound follows the CT on the left and is unrelated noise on the
	// right: a CT that covered only the left must not score better than one
	// that covers everything.
	LC2VolumeFixture f(24, 18, 14);
	std::mt19937 random(17);
	std::normal_distribution<double> noise(0.0, 40.0);
	for (int z = 0; z < f.d; ++z)
		for (int y = 0; y < f.h; ++y)
			for (int x = 0; x < f.w; ++x)
			{
				const size_t i = f.index(x, y, z);
				f.us[i] = float(x < f.w / 2 ? 0.2 * f.ct[i] + 3.0 * f.gradient[i] + 12.0 : 80.0 + noise(random));
			}
	const int r = 2;
	double fullWeight = 0.0;
	const double full = LC2::computeVolume(r, f.volume(), nullptr, &fullWeight);

	struct Case
	{
		const char* what;
		int coveredUpTo;    // columns x < coveredUpTo are covered
	};
	const Case cases[] = {
		{"the explained half only", 12},
		{"a third", 8},
		{"nothing", 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		for (int z = 0; z < f.d; ++z)
			for (int y = 0; y < f.h; ++y)
				for (int x = 0; x < f.w; ++x)
					f.covered[f.index(x, y, z)] = x < c.coveredUpTo ? 1 : 0;
		std::vector<float> perVoxel, patched;
		double weight = 0.0, patchWeight = 0.0;
		const double partial = LC2::computeVolume(r, f.volume(), &perVoxel, &weight);
		const double byPatches = LC2::computeVolumeByPatches(r, f.volume(), &patched, &patchWeight);
		EXPECT_NEAR(partial, byPatches, 1e-6);
		// Every centre keeps its weight, the ultrasound's own patch variance.
		EXPECT_NEAR(weight / fullWeight, 1.0, 1e-9);
		EXPECT_NEAR(patchWeight / fullWeight, 1.0, 1e-9);
		EXPECT_LT(partial, full);

		double sum = 0.0, sumWeight = 0.0;
		for (int z = 0; z < f.d; ++z)
			for (int y = 0; y < f.h; ++y)
				for (int x = 0; x < f.w; ++x)
				{
					const size_t i = f.index(x, y, z);
					const double variance = f.patchVariance(x, y, z, r);
					sumWeight += variance;
					if (x >= c.coveredUpTo)
						EXPECT_EQ(perVoxel[i], 0.f);
					else
						sum += variance * perVoxel[i];
				}
		EXPECT_NEAR(partial, sum / sumWeight, 1e-6);
		if (c.coveredUpTo == 0)
			EXPECT_EQ(partial, 0.0);
		else
			EXPECT_GT(partial, 0.05);
	}
}

TEST(LC2Volume, WeightsScaleTheCentresAndVoxelsWithoutDataCountNowhere)
{
	LC2VolumeFixture f(20, 18, 14);
	std::mt19937 random(11);
	std::normal_distribution<double> noise(0.0, 15.0);
	for (size_t i = 0; i < f.us.size(); ++i)
		f.us[i] = float(0.1 * f.ct[i] + noise(random));
	const double plain = LC2::computeVolume(2, f.volume());

	// A uniform weight changes nothing; weight 0 on a half is that half left
	// out as centres (its voxels still fill the other half's patches).
	std::fill(f.weights.begin(), f.weights.end(), 3.5f);
	EXPECT_NEAR(LC2::computeVolume(2, f.volume()), plain, 1e-12);
	std::vector<float> perVoxel;
	std::fill(f.weights.begin(), f.weights.end(), 1.f);
	LC2::computeVolume(2, f.volume(), &perVoxel);
	double sum = 0.0, sumWeight = 0.0;
	for (int z = 0; z < f.d; ++z)
		for (int y = 0; y < f.h; ++y)
			for (int x = 0; x < f.w; ++x)
			{
				const size_t i = size_t(z) * f.w * f.h + size_t(y) * f.w + x;
				if (x < f.w / 2)
				{
					f.weights[i] = 0.f;
					continue;
				}
				// The patch variance of the ultrasound, the centre's weight.
				double n = 0.0, m = 0.0, m2 = 0.0;
				for (int c = std::max(0, z - 2); c < std::min(f.d, z + 3); ++c)
					for (int b = std::max(0, y - 2); b < std::min(f.h, y + 3); ++b)
						for (int a = std::max(0, x - 2); a < std::min(f.w, x + 3); ++a)
						{
							const double u = f.us[size_t(c) * f.w * f.h + size_t(b) * f.w + a];
							n += 1.0;
							m += u;
							m2 += u * u;
						}
				const double variance = m2 / n - (m / n) * (m / n);
				sum += variance * perVoxel[i];
				sumWeight += variance;
			}
	EXPECT_NEAR(LC2::computeVolume(2, f.volume()), sum / sumWeight, 1e-6);
	std::fill(f.weights.begin(), f.weights.end(), 1.f);

	// Voxels without data: whatever they hold changes nothing.
	for (size_t i = 0; i < f.us.size(); i += 7)
		f.valid[i] = 0;
	const double masked = LC2::computeVolume(2, f.volume());
	EXPECT_NE(masked, plain);
	for (size_t i = 0; i < f.us.size(); i += 7)
	{
		f.us[i] = 1e6f;
		f.ct[i] = -3000.f;
		f.gradient[i] = 77.f;
	}
	EXPECT_NEAR(LC2::computeVolume(2, f.volume()), masked, 1e-9);
	EXPECT_NEAR(LC2::computeVolumeByPatches(2, f.volume()), masked, 1e-6);

	// Nothing valid, or nothing weighted: 0 and no weight.
	std::fill(f.valid.begin(), f.valid.end(), 0);
	double weight = 1.0;
	EXPECT_EQ(LC2::computeVolume(2, f.volume(), nullptr, &weight), 0.0);
	EXPECT_EQ(weight, 0.0);
}

TEST(LC2Volume, GradientMagnitudeIsInValuesPerMillimetre)
{
	// A ramp of 6 per voxel along y on 2 mm voxels: 3 per millimetre inside
	// and at the borders (one-sided there).
	const int w = 5, h = 6, d = 4;
	const double spacing[3] = {1.0, 2.0, 0.5};
	std::vector<float> ramp(size_t(w) * h * d);
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				ramp[size_t(z) * w * h + size_t(y) * w + x] = float(6 * y);
	const std::vector<float> g = LC2::gradientMagnitude(w, h, d, spacing, ramp.data());
	for (float value : g)
		EXPECT_NEAR(value, 3.0, 1e-6);
}

}    // namespace Talvoren

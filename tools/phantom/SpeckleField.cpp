#include "tools/phantom/SpeckleField.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace Talvoren::Tools {

namespace {

std::uint64_t mix(std::uint64_t x)
{
	x += 0x9e3779b97f4a7c15ull;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
	return x ^ (x >> 31);
}

double unit(std::uint64_t bits)
{
	// 53 bits in (0, 1): never 0, so the logarithm below stays finite.
	return (static_cast<double>(bits >> 11) + 0.5) / 9007199254740992.0;
}

/// Two independent standard normal values for a lattice point, in `a` and `b`.
/// In plain doubles, not Eigen's small vectors: the phantom's pictures call
/// this eight times a pixel, and in the sanitizer build the vectors' code is
/// not inlined away (the same values either way).
void scatterer(std::uint64_t seed, std::int64_t i, std::int64_t j, std::int64_t k, double& a, double& b)
{
	std::uint64_t h = mix(seed ^ mix(static_cast<std::uint64_t>(i) ^ mix(static_cast<std::uint64_t>(j) ^ mix(static_cast<std::uint64_t>(k)))));
	const double u1 = unit(h);
	const double u2 = unit(mix(h));
	const double r = std::sqrt(-2.0 * std::log(u1));
	a = r * std::cos(2.0 * std::numbers::pi * u2);
	b = r * std::sin(2.0 * std::numbers::pi * u2);
}

/// The lattice points' values a thread computed last: neighbouring pixels
/// share most of their eight lattice points (the grain is about a pixel),
/// and a point's two values cost a logarithm, a cosine and a sine. A slot
/// holds the point that last hashed to it; a point is computed by
/// `scatterer` either way, so a cached value has the same bits.
class ScattererCache
{
public:
	void get(std::uint64_t seed, std::int64_t i, std::int64_t j, std::int64_t k, double& a, double& b)
	{
		if (m_slots.empty())
			m_slots.resize(slotCount);
		const auto h = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(j) * 0xc2b2ae3d27d4eb4full ^
		               static_cast<std::uint64_t>(k) * 0x165667b19e3779f9ull;
		Slot& slot = m_slots[static_cast<std::size_t>((h ^ (h >> 29)) & (slotCount - 1))];
		if (!slot.filled || slot.seed != seed || slot.i != i || slot.j != j || slot.k != k)
		{
			scatterer(seed, i, j, k, slot.a, slot.b);
			slot.seed = seed;
			slot.i = i;
			slot.j = j;
			slot.k = k;
			slot.filled = true;
		}
		a = slot.a;
		b = slot.b;
	}

private:
	static constexpr std::size_t slotCount = 4096;
	struct Slot
	{
		std::uint64_t seed = 0;
		std::int64_t i = 0, j = 0, k = 0;
		double a = 0.0, b = 0.0;
		bool filled = false;
	};
	std::vector<Slot> m_slots;
};

thread_local ScattererCache speckleScattererCache;

}    // namespace

SpeckleField::SpeckleField(std::uint64_t seed, double grain)
	: m_seed(mix(seed))
	, m_grain(grain)
{
}

double SpeckleField::amplitude(const Eigen::Vector3d& point) const
{
	const double q[3] = {point.x() / m_grain, point.y() / m_grain, point.z() / m_grain};
	const double base[3] = {std::floor(q[0]), std::floor(q[1]), std::floor(q[2])};
	const double f[3] = {q[0] - base[0], q[1] - base[1], q[2] - base[2]};
	const auto i0 = static_cast<std::int64_t>(base[0]);
	const auto j0 = static_cast<std::int64_t>(base[1]);
	const auto k0 = static_cast<std::int64_t>(base[2]);
	double sumA = 0.0, sumB = 0.0;
	double squaredWeights = 0.0;
	ScattererCache& cache = speckleScattererCache;
	for (int c = 0; c < 8; ++c)
	{
		const int di = c & 1, dj = (c >> 1) & 1, dk = (c >> 2) & 1;
		const double w = (di ? f[0] : 1.0 - f[0]) * (dj ? f[1] : 1.0 - f[1]) * (dk ? f[2] : 1.0 - f[2]);
		double a = 0.0, b = 0.0;
		cache.get(m_seed, i0 + di, j0 + dj, k0 + dk, a, b);
		sumA += w * a;
		sumB += w * b;
		squaredWeights += w * w;
	}
	// Interpolating lowers the variance between lattice points; dividing by
	// the weights' norm keeps the field's statistics the same everywhere.
	return std::sqrt(sumA * sumA + sumB * sumB) / std::sqrt(2.0 * squaredWeights);
}

double SpeckleField::decibels(const Eigen::Vector3d& point) const
{
	// E[20 log10 a] of a Rayleigh amplitude with E[a²] = 1 is -10 log10(e) · γ ≈ -2.507 dB.
	constexpr double meanDecibels = -2.5068;
	return 20.0 * std::log10(std::max(amplitude(point), 1e-6)) - meanDecibels;
}

}    // namespace Talvoren::Tools

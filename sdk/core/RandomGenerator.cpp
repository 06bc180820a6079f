#include "sdk/core/RandomGenerator.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::Random {

namespace {

constexpr __uint128_t multiplier = (__uint128_t(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
constexpr __uint128_t defaultIncrement = (__uint128_t(6364136223846793005ULL) << 64) | 1442695040888963407ULL;

/// SplitMix64, to spread a small seed over all 128 bits of state.
uint64_t splitMix(uint64_t& x)
{
	uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
	return z ^ (z >> 31);
}

}    // namespace

void Pcg64Engine::seed(uint64_t seed)
{
	uint64_t s = seed;
	uint64_t high = splitMix(s);
	uint64_t low = splitMix(s);
	m_increment = defaultIncrement;
	m_state = 0;
	(*this)();
	m_state += (__uint128_t(high) << 64) | low;
	(*this)();
}

void Pcg64Engine::seed(__uint128_t state, __uint128_t stream)
{
	m_increment = (stream << 1) | 1;
	m_state = 0;
	(*this)();
	m_state += state;
	(*this)();
}

Pcg64Engine::result_type Pcg64Engine::operator()()
{
	m_state = m_state * multiplier + m_increment;
	uint64_t xored = static_cast<uint64_t>(m_state >> 64) ^ static_cast<uint64_t>(m_state);
	unsigned rotation = static_cast<unsigned>(m_state >> 122);
	return (xored >> rotation) | (xored << ((64 - rotation) & 63));
}

void Pcg64Engine::discard(uint64_t count)
{
	while (count--)
		(*this)();
}

uint64_t Generator::boundedBelow(uint64_t span)
{
	if (span == std::numeric_limits<uint64_t>::max())
		return m_engine();
	uint64_t range = span + 1;
	// Accept only draws below the largest multiple of the range.
	uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % range + 1) % range;
	while (true)
	{
		uint64_t r = m_engine();
		if (r <= limit)
			return r % range;
	}
}

double Generator::getNormal(double mean, double standardDeviation)
{
	// Marsaglia's polar method; the second value of each pair is dropped so
	// that every draw depends only on the engine's position.
	while (true)
	{
		double u = getUniformReal(-1.0, 1.0);
		double v = getUniformReal(-1.0, 1.0);
		double s = u * u + v * v;
		if (s > 0.0 && s < 1.0)
			return mean + standardDeviation * u * std::sqrt(-2.0 * std::log(s) / s);
	}
}

bool Generator::getBernoulli(double p)
{
	return getUniformReal(0.0, 1.0) < std::clamp(p, 0.0, 1.0);
}

}    // namespace Talvoren::Random

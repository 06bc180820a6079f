#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace Talvoren::Random {

/// The PCG random number engine with 128 bits of state and 64-bit output
/// (permuted congruential generator, XSL-RR output function). Meets the
/// standard's UniformRandomBitGenerator requirements.
class Pcg64Engine
{
public:
	using result_type = uint64_t;

	explicit Pcg64Engine(uint64_t seed = 0) { this->seed(seed); }
	/// Spreads a 64-bit seed over the whole state; the stream is the default one.
	void seed(uint64_t seed);
	/// Seeds state and stream directly, as the generator's original definition does.
	void seed(__uint128_t state, __uint128_t stream);

	static constexpr result_type min() { return 0; }
	static constexpr result_type max() { return std::numeric_limits<uint64_t>::max(); }
	result_type operator()();
	/// Skips `count` outputs.
	void discard(uint64_t count);

	// Spelled out rather than defaulted: the model trainers' libtorch sources,
	// compiled as C++17, include this header too.
	friend bool operator==(const Pcg64Engine& a, const Pcg64Engine& b) { return a.m_state == b.m_state && a.m_increment == b.m_increment; }

private:
	__uint128_t m_state = 0;
	__uint128_t m_increment = 0;
};

/// A seedable source of random numbers. Every draw is defined here on top of
/// the engine's 64-bit outputs (not by a standard-library distribution), so a
/// seed gives the same numbers on every platform and compiler.
class Generator
{
public:
	explicit Generator(uint64_t seed = 0)
		: m_engine(seed)
	{
	}

	void seed(uint64_t seed) { m_engine.seed(seed); }
	Pcg64Engine& pcg64Engine() { return m_engine; }
	/// The next raw 64-bit number.
	uint64_t next() { return m_engine(); }

	/// Uniform in [low, high); `low` when high ≤ low.
	template <typename T = double>
	T getUniformReal(T low, T high)
	{
		static_assert(std::is_floating_point_v<T>);
		if (!(high > low))
			return low;
		T value = low + static_cast<T>(unitInterval<T>()) * (high - low);
		return value < high ? value : low;    // rounding may reach high for wide ranges
	}

	/// Uniform over [low, high], both included, without bias; `low` when high ≤ low.
	template <typename T = int>
	T getUniformInt(T low, T high)
	{
		static_assert(std::is_integral_v<T>);
		if (high <= low)
			return low;
		uint64_t span = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(high) - static_cast<std::make_unsigned_t<T>>(low));
		return static_cast<T>(static_cast<std::make_unsigned_t<T>>(low) + static_cast<std::make_unsigned_t<T>>(boundedBelow(span)));
	}

	/// Normally distributed with the given mean and standard deviation.
	double getNormal(double mean = 0.0, double standardDeviation = 1.0);

	/// True with probability p (clamped to [0, 1]).
	bool getBernoulli(double p);

private:
	/// Uniform in [0, 1) with the full precision of the type.
	template <typename T>
	double unitInterval()
	{
		if constexpr (std::is_same_v<T, float>)
			return static_cast<double>(m_engine() >> 40) * (1.0 / 16777216.0);
		else
			return static_cast<double>(m_engine() >> 11) * (1.0 / 9007199254740992.0);
	}
	/// Uniform in [0, span] without bias (rejection of the short last block).
	uint64_t boundedBelow(uint64_t span);

	Pcg64Engine m_engine;
};

}    // namespace Talvoren::Random

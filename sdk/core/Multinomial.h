#pragma once

#include "sdk/core/RandomGenerator.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Talvoren {

/// Draws indices with probabilities proportional to given weights,
/// reproducibly for a seed.
class Multinomial
{
public:
	/// Throws std::invalid_argument for a negative or non-finite weight or
	/// when no weight is positive.
	explicit Multinomial(std::vector<double> weights, uint64_t seed = 0);

	void setSeed(uint64_t seed) { m_generator.seed(seed); }
	size_t size() const { return m_weights.size(); }

	/// One index.
	int sample();
	/// `count` indices; with `distinct` no index repeats within the sample
	/// (each draw proportional to the weights of the indices not yet drawn).
	/// Throws std::invalid_argument when `distinct` asks for more indices than
	/// have positive weight.
	std::vector<int> multisample(size_t count, bool distinct);

private:
	int drawFrom(const std::vector<double>& weights, double total);

	std::vector<double> m_weights;
	double m_total = 0.0;
	Random::Generator m_generator;
};

}    // namespace Talvoren

/*
 * Draws indices by walking the weights with one uniform number scaled to their sum. The
 * constructor checks and sums the weights once; single draws use that sum, while distinct draws
 * work on a copy in which drawn weights become zero. All draws advance one generator, so results
 * depend on the order of calls.
 */
#include "sdk/core/Multinomial.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace Talvoren {

Multinomial::Multinomial(std::vector<double> weights, uint64_t seed)
	: m_weights(std::move(weights))
	, m_generator(seed)
{
	for (double w : m_weights)
	{
		if (!std::isfinite(w) || w < 0.0)
			throw std::invalid_argument("Multinomial weights must be finite and not negative.");
		m_total += w;
	}
	if (!(m_total > 0.0))
		throw std::invalid_argument("Multinomial sampling needs at least one positive weight.");
}

int Multinomial::drawFrom(const std::vector<double>& weights, double total)
{
	double r = m_generator.getUniformReal(0.0, total);
	int last = -1;
	// With weights 2, 0, 3 and r = 2.5, index 0 leaves r = 0.5, index 1 is skipped and index 2 is
	// returned.
	for (size_t i = 0; i < weights.size(); ++i)
	{
		if (weights[i] <= 0.0)
			continue;
		last = static_cast<int>(i);
		if (r < weights[i])
			return last;
		r -= weights[i];
	}
	return last;    // rounding left r just above the sum: the last positive weight
}

int Multinomial::sample()
{
	return drawFrom(m_weights, m_total);
}

std::vector<int> Multinomial::multisample(size_t count, bool distinct)
{
	std::vector<int> out;
	out.reserve(count);
	if (!distinct)
	{
		for (size_t i = 0; i < count; ++i)
			out.push_back(sample());
		return out;
	}
	size_t positive = 0;
	for (double w : m_weights)
		positive += w > 0.0;
	// Leaves a positive weight for each draw below, so drawFrom cannot return -1, which would
	// index outside the list.
	if (count > positive)
		throw std::invalid_argument("Cannot draw " + std::to_string(count) + " distinct indices from " + std::to_string(positive) +
									" with positive weight.");
	std::vector<double> remaining = m_weights;
	for (size_t i = 0; i < count; ++i)
	{
		// Summed afresh each time: subtracting would let rounding drift the total.
		double total = 0.0;
		for (double w : remaining)
			total += w;
		int index = drawFrom(remaining, total);
		out.push_back(index);
		remaining[index] = 0.0;
	}
	return out;
}

}    // namespace Talvoren

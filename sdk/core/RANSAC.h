#pragma once

#include "sdk/core/Log.h"
#include "sdk/core/Multinomial.h"
#include "sdk/core/RandomGenerator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {

/// Robust estimation of a model from data that holds outliers: models fitted
/// to random samples of the data are scored by the sum of a residual
/// function over the data items, and the best ones are kept.
///
/// `Data` is the caller's container; it tells its number of items through
/// `size()`. The fit function fills a model from a list of item indices and
/// says whether the model is usable; the residual function scores one item
/// under a model for a tolerance epsilon (typically 1 for an inlier, 0 for an
/// outlier, so that a score counts inliers).
///
/// Sampling is reproducible: the same data, settings and seed give the same
/// kept results, bit for bit.
template <typename Data, typename Model>
class RANSAC
{
public:
	struct Result
	{
		Model model{};
		/// Sum of the residual values of the scored items.
		double score = 0.0;
		/// One value per data item once complete (see `computeResiduals`).
		std::vector<double> residuals;
	};

	using FitFunction = std::function<bool(const Data&, const std::vector<int>&, Model&)>;
	using ResidualFunction = std::function<double(const Data&, int, const Model&, double)>;
	using RefitFunction = std::function<Model(const Data&, const Result&)>;

	/// The data must outlive the RANSAC.
	RANSAC(const Data& data, FitFunction fit, ResidualFunction residual)
		: m_data(data)
		, m_fit(std::move(fit))
		, m_residual(std::move(residual))
	{
	}

	/// Number of data items a candidate is scored on; the others are left out
	/// at random (the same ones for every candidate). Unlimited by default.
	void setMaximumEvaluatedItems(uint64_t count) { m_maxEvaluated = count; }
	uint64_t maximumEvaluatedItems() const { return m_maxEvaluated; }
	void setEpsilon(double epsilon) { m_epsilon = epsilon; }
	double epsilon() const { return m_epsilon; }
	void setIterations(uint64_t iterations) { m_iterations = iterations; }
	uint64_t iterations() const { return m_iterations; }
	void setSeed(uint32_t seed) { m_seed = seed; }
	uint32_t seed() const { return m_seed; }
	/// Sampling stops once a candidate reaches this score; 0 or less means
	/// the number of evaluated items (a candidate that explains everything).
	void setMinimumScore(double score) { m_minimumScore = score; }
	double minimumScore() const { return m_minimumScore; }
	/// Stop scoring a candidate as soon as it can no longer enter the full
	/// list of kept results.
	void setEarlyDiscard(bool on) { m_earlyDiscard = on; }
	bool earlyDiscard() const { return m_earlyDiscard; }

	/// Draws `iterations` samples of `sampleSize` distinct items (with
	/// probabilities proportional to `weights`, or uniformly when empty),
	/// fits a model to each and keeps the `keepBest` best scored ones,
	/// sorted by score, highest first. Refused with a level-4 message
	/// (category "RANSAC") and no results for a sample size or keep count
	/// below 1, a sample larger than the data, or unusable weights.
	bool run(int sampleSize, int keepBest, const std::vector<double>& weights = {})
	{
		m_results.clear();
		if (sampleSize < 1)
		{
			Log::log(Log::Error, "RANSAC", "sampleSize must be greater than zero, got " + std::to_string(sampleSize));
			return false;
		}
		if (keepBest < 1)
		{
			Log::log(Log::Error, "RANSAC", "keepBest must be greater than zero, got " + std::to_string(keepBest));
			return false;
		}
		const size_t n = dataSize();
		if (static_cast<size_t>(sampleSize) > n)
		{
			Log::log(Log::Error, "RANSAC", "Got dataset size " + std::to_string(n) + " < sample size " + std::to_string(sampleSize));
			return false;
		}
		if (!weights.empty() && weights.size() != n)
		{
			Log::log(Log::Error, "RANSAC", "Got " + std::to_string(weights.size()) + " weights for " + std::to_string(n) + " data items");
			return false;
		}
		const std::vector<double> sampleWeights = weights.empty() ? std::vector<double>(n, 1.0) : weights;
		const auto positive = std::count_if(sampleWeights.begin(), sampleWeights.end(), [](double w) { return w > 0.0; });
		try
		{
			if (positive < sampleSize)
				throw std::invalid_argument("fewer than " + std::to_string(sampleSize) + " items have a positive weight");
			m_sampler = std::make_unique<Multinomial>(sampleWeights);
			m_sampler->setSeed(m_seed);
		}
		catch (const std::exception& e)
		{
			m_sampler.reset();
			Log::log(Log::Error, "RANSAC", std::string("Unusable sample weights: ") + e.what());
			return false;
		}

		std::vector<int> order(n);
		std::iota(order.begin(), order.end(), 0);
		const size_t evaluated = static_cast<size_t>(std::min<uint64_t>(n, m_maxEvaluated));
		if (evaluated < n)
		{
			Random::Generator shuffle(m_seed);
			for (size_t k = 1; k < n; ++k)
				std::swap(order[k], order[static_cast<size_t>(shuffle.next() % (k + 1))]);
			order.resize(evaluated);
		}
		const double required = m_minimumScore > 0.0 ? m_minimumScore : static_cast<double>(evaluated);
		const auto lowestOnTop = [](const Result& a, const Result& b) { return a.score > b.score; };
		const size_t keep = static_cast<size_t>(keepBest);

		for (uint64_t iteration = 0; iteration < m_iterations; ++iteration)
		{
			const std::vector<int> sample = m_sampler->multisample(static_cast<size_t>(sampleSize), true);
			Result candidate;
			if (!m_fit(m_data, sample, candidate.model))
				continue;
			// Only a full list has a score to beat: a candidate that fills
			// the list is always scored completely.
			const double worst = m_results.size() < keep ? 0.0 : m_results.front().score;
			candidate.residuals.reserve(evaluated);
			for (size_t k = 0; k < evaluated; ++k)
			{
				const double value = m_residual(m_data, order[k], candidate.model, m_epsilon);
				candidate.score += value;
				candidate.residuals.push_back(value);
				if (m_earlyDiscard && candidate.score + static_cast<double>(evaluated - k - 1) < worst)
					break;
			}
			const double score = candidate.score;
			if (m_results.size() < keep)
			{
				m_results.push_back(std::move(candidate));
				if (m_results.size() == keep)
					std::make_heap(m_results.begin(), m_results.end(), lowestOnTop);
			}
			else if (score > m_results.front().score)
			{
				std::pop_heap(m_results.begin(), m_results.end(), lowestOnTop);
				m_results.back() = std::move(candidate);
				std::push_heap(m_results.begin(), m_results.end(), lowestOnTop);
			}
			if (score >= required)
				break;
		}
		sortByScore();
		return true;
	}

	/// Completes the residual lists of the kept results `first` ... `last`
	/// (both included; a negative `last` counts from the end) over all data
	/// items with the current epsilon. Scores stay as they are.
	void computeResiduals(int first = 0, int last = -1)
	{
		const int count = static_cast<int>(m_results.size());
		if (last < 0)
			last += count;
		const size_t n = dataSize();
		for (int i = std::max(first, 0); i <= std::min(last, count - 1); ++i)
		{
			Result& result = m_results[static_cast<size_t>(i)];
			if (result.residuals.size() == n)
				continue;
			result.residuals = residualsOf(result.model);
		}
	}

	/// The number of items of kept result `index` whose residual value is
	/// above `threshold`; 0 outside the kept results.
	int countInliers(double threshold, int index)
	{
		if (index < 0 || index >= static_cast<int>(m_results.size()))
			return 0;
		computeResiduals(index, index);
		const auto& values = m_results[static_cast<size_t>(index)].residuals;
		return static_cast<int>(std::count_if(values.begin(), values.end(), [&](double v) { return v > threshold; }));
	}

	/// Replaces every kept result by the model `refit` makes of it, scored
	/// again on all items, and sorts them by score, highest first.
	void refine(const RefitFunction& refit)
	{
		std::vector<Result> refined;
		refined.reserve(m_results.size());
		for (const Result& result : m_results)
		{
			Result next;
			next.model = refit(m_data, result);
			next.residuals = residualsOf(next.model);
			next.score = std::accumulate(next.residuals.begin(), next.residuals.end(), 0.0);
			refined.push_back(std::move(next));
		}
		m_results = std::move(refined);
		sortByScore();
	}

	/// `refine` with a refit on the items whose residual value is above
	/// `threshold` (the inliers). Where the fit leaves the model alone, the
	/// unrefined model stays.
	void refineInliers(double threshold)
	{
		computeResiduals();
		refine([this, threshold](const Data& data, const Result& result) {
			std::vector<int> inliers;
			for (size_t i = 0; i < result.residuals.size(); ++i)
				if (result.residuals[i] > threshold)
					inliers.push_back(static_cast<int>(i));
			Model model = result.model;
			m_fit(data, inliers, model);
			return model;
		});
	}

	/// The kept results, best first after `run` and `refine`.
	const std::vector<Result>& results() const { return m_results; }

private:
	size_t dataSize() const { return static_cast<size_t>(m_data.size()); }

	std::vector<double> residualsOf(const Model& model) const
	{
		const size_t n = dataSize();
		std::vector<double> values(n);
		for (size_t i = 0; i < n; ++i)
			values[i] = m_residual(m_data, static_cast<int>(i), model, m_epsilon);
		return values;
	}

	void sortByScore()
	{
		std::stable_sort(m_results.begin(), m_results.end(), [](const Result& a, const Result& b) { return a.score > b.score; });
	}

	std::vector<Result> m_results;
	const Data& m_data;
	FitFunction m_fit;
	ResidualFunction m_residual;
	uint64_t m_maxEvaluated = std::numeric_limits<uint64_t>::max();
	double m_epsilon = 0.1;
	uint64_t m_iterations = 100;
	uint32_t m_seed = 42;
	double m_minimumScore = -1.0;
	bool m_earlyDiscard = true;
	std::unique_ptr<Multinomial> m_sampler;
};

}    // namespace Talvoren

#include "us/dicom/VolumeDimensionEstimate.h"

#include "sdk/core/Log.h"
#include "sdk/lib/CpuFFT.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace Talvoren::US {

namespace {

constexpr const char* volumeDimensionEstimateCategory = "US.DicomPhilips";

/// The divisor of the best score; the smallest one wins a tie.
int bestDivisor(const std::map<int, double>& scores)
{
	int best = 0;
	double bestScore = -1.0;
	bool first = true;
	for (const auto& [divisor, score] : scores)
		if (first || score > bestScore)
		{
			best = divisor;
			bestScore = score;
			first = false;
		}
	return best;
}

}    // namespace

std::vector<double> magnitudeSpectrum(const std::vector<double>& values)
{
	std::vector<double> result(values.size(), 0.0);
	if (values.empty())
		return result;
	std::vector<std::complex<double>> spectrum;
	double scratch = 0.0;
	CpuFFT::toFrequencyDomain(values, spectrum, nullptr, &scratch);
	const double size = static_cast<double>(CpuFFT::nextValidSize(values.size()));
	for (size_t k = 0; k < values.size() && k < spectrum.size(); ++k)
		result[k] = std::hypot(spectrum[k].real(), spectrum[k].imag()) * size;
	return result;
}

std::map<int, int> primeFactors(int n)
{
	std::map<int, int> factors;
	if (n < 2)
		return factors;
	int rest = n;
	// p * p bound: past sqrt(rest) only rest itself can be prime; 64-bit so
	// that p * p never overflows.
	for (long long p = 2; p * p <= rest; ++p)
		while (rest % p == 0)
		{
			++factors[static_cast<int>(p)];
			rest /= static_cast<int>(p);
		}
	if (rest > 1)
		++factors[rest];
	return factors;
}

std::vector<int> divisors(int n)
{
	std::vector<int> result{1};
	for (const auto& [prime, exponent] : primeFactors(n))
	{
		const size_t before = result.size();
		for (size_t i = 0; i < before; ++i)
		{
			long long value = result[i];
			for (int e = 0; e < exponent; ++e)
			{
				value *= prime;
				result.push_back(static_cast<int>(value));
			}
		}
	}
	std::sort(result.begin(), result.end());
	return result;
}

Eigen::Vector3i estimateVolumeDimensions(const uint8_t* data, int n)
{
	const Eigen::Vector3i failed = Eigen::Vector3i::Zero();
	std::map<int, double> scores;
	if (data && n >= 2)
	{
		std::vector<double> values(data, data + n);
		const std::vector<double> spectrum = magnitudeSpectrum(magnitudeSpectrum(values));
		const int lowest = static_cast<int>(std::pow(static_cast<double>(n), 0.3333333333333333));
		for (int d : divisors(n))
			if (d != 1 && d < static_cast<int>(spectrum.size()) && d >= lowest)
				scores[d] = spectrum[static_cast<size_t>(d)];
	}
	if (scores.size() < 2)
	{
		Log::log(Log::Error, volumeDimensionEstimateCategory, "Could not estimate the volume dimensions: the byte count has too few divisors.");
		return failed;
	}
	const int d1 = bestDivisor(scores);
	scores.erase(d1);
	const int d2 = bestDivisor(scores);
	const int a = std::min(d1, d2), b = std::max(d1, d2);
	return Eigen::Vector3i(a, b / a, (n / (b / a)) / a);
}

}    // namespace Talvoren::US

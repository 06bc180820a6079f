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

namespace {

/// S[d] for every divisor d of n in [lowest, n): the magnitude spectrum of
/// the magnitude spectrum of the bytes, as `magnitudeSpectrum` applied twice
/// gives it, value for value. The bytes are real, so each spectrum is the
/// mirror of its first half (bins k and size - k are complex conjugates, of
/// equal length): both transforms keep only that half, and the first
/// spectrum is written over the values it came from. The working memory is
/// about 28 bytes a sample (values 8, half spectrum 8, the transform's
/// tables 12) instead of the some 60 that two full spectra with their copies
/// took, which decides whether a volume of many megabytes can be read.
std::map<int, double> spectrumAtDivisors(const uint8_t* data, int n, int lowest)
{
	std::map<int, double> scores;
	const std::size_t count = static_cast<std::size_t>(n);
	const std::size_t size = CpuFFT::nextValidSize(count);
	if (size == 0)
		return scores;
	const double scale = static_cast<double>(size);
	std::vector<double> values;
	values.reserve(size);    // padded in place, never moved
	values.assign(data, data + count);
	std::vector<std::complex<double>> half;
	const auto magnitude = [&](std::size_t k) {
		const std::complex<double>& value = half[k <= size / 2 ? k : size - k];
		return std::hypot(value.real(), value.imag()) * scale;
	};
	if (!CpuFFT::toHalfSpectrum(values, half))
		return scores;
	for (std::size_t k = 0; k < count; ++k)
		values[k] = magnitude(k);
	// values[count ...] are still the zeros of the padding.
	if (!CpuFFT::toHalfSpectrum(values, half))
		return scores;
	for (int d : divisors(n))
		if (d != 1 && d < n && d >= lowest)
			scores[d] = magnitude(static_cast<std::size_t>(d));
	return scores;
}

}    // namespace

std::uint64_t estimateWorkingBytes(std::uint64_t n)
{
	const std::uint64_t size = CpuFFT::nextValidSize(static_cast<std::size_t>(n));
	// A length of a multiple of 4 is transformed as a complex one of half the
	// length (tables of size / 2 + size / 4 complex values); any other as a
	// complex one of the full length with a buffer of its own.
	return (size % 4 == 0 ? 28 : 48) * size;
}

Eigen::Vector3i estimateVolumeDimensions(const uint8_t* data, int n)
{
	const Eigen::Vector3i failed = Eigen::Vector3i::Zero();
	std::map<int, double> scores;
	if (data && n >= 2)
		scores = spectrumAtDivisors(data, n, static_cast<int>(std::pow(static_cast<double>(n), 0.3333333333333333)));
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

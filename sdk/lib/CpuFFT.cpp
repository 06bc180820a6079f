/*
 * Pads real input with zeros to a length made of the factors 2, 3 and 5 and runs Eigen's forward
 * FFT on it. Both transforms take their length from nextValidSize; toFrequencyDomain works on a
 * windowed copy and gives the full spectrum, while toHalfSpectrum grows the caller's vector and
 * gives only the lower bins.
 */
#include "sdk/lib/CpuFFT.h"

#include <unsupported/Eigen/FFT>

#include <limits>

namespace Talvoren {

std::size_t CpuFFT::nextValidSize(std::size_t length)
{
	if (length <= 1)
		return 1;
	// Candidates are few (their count grows with the cube of log n), so the
	// smallest is found by walking the powers of 2, 3 and 5 directly.
	constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
	// 0 means nothing found yet. For length 7 the walk meets 8, 12, 9, 10, 15 and 25 and keeps 8.
	std::size_t best = 0;
	for (std::size_t p5 = 1;; p5 *= 5)
	{
		for (std::size_t p3 = p5;; p3 *= 3)
		{
			std::size_t value = p3;
			// The halved limit keeps the doubling from wrapping; a value that stops short of
			// length is rejected below.
			while (value < length && value <= limit / 2)
				value *= 2;
			if (value >= length && (best == 0 || value < best))
				best = value;
			if (p3 >= length || p3 > limit / 3)
				break;
		}
		if (p5 >= length || p5 > limit / 5)
			break;
	}
	return best;
}

bool CpuFFT::toFrequencyDomain(const std::vector<double>& input, std::vector<std::complex<double>>& output, const std::vector<double>* window,
                               double* scratch)
{
	output.clear();
	if (input.empty() || (window && window->size() != input.size()))
		return false;
	const std::size_t size = nextValidSize(input.size());
	if (size == 0)
		return false;
	std::vector<double> padded(size, 0.0);
	double windowSum = 0.0;
	for (std::size_t i = 0; i < input.size(); ++i)
	{
		const double w = window ? (*window)[i] : 1.0;
		padded[i] = input[i] * w;
		windowSum += w;
	}
	if (scratch)
		*scratch = windowSum;
	Eigen::FFT<double> fft;
	fft.fwd(output, padded);
	return output.size() == size;
}

bool CpuFFT::toHalfSpectrum(std::vector<double>& values, std::vector<std::complex<double>>& half)
{
	half.clear();
	const std::size_t size = nextValidSize(values.size());
	if (values.empty() || size == 0)
		return false;
	values.resize(size, 0.0);
	Eigen::FFT<double> fft;
	fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
	fft.fwd(half, values);
	// Size 8 gives bins 0 to 4, so 5 values.
	return half.size() == size / 2 + 1;
}

}    // namespace Talvoren

/*
 * Checks the Fourier transforms of real samples: the choice of a padded length, the full spectrum
 * and the half spectrum. Signals with known results pin down the full transform, which then serves
 * as the reference for the half one. Refused input has to return false and leave an empty output.
 */
#include "sdk/lib/CpuFFT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace Talvoren;

TEST(CpuFFT, NextValidSizeIsTheNextProductOfTwoThreeAndFive)
{
	// Valid lengths map to themselves, such as 786432 = 2^18 * 3. Others go up: 121 passes 122 to
	// 124 and stops at 125 = 5^3. Zero gives 1.
	const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {7, 8}, {11, 12}, {13, 15}, {49, 50}, {97, 100}, {121, 125},
	                                            {786432, 786432}, {1000001, 1012500}};
	for (const auto& [length, size] : cases)
		EXPECT_EQ(CpuFFT::nextValidSize(length), size) << length;
}

TEST(CpuFFT, ToFrequencyDomainPadsWithZeros)
{
	// A cosine of 3 periods over 10 samples, padded to 10 (already valid):
	// two peaks of 5 at 3 and 7.
	std::vector<double> input(10);
	// A real cosine splits its energy between bin 3 and its mirror 10 - 3 = 7, each with half the
	// sample count, 5.
	for (size_t i = 0; i < input.size(); ++i)
		input[i] = std::cos(2.0 * std::numbers::pi * 3.0 * double(i) / 10.0);
	std::vector<std::complex<double>> output;
	double scratch = 0.0;
	ASSERT_TRUE(CpuFFT::toFrequencyDomain(input, output, nullptr, &scratch));
	ASSERT_EQ(output.size(), 10u);
	EXPECT_NEAR(std::abs(output[3]), 5.0, 1e-9);
	EXPECT_NEAR(std::abs(output[7]), 5.0, 1e-9);
	EXPECT_NEAR(std::abs(output[0]), 0.0, 1e-9);
	EXPECT_DOUBLE_EQ(scratch, 10.0);

	// 7 samples become 8; a window of another length is refused.
	ASSERT_TRUE(CpuFFT::toFrequencyDomain(std::vector<double>(7, 1.0), output));
	EXPECT_EQ(output.size(), 8u);
	// Bin 0 is the sum of the samples: seven ones and a padded zero give 7.
	EXPECT_NEAR(output[0].real(), 7.0, 1e-12);
	const std::vector<double> window(3, 1.0);
	EXPECT_FALSE(CpuFFT::toFrequencyDomain(std::vector<double>(7, 1.0), output, &window));
	// The output still held 8 values from the call before, so a refusal must clear it.
	EXPECT_TRUE(output.empty());
	EXPECT_FALSE(CpuFFT::toFrequencyDomain({}, output));
}

TEST(CpuFFT, HalfSpectrumIsTheFullSpectrumsFirstHalfValueForValue)
{
	// Lengths padded to a multiple of 4 (the real transform of half the
	// length) and to others (the full complex one), odd and even.
	for (const size_t length : {7u, 10u, 13u, 30u, 243u, 1000u})
	{
		std::vector<double> values(length);
		for (size_t i = 0; i < length; ++i)
			values[i] = double((i * 37 + 11) % 256);
		std::vector<std::complex<double>> full, half;
		ASSERT_TRUE(CpuFFT::toFrequencyDomain(values, full));
		// The padded sizes are 8, 10, 15, 30, 243 and 1000; only 8 and 1000 are multiples of 4.
		const size_t size = CpuFFT::nextValidSize(length);
		ASSERT_TRUE(CpuFFT::toHalfSpectrum(values, half));
		// toHalfSpectrum pads its input in place, so the caller's vector grows and its new tail
		// must be zero.
		EXPECT_EQ(values.size(), size) << length;
		EXPECT_TRUE(std::all_of(values.begin() + std::ptrdiff_t(length), values.end(), [](double v) { return v == 0.0; }));
		ASSERT_EQ(half.size(), size / 2 + 1) << length;
		for (size_t k = 0; k < size; ++k)
		{
			// For real input, bin k is the conjugate of bin size - k. With size 8, half holds bins
			// 0 to 4, and bin 5 is the conjugate of half[3]. The comparison is exact, without a
			// tolerance.
			const std::complex<double> mirrored = k <= size / 2 ? half[k] : std::conj(half[size - k]);
			ASSERT_EQ(full[k], mirrored) << length << " bin " << k;
		}
	}
	std::vector<double> empty;
	std::vector<std::complex<double>> half;
	EXPECT_FALSE(CpuFFT::toHalfSpectrum(empty, half));
	EXPECT_TRUE(half.empty());
}

#include "sdk/core/Log.h"
#include "tests/us/dicom/ScanlineVolumeFixtures.h"
#include "us/dicom/VolumeDimensionEstimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Talvoren;

using Talvoren::Test::phantomLikeVolume;

TEST(VolumeDimensionEstimate, PhantomLikeVolumesAreRecoveredExactly)
{
	for (const Eigen::Vector3i& n : {Eigen::Vector3i(128, 96, 64), Eigen::Vector3i(64, 48, 40)})
	{
		const auto bytes = phantomLikeVolume(n, 7);
		EXPECT_EQ(US::estimateVolumeDimensions(bytes.data(), static_cast<int>(bytes.size())), n) << n.transpose();
	}
}

TEST(VolumeDimensionEstimate, TooFewDivisorsFail)
{
	// A prime count has no divisor between its cube root and itself; below 2
	// only the divisor 1 exists; for 3 and 4 at most one candidate is left.
	for (const int n : {0, 1, 2, 3, 4, 7919})
	{
		Log::CaptureSink log;
		const std::vector<uint8_t> bytes(static_cast<size_t>(std::max(n, 1)), 9);
		EXPECT_EQ(US::estimateVolumeDimensions(bytes.data(), n), Eigen::Vector3i::Zero()) << n;
		EXPECT_EQ(log.entries(Log::Error, "US.DicomPhilips").size(), 1u) << n;
	}
}

TEST(VolumeDimensionEstimate, Divisors)
{
	// Candidates start at the integer part of the cube root: for 30 bytes
	// (cube root 3.1) the divisor 3 is one, and with all scores equal the two
	// smallest candidates, 3 and 5, win (3 lines, 5 / 3 = 1 per plane).
	const std::vector<uint8_t> thirty(30, 0);
	EXPECT_EQ(US::estimateVolumeDimensions(thirty.data(), 30), Eigen::Vector3i(3, 1, 10));
	EXPECT_EQ(US::divisors(12), (std::vector<int>{1, 2, 3, 4, 6, 12}));
	EXPECT_EQ(US::divisors(1), (std::vector<int>{1}));
	EXPECT_EQ(US::divisors(97), (std::vector<int>{1, 97}));
	EXPECT_EQ(US::divisors(1000000).size(), 49u);
	EXPECT_EQ(US::primeFactors(360), (std::map<int, int>{{2, 3}, {3, 2}, {5, 1}}));
	EXPECT_TRUE(US::primeFactors(1).empty());
	EXPECT_EQ(US::primeFactors(2147483647), (std::map<int, int>{{2147483647, 1}}));
}

TEST(VolumeDimensionEstimate, TieGoesToTheSmallerDivisorAndNIsNoCandidate)
{
	// All zeros: every candidate scores exactly 0, so the two smallest
	// divisors from the bound on win; n itself (index n lies outside the
	// spectrum) is never one.
	const int n = 1000;    // bound 9 (1000^(1/3) lands below 10): candidates 10, 20, 25, ...
	const std::vector<uint8_t> bytes(n, 0);
	const Eigen::Vector3i dims = US::estimateVolumeDimensions(bytes.data(), n);
	EXPECT_EQ(dims, Eigen::Vector3i(10, 2, 50));
	// 6 = 2·3 with bound 1: candidates 2 and 3 only (6 is not one); 3 is no
	// multiple of 2, so the product differs from n and a reader rejects it.
	const std::vector<uint8_t> six(6, 0);
	EXPECT_EQ(US::estimateVolumeDimensions(six.data(), 6), Eigen::Vector3i(2, 1, 3));
}

TEST(VolumeDimensionEstimate, MagnitudeSpectrumKeepsTheInputLength)
{
	// 7 values run through an FFT of 8; the output has 7, each scaled by 8.
	const std::vector<double> values{1, 0, 0, 0, 0, 0, 0};
	const auto spectrum = US::magnitudeSpectrum(values);
	ASSERT_EQ(spectrum.size(), 7u);
	for (double v : spectrum)
	{
		EXPECT_DOUBLE_EQ(v, 8.0);
	}
}

TEST(VolumeDimensionEstimate, RanksTheDivisorsOfTheTwiceTakenMagnitudeSpectrum)
{
	// The estimate works on half spectra to save memory; its ranking is that
	// of magnitudeSpectrum applied twice, value for value, whatever the data
	// (noise here, where scores lie close) and the padded length (a multiple
	// of 4 or not).
	for (const int n : {360, 1000, 1215, 4096, 6000})
	{
		std::vector<uint8_t> bytes(static_cast<size_t>(n));
		unsigned state = 12345u + static_cast<unsigned>(n);
		for (auto& b : bytes)
		{
			state = state * 1103515245u + 12345u;
			b = static_cast<uint8_t>(state >> 16);
		}
		const std::vector<double> spectrum = US::magnitudeSpectrum(US::magnitudeSpectrum(std::vector<double>(bytes.begin(), bytes.end())));
		const int lowest = static_cast<int>(std::pow(static_cast<double>(n), 0.3333333333333333));
		int d1 = 0, d2 = 0;
		for (int pass = 0; pass < 2; ++pass)
		{
			int best = 0;
			for (int d : US::divisors(n))
				if (d != 1 && d < n && d >= lowest && d != d1 && (best == 0 || spectrum[size_t(d)] > spectrum[size_t(best)]))
					best = d;
			(pass == 0 ? d1 : d2) = best;
		}
		const int a = std::min(d1, d2), b = std::max(d1, d2);
		EXPECT_EQ(US::estimateVolumeDimensions(bytes.data(), n), Eigen::Vector3i(a, b / a, (n / (b / a)) / a)) << n;
	}
}

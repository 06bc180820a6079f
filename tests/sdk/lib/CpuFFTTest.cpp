#include "sdk/lib/CpuFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Talvoren;

TEST(CpuFFT, NextValidSizeIsTheNextProductOfTwoThreeAndFive)
{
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
	EXPECT_NEAR(output[0].real(), 7.0, 1e-12);
	const std::vector<double> window(3, 1.0);
	EXPECT_FALSE(CpuFFT::toFrequencyDomain(std::vector<double>(7, 1.0), output, &window));
	EXPECT_TRUE(output.empty());
	EXPECT_FALSE(CpuFFT::toFrequencyDomain({}, output));
}

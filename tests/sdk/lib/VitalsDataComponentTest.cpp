/*
 * Sends a VitalsDataComponent through a Properties block into a second component, which must
 * compare equal, then damages one series in that block and reads it again.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/VitalsDataComponent.h"

#include <gtest/gtest.h>

using namespace Talvoren;

TEST(VitalsDataComponent, SeriesPerKindRoundTrip)
{
	VitalsDataComponent vitals;
	vitals.addTimeSeries(VitalsDataComponent::ECG);
	vitals.addTimeSeries(VitalsDataComponent::HeartRate);
	vitals.add(3153600000000000LL, -12.5, VitalsDataComponent::ECG);
	// The two ECG times differ only from their eleventh digit on, so a stored form with fewer
	// digits would merge them.
	vitals.add(3153600000100000LL, 7, VitalsDataComponent::ECG);
	vitals.add(3153600000000000LL, 72, VitalsDataComponent::HeartRate);
	// A kind without a series gets one.
	vitals.add(5, 98, VitalsDataComponent::OxygenSaturation);
	ASSERT_EQ(vitals.timeSeries().size(), 3u);
	EXPECT_EQ(vitals.series(VitalsDataComponent::ECG)->values, (std::vector<double>{-12.5, 7}));
	EXPECT_EQ(vitals.series(VitalsDataComponent::Respiration), nullptr);

	Properties block;
	vitals.configuration(&block);
	VitalsDataComponent read;
	read.configure(&block);
	EXPECT_EQ(read, vitals);
	EXPECT_EQ(read.series(VitalsDataComponent::ECG)->times.back(), 3153600000100000LL);

	// A series whose lists differ in length is skipped.
	block.subPropertiesList("Series").front()->setParam("values", std::vector<double>{1.0});
	// Only the ECG series has two times, so a single value makes it uneven. The component already
	// held three series, and reading replaces them.
	read.configure(&block);
	EXPECT_EQ(read.timeSeries().size(), 2u);
}

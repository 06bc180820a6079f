/*
 * Pins the built-in constants of each medium, together with the equality and move behaviour of the
 * types that hold them. The comparisons are exact, because a changed order of arithmetic would
 * shift the last bit of an impedance and with it the simulated echoes. Numbers outside the known
 * media must fall back to the undefined entry.
 */
#include "us/simulation/AcousticTissueParameters.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Talvoren::US;

namespace {

struct Row
{
	int medium;
	const char* name;
	float speed;
	float impedance;
	float attenuation;
	// Compared with SimulationParameters built from the same medium, which is a separate lookup
	// from the acoustic constants.
	SimulationParameters speckle;
};

// Impedances are the single-precision results of (density * speed) * 100.
const Row table[] = {
	{1, "Background", 1540.0f, 150000.0f, 0.2f, {0, 0, 0}},
	{2, "Lung", 1300.0f, 143000.0f, 0.64f, {0.5f, 0.5f, 0}},
	{3, "Fat", 1470.0f, 132300.0f, 0.48f, {0.5f, 0.5f, 0}},
	{4, "Water", 1492.0f, 148155.59375f, 0.02f, {0, 0, 0}},
	{5, "CSF", 1515.0f, 152000.0f, 0.002f, {0.05f, 0.01f, 0}},
	{6, "Kidney", 1540.0f, 106000.0f, 0.2f, {0.49f, 0.2f, 0}},
	{7, "Blood", 1492.0f, 158151.984375f, 0.02f, {0, 0, 0}},
	{8, "Muscle", 1568.0f, 166208.0f, 1.09f, {0.53f, 0.51f, 0}},
	{9, "Grey Matter", 1590.0f, 165360.0f, 0.54f, {0.3f, 0.2f, 0}},
	{10, "White Matter", 1530.0f, 159120.0f, 0.54f, {0.5f, 0.35f, 0}},
	{11, "Liver", 1540.0f, 163239.984375f, 0.2f, {0.49f, 0.4f, 0}},
	{12, "Soft Tissue", 1540.0f, 163000.0f, 0.54f, {0.53f, 0.5f, 0}},
	{13, "Bone", 3600.0f, 612000.0f, 7.8f, {0.78f, 0.56f, 0.1f}},
	{14, "Skull", 3600.0f, 612000.0f, 7.8f, {0.78f, 0.56f, 0.1f}},
	{15, "Vessel", 1540.0f, 163239.984375f, 0.5f, {0.9f, 0.65f, 0.24f}},
	{16, "Brain Tumor", 1540.0f, 164065.359375f, 0.7f, {0.8f, 0.5f, 0}},
	{17, "Air", 345.0f, 41.4000015f, 1.64f, {0, 0, 0}},
	{0, "Undefined Medium", 0, 0, 0, {0, 0, 0}},
	{18, "Undefined Medium", 0, 0, 0, {0, 0, 0}},
	{-1, "Undefined Medium", 0, 0, 0, {0, 0, 0}},
};

}    // namespace

TEST(AcousticTissueParameters, TableEntriesAreExactInSinglePrecision)
{
	for (const Row& row : table)
	{
		SCOPED_TRACE(row.name);
		const AcousticTissueParameters entry(static_cast<Medium>(row.medium));
		// The number is kept even when the constants fall back: 18 and -1 stay 18 and -1 under the
		// name of the undefined medium.
		EXPECT_EQ(entry.medium, row.medium);
		EXPECT_EQ(entry.name, row.name);
		EXPECT_EQ(entry.speedOfSound, row.speed);
		EXPECT_EQ(entry.impedance, row.impedance);    // exact, not near
		EXPECT_EQ(entry.attenuation, row.attenuation);
		EXPECT_EQ(SimulationParameters(static_cast<Medium>(row.medium)), row.speckle);
	}
	// Floats of this size are 1/64 apart, and the table's 163239.984375 is the one just below
	// 163240. A rounded constant would fail here.
	EXPECT_NE(AcousticTissueParameters(Liver).impedance, 163240.0f);
}

// Overwriting two fields makes the entries equal, so the remaining ones must already agree.
TEST(AcousticTissueParameters, SkullIsBoneButForMediumAndName)
{
	AcousticTissueParameters skull(Skull);
	EXPECT_NE(skull, AcousticTissueParameters(Bone));
	skull.medium = Bone;
	skull.name = "Bone";
	EXPECT_EQ(skull, AcousticTissueParameters(Bone));
	EXPECT_EQ(SimulationParameters(Skull), SimulationParameters(Bone));
}

TEST(AcousticTissueParameters, EqualityAndDefaults)
{
	// The two differ at least in the name: the default's is empty, while medium 0 is called
	// "Undefined Medium".
	EXPECT_NE(AcousticTissueParameters(), AcousticTissueParameters(static_cast<Medium>(0)));
	EXPECT_TRUE(AcousticTissueParameters().name.empty());
	EXPECT_NE(AcousticTissueParameters(Liver, "liver", 1, 2, 3), AcousticTissueParameters(Liver, "Liver", 1, 2, 3));
	// Numbers compare as floats and not by their bytes: 0 equals -0, and NaN differs even from
	// itself.
	EXPECT_EQ(AcousticTissueParameters(Liver, "x", 0.0f, 2, 3), AcousticTissueParameters(Liver, "x", -0.0f, 2, 3));
	const float nan = std::numeric_limits<float>::quiet_NaN();
	EXPECT_NE(AcousticTissueParameters(Liver, "x", nan, 2, 3), AcousticTissueParameters(Liver, "x", nan, 2, 3));

	AcousticTissueParameters source(Liver);
	AcousticTissueParameters moved(std::move(source));
	EXPECT_EQ(moved, AcousticTissueParameters(Liver));
	// Moving takes the name away from the source, while plain numbers are copied and stay readable
	// there.
	EXPECT_TRUE(source.name.empty());    // NOLINT(bugprone-use-after-move)
	EXPECT_EQ(source.impedance, moved.impedance);
	EXPECT_EQ(SimulationParameters(), SimulationParameters(1.0f * 0, 0, 0));
}

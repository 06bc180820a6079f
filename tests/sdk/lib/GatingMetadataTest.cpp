/*
 * Tests cardiac-style phase values stored per frame: finding the volume nearest to a frame's
 * phase, and carrying phases and offset through configuration, clone and assignment. Phases are
 * cyclic, so both lookup and reading wrap at 1.
 */
#include "sdk/lib/GatingMetadata.h"

#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Talvoren {
namespace {

TEST(GatingMetadata, NearestVolumeOfTheCycle)
{
	// The last three entries are the odd ones: above 1, below 0, and not a number.
	const GatingMetadata gating({0.0, 0.3, 0.5, 0.74, 0.97, 1.25, -0.25, NAN});
	EXPECT_TRUE(gating.hasPhase(8));
	EXPECT_FALSE(gating.hasPhase(7));
	EXPECT_FALSE(GatingMetadata().hasPhase(0));
	struct Case
	{
		int frame;
		int volumes;
		// Phase 0.97 of four volumes gives 3.88, rounds to 4 and wraps to 0; -0.25 wraps to 0.75,
		// volume 3. A NaN phase falls back to 0, while -1 reports a bad frame index or no volumes.
		int expected;
	};
	// Four volumes sample the cycle at 0, 0.25, 0.5 and 0.75; it wraps.
	for (const Case c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{2, 4, 2}, Case{3, 4, 3}, Case{4, 4, 0}, Case{5, 4, 1}, Case{6, 4, 3},
	                     Case{7, 4, 0}, Case{2, 1, 0}, Case{2, 0, -1}, Case{8, 4, -1}, Case{-1, 4, -1}})
		EXPECT_EQ(gating.referenceIndex(c.frame, c.volumes), c.expected) << c.frame << " of " << c.volumes;
	EXPECT_DOUBLE_EQ(gating.phase(5), 0.25);
}

TEST(GatingMetadata, PhasesSurviveConfigurationAndCopies)
{
	GatingMetadata gating({0.1, 0.6});
	gating.setOffset(0.125);    // a registration's shift; phases read unshifted
	EXPECT_EQ(gating.phase(0), 0.1);
	Properties p;
	gating.configuration(&p);
	GatingMetadata read;
	read.configure(&p);
	EXPECT_EQ(read, gating);
	EXPECT_EQ(read.offset(), 0.125);
	auto copy = gating.clone();
	EXPECT_TRUE(copy->equals(gating));
	GatingMetadata assigned;
	assigned = gating;
	EXPECT_EQ(assigned.offset(), 0.125);
	// Changes the offset alone, which shows that equality compares it along with the phases.
	assigned.setOffset(0.0);
	EXPECT_FALSE(assigned == gating);
	EXPECT_EQ(copy->id(), "GatingMetadata");
}

}    // namespace
}    // namespace Talvoren

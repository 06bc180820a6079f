/*
 * Checks that a PointsOnImage reports a change as an inclusive first-last index range, and that
 * names and selection flags stay with their points when others are removed. One test turns the
 * signals into strings, in firing order, and compares the whole list; the other reads names, flags
 * and coordinates back after a removal. Both build the points from nullptr.
 */
#include "sdk/lib/PointsOnImage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Talvoren {
namespace {

// What listeners (point manipulators) rely on: every change comes with the
// range it concerns, and names and selection stay with their points.
TEST(PointsOnImageSignals, RangesNamesAndSelectionFollowThePoints)
{
	PointsOnImage points(nullptr);
	std::vector<std::string> events;
	auto log = [&](const char* what) { return [&events, what](int first, int last) { events.push_back(std::string(what) + " " + std::to_string(first) + "-" + std::to_string(last)); }; };
	points.pointsAdded.connect(log("added"));
	points.pointsModified.connect(log("modified"));
	points.pointsRemoved.connect(log("removed"));
	points.pointsRenamed.connect(log("renamed"));

	for (int i = 0; i < 4; ++i)
		points.addImagePoint(Eigen::Vector3d(i, 0, 0), 0);
	points.addWorldPoint(Eigen::Vector3d(9, 9, 9), false);    // silent
	points.setName(1, "b");
	points.setName(3, "d");
	points.setSelected(3, true);
	points.setWorldPoint(2, Eigen::Vector3d(5, 5, 5));
	points.setImagePoint(0, Eigen::Vector3d(1, 1, 1), 0);
	points.remove(1, 2);
	points.setName(7, "out of range");
	points.clear();

	// The silent world point still counts: five points less the two removed leave three, so
	// clear() reports 0-2. Neither that add nor the rename of index 7 has an entry.
	const std::vector<std::string> expected = {"added 0-0", "added 1-1", "added 2-2", "added 3-3", "renamed 1-1", "renamed 3-3",
	                                           "modified 2-2", "modified 0-0", "removed 1-2", "removed 0-2"};
	EXPECT_EQ(events, expected);
}

TEST(PointsOnImageSignals, RemovingKeepsNamesAndSelectionAligned)
{
	PointsOnImage points(nullptr);
	for (int i = 0; i < 4; ++i)
	{
		points.addImagePoint(Eigen::Vector3d(i, 0, 0), 0);
		points.setName(i, std::string(1, static_cast<char>('a' + i)));
	}
	points.setSelected(3, true);
	points.remove(1, 2);
	ASSERT_EQ(points.size(), 2);
	EXPECT_EQ(points.name(0), "a");
	// Old index 3 is now index 1 and brings its name, selection and coordinates.
	EXPECT_EQ(points.name(1), "d");
	EXPECT_FALSE(points.isSelected(0));
	EXPECT_TRUE(points.isSelected(1));
	EXPECT_EQ(points.name(5), "");
	EXPECT_FALSE(points.isSelected(-1));
	EXPECT_TRUE(points.point(1).isApprox(Eigen::Vector3d(3, 0, 0)));
}

}    // namespace
}    // namespace Talvoren

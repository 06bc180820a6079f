/*
 * Checks the fit of one point set onto another, the distances between paired points, the names and
 * selection of pairs, and the fit of a line. Pairs go by index: point i of the first set belongs
 * to point i of the second, and a surplus point has no pair. PointCorrespondences works on the two
 * shared sets it is given, so a later change to either shows in its answers and raises its signal.
 * The point sets are built without an image set, so image positions serve directly as world
 * positions.
 */
#include "sdk/core/MathUtils.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GeometryFitting.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <vector>

namespace Talvoren {
namespace {

Eigen::Vector3d pointCorrespondencesApply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
{
	return Math::transformPointAffine(m, p);
}

/// Two point sets, the second the first moved by `map`, every pair selected.
struct PointCorrespondencesMappedPairs
{
	std::shared_ptr<PointsOnImage> from = std::make_shared<PointsOnImage>(nullptr);
	std::shared_ptr<PointsOnImage> to = std::make_shared<PointsOnImage>(nullptr);

	PointCorrespondencesMappedPairs(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix4d& map)
	{
		for (const Eigen::Vector3d& p : points)
		{
			// Both sets grow together, so the index returned for the first is valid in the second
			// as well.
			const int i = from->addImagePoint(p, 0);
			to->addImagePoint(pointCorrespondencesApply(map, p), 0);
			// Both ends are selected, because a pair with one selected end does not count as
			// selected.
			from->setSelected(i, true);
			to->setSelected(i, true);
		}
	}
};

// The first three points do not lie on one line, which the rigid fit needs to have a single answer
// from three pairs on.
const std::vector<Eigen::Vector3d> kPointCorrespondencesPoints = {{10, -4, 3}, {-7, 12, 25}, {30, 8, -6}, {2, 40, 11}, {-15, -20, 9}};

TEST(PointCorrespondences, RigidFitsFromOnePairToMany)
{
	const Eigen::Matrix4d map = Pose::eulerToMat(Eigen::Vector3d(20, -5, 12), Eigen::Vector3d(15, -30, 40));
	// One pair can only tell a translation, two pairs a direction: what the
	// fit finds must carry the given points onto their partners all the same.
	for (int count : {1, 2, 3, 5})
	{
		SCOPED_TRACE(count);
		PointCorrespondencesMappedPairs pairs(std::vector<Eigen::Vector3d>(kPointCorrespondencesPoints.begin(), kPointCorrespondencesPoints.begin() + count), map);
		PointCorrespondences pc(pairs.from, pairs.to);
		double error = -1.0;
		const Eigen::Matrix4d fit = pc.fitRigid(&error);
		EXPECT_LT(error, 1e-9);
		// The fit is judged by where it carries the points, not by its matrix, since many matrices
		// suit one or two pairs.
		for (int i = 0; i < count; ++i)
			EXPECT_LT((pointCorrespondencesApply(fit, kPointCorrespondencesPoints[size_t(i)]) - pointCorrespondencesApply(map, kPointCorrespondencesPoints[size_t(i)])).norm(), 1e-9);
		const Eigen::Matrix3d turn = fit.block<3, 3>(0, 0);
		// A determinant of 1 rules out a mirrored fit, which would have -1 and could match points
		// in one plane just as well.
		EXPECT_NEAR(turn.determinant(), 1.0, 1e-12);
		if (count == 1)
			EXPECT_TRUE(turn.isIdentity(0.0)) << "one pair turned the data";
		// Three pairs off one line leave no freedom, so the fit has to be `map` itself.
		if (count >= 3)
			EXPECT_TRUE(fit.isApprox(map, 1e-9));
	}

	// Two pairs: the smallest turn, not just any turn that fits.
	PointCorrespondencesMappedPairs two({{0, 0, 0}, {10, 0, 0}}, Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 90)));
	PointCorrespondences pc(two.from, two.to);
	const Eigen::Matrix4d fit = pc.fitRigid(nullptr);
	// The pairs turn the x axis about z, so (0, 0, 1) lies on the axis of the smallest turn and
	// stays put. An extra turn about the line through the pairs would fit them equally but move
	// this point.
	EXPECT_TRUE(pointCorrespondencesApply(fit, Eigen::Vector3d(0, 0, 1)).isApprox(Eigen::Vector3d(0, 0, 1), 1e-12)) << "turned about the pairs' own direction";
}

TEST(PointCorrespondences, TheFitUsesTheSelectedOrGivenPairsAndReportsWhatIsLeft)
{
	const Eigen::Matrix4d map = Pose::eulerToMat(Eigen::Vector3d(3, 4, 5), Eigen::Vector3d(0, 10, 0));
	PointCorrespondencesMappedPairs pairs(kPointCorrespondencesPoints, map);
	// A wrong partner for pair 4, which is not selected.
	pairs.to->setImagePoint(4, Eigen::Vector3d(100, 100, 100), 0);
	// Clearing one end is enough to take the pair out; its partner stays selected.
	pairs.from->setSelected(4, false);
	PointCorrespondences pc(pairs.from, pairs.to);
	EXPECT_EQ(pc.selectedSize(), 4);
	EXPECT_FALSE(pc.isSelected(4));
	double error = -1.0;
	EXPECT_TRUE(pc.fitRigid(&error).isApprox(map, 1e-9));
	EXPECT_LT(error, 1e-9);

	// A given list replaces the selection, so the wrong pair 4 takes part and spoils the fit.
	// There is no pair 99, and the fit has to cope with that index.
	const std::vector<int> withWrong = {0, 1, 2, 4, 99};
	pc.fitRigid(&error, &withWrong);
	EXPECT_GT(error, 1.0);
	// An empty list differs from no list: a null pointer falls back to the selected pairs, while
	// an empty list fits nothing. The error, above 1 from the last call, has to be written back to
	// 0.
	const std::vector<int> none;
	EXPECT_TRUE(pc.fitRigid(&error, &none).isIdentity(0.0));
	EXPECT_EQ(error, 0.0);
}

TEST(PointCorrespondences, PairwiseDistanceReductions)
{
	auto a = std::make_shared<PointsOnImage>(nullptr);
	auto b = std::make_shared<PointsOnImage>(nullptr);
	// Distances 3, 4 and 12; a fourth point without a partner is no pair.
	for (const auto& [p, q] : {std::pair<Eigen::Vector3d, Eigen::Vector3d>{{0, 0, 0}, {3, 0, 0}}, {{1, 1, 1}, {1, 5, 1}}, {{0, 0, 0}, {0, 0, -12}}})
	{
		a->addImagePoint(p, 0);
		b->addImagePoint(q, 0);
	}
	// Placed 500 away, so that counting it would upset each result below.
	a->addImagePoint(Eigen::Vector3d(500, 0, 0), 0);
	PointCorrespondences pc(a, b);
	EXPECT_EQ(pc.size(), 3);

	const std::vector<double> weights = {2.0, 1.0};    // the third weighs 1
	const std::vector<double> zero = {0.0, 0.0, 0.0};
	struct Case
	{
		int reduction;
		const std::vector<double>* weights;
		double expected;
	};
	// The weighted mean divides by the sum of the weights: (2 * 3 + 4 + 12) / (2 + 1 + 1) = 5.5.
	// For the root mean square a weight multiplies the squared distance: (2 * 9 + 16 + 144) / 4 =
	// 44.5, whose root is about 6.67. Weights that add up to zero give 0 instead of a division by
	// zero.
	const Case cases[] = {
	    {PointCorrespondences::Mean, nullptr, 19.0 / 3.0},
	    {PointCorrespondences::Mean, &weights, (6.0 + 4.0 + 12.0) / 4.0},
	    {PointCorrespondences::Maximum, &weights, 12.0},
	    {PointCorrespondences::RootMeanSquare, nullptr, std::sqrt((9.0 + 16.0 + 144.0) / 3.0)},
	    {PointCorrespondences::RootMeanSquare, &weights, std::sqrt((18.0 + 16.0 + 144.0) / 4.0)},
	    {PointCorrespondences::RootMeanSquare, &zero, 0.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << "reduction " << c.reduction << (c.weights ? " weighted" : ""));
		EXPECT_NEAR(pc.computePairwiseDistances(c.reduction, c.weights), c.expected, 1e-12);
	}
	// Emptying one set leaves no pairs, and the distance of no pairs is 0.
	a->clear();
	EXPECT_EQ(pc.computePairwiseDistances(PointCorrespondences::RootMeanSquare), 0.0);
}

TEST(PointCorrespondences, NamesSelectionAndTheChangeSignal)
{
	auto a = std::make_shared<PointsOnImage>(nullptr);
	auto b = std::make_shared<PointsOnImage>(nullptr);
	PointCorrespondences pc(a, b);
	int changes = 0;
	pc.correspondencesChanged.connect([&] { ++changes; });

	a->addImagePoint(Eigen::Vector3d(1, 2, 3), 0);
	b->addImagePoint(Eigen::Vector3d(4, 5, 6), 0);
	b->setImagePoint(0, Eigen::Vector3d(7, 8, 9), 0);
	// Two adds and one move make three signals; the first add counts although no pair exists yet.
	EXPECT_EQ(changes, 3);
	EXPECT_EQ(pc.second(0), Eigen::Vector3d(7, 8, 9));

	// Naming a pair names both its points. With the name cleared on `a` below, the count goes from
	// 3 to 6.
	pc.setName(0, "Tip");
	EXPECT_EQ(a->name(0), "Tip");
	EXPECT_EQ(b->name(0), "Tip");
	a->setName(0, "");
	EXPECT_EQ(pc.name(0), "Tip") << "the second point's name stands in";
	EXPECT_EQ(changes, 6);

	a->setSelected(0, true);
	EXPECT_FALSE(pc.isSelected(0)) << "a pair is selected only with both its points";
	pc.setSelected(0, true);
	EXPECT_TRUE(pc.isSelected(0));
	// The two selection calls together raise the count by one, from 6 to 7.
	EXPECT_EQ(changes, 7);
	pc.setSelected(5, true);    // no such pair
	EXPECT_EQ(changes, 7);
	EXPECT_EQ(a->selectedPoints(), std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 2, 3)});

	EXPECT_THROW(PointCorrespondences(a, nullptr), std::invalid_argument);
}

TEST(PointsOnImage, TheSelectionIsStoredOnlyWhenThereIsOneAndReadBackWhole)
{
	PointsOnImage points(nullptr);
	for (int i = 0; i < 3; ++i)
		points.addImagePoint(Eigen::Vector3d(i, 2 * i, 0), i);
	Properties plain;
	points.configuration(&plain);
	EXPECT_FALSE(plain.hasParam("selected")) << "files of sets without a selection change";

	points.setSelected(2, true);
	EXPECT_EQ(points.selectedSize(), 1);
	Properties stored;
	points.configuration(&stored);
	// Starts empty, so points, frames and selection all have to come from the stored properties.
	PointsOnImage read(nullptr);
	read.configure(&stored);
	EXPECT_TRUE(read.equals(points));
	EXPECT_EQ(read.selectedSize(), 1);
	EXPECT_TRUE(read.isSelected(2));

	// A selection list of another length belongs to other points: nothing is read.
	stored.setParam("selected", std::vector<int>{1, 0});
	// The list has 2 entries for 3 stored points. The set must keep the point it already had, so
	// the length has to be found wrong before anything is overwritten.
	PointsOnImage refused(nullptr);
	refused.addImagePoint(Eigen::Vector3d(9, 9, 9), 0);
	refused.configure(&stored);
	EXPECT_EQ(refused.size(), 1);
	EXPECT_EQ(refused.imagePoint(0).first, Eigen::Vector3d(9, 9, 9));
}

TEST(GeometryFitLine, LeastSquaresLinesAndTheirError)
{
	const Eigen::Vector3d origin(4, -2, 7);
	const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -2).normalized();
	// A unit vector at right angles to the axis, so adding it moves a point exactly 1 off the
	// line.
	const Eigen::Vector3d across = axis.unitOrthogonal();
	struct Case
	{
		const char* what;
		std::vector<Eigen::Vector3d> points;
		bool fits;
		double error;
	};
	// At 0, 10, 20 and 30 along the axis the offsets are 1, -1, -1 and 1. They add up to 0, and so
	// do their products with the centred positions: -15 + 5 - 5 + 15. The best line therefore
	// neither shifts nor tilts.
	const Case cases[] = {
	    {"on the line", {origin, origin + 5 * axis, origin - 3 * axis, origin + 11 * axis}, true, 0.0},
	    // Off by 1 across, balanced so the best line is the axis: every point 1 from it.
	    {"off on both sides", {origin + across, origin + 10 * axis - across, origin + 20 * axis - across, origin + 30 * axis + across}, true, 1.0},
	    {"coincident", {origin, origin, origin}, true, 0.0},
	    {"one point", {origin}, false, 0.0},
	    {"none", {}, false, 0.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Eigen::Vector3d point, direction;
		// No case expects -1, so a fit that leaves the error unwritten is noticed, also when it
		// returns false.
		double error = -1.0;
		EXPECT_EQ(Geometry::fitLine(c.points, point, direction, &error), c.fits);
		EXPECT_NEAR(error, c.error, 1e-9);
		// Coincident points do fit, but any direction suits them, so theirs is not checked.
		if (!c.fits || c.points.size() < 2 || std::string(c.what) == "coincident")
			continue;
		// A line has no preferred sense, so the direction may come out with either sign.
		EXPECT_NEAR(std::abs(direction.dot(axis)), 1.0, 1e-12);
		// The cross product with a unit vector has the length of the distance from the axis, so
		// any point on the line will do.
		EXPECT_NEAR((point - origin).cross(axis).norm(), 0.0, 1e-9) << "the line misses the points";
	}
}

}    // namespace
}    // namespace Talvoren

// The registration of one image set onto another by their point
// annotations, as the platform's factory offers it.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PlatformAlgorithmFactory.h"
#include "sdk/lib/PointCorrAlgorithm.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Talvoren {
namespace {

// Gives a set with one 4 x 4 x 4 float volume placed by `pose`. No pixel values are set, since the
// tests judge points and poses alone.
std::unique_ptr<SharedImageSet> pointCorrVolume(const Eigen::Matrix4d& pose)
{
	ImageDescriptor d(5126, 4, 4, 4, 1);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<float>>(d)));
	set->setMatrix(pose, 0);
	return set;
}

Eigen::Vector3d pointCorrApply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return (m * p.homogeneous()).head<3>(); }

/// Restores the process's annotation reader when the test ends.
struct PointCorrReaderScope
{
	// setAnnotationReader hands back the reader it replaces, which is kept here for the
	// destructor.
	explicit PointCorrReaderScope(PointCorrAlgorithm::AnnotationReader reader) : previous(PointCorrAlgorithm::setAnnotationReader(std::move(reader))) {}
	// The reader is shared by the whole process: without this, a later test could call a lambda
	// whose captured locals are gone.
	~PointCorrReaderScope() { PointCorrAlgorithm::setAnnotationReader(previous); }
	PointCorrAlgorithm::AnnotationReader previous;
};

}    // namespace

// The moving set and its points both start at truth.inverse(), so the move to be found is `truth`,
// and truth * truth.inverse() = identity is where the set should end.
TEST(PointCorrAlgorithm, TheFirstImageSetMovesOntoTheSecondByItsPairsInOrder)
{
	const Eigen::Matrix4d truth = Pose::eulerToMat(Eigen::Vector3d(12.0, -5.0, 3.0), Eigen::Vector3d(4.0, -9.0, 20.0));
	// The first three places do not lie on one line, so three pairs fix the turn as well as the
	// translation.
	const std::vector<Eigen::Vector3d> places = {{0, 0, 0}, {30, 2, -4}, {-6, 25, 8}, {10, -12, 30}, {40, 40, 40}};
	struct Case
	{
		const char* name;
		int movingPoints, fixedPoints;
		int status;
		bool exact;    // every pair lands on its partner
	};
	const Case cases[] = {
	    {"three pairs: the whole rigid move", 3, 3, Algorithm::Success, true},
	    {"one pair: the translation between them", 1, 1, Algorithm::Success, false},
	    {"four placed against three: the first three pair up", 4, 3, Algorithm::Success, true},
	    {"no point on the second: nothing moves", 3, 0, Algorithm::IncompleteInput, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The moving set lies off by `truth`; its annotations were placed
		// where the fixed set's are, as seen on it.
		auto fixed = pointCorrVolume(Eigen::Matrix4d::Identity());
		auto moving = pointCorrVolume(truth.inverse());
		PointCorrAlgorithm algorithm(*moving, *fixed);
		for (int i = 0; i < c.fixedPoints; ++i)
			algorithm.fixedPoints().addWorldPoint(places[size_t(i)]);
		for (int i = 0; i < c.movingPoints; ++i)
			algorithm.movingPoints().addWorldPoint(pointCorrApply(truth.inverse(), places[size_t(i)]));
		// Copied before compute() can change the pose, to show that a refused case moves nothing.
		const Eigen::Matrix4d start = moving->matrix(0);
		// The sink has to exist before compute() runs to catch its warnings.
		Log::CaptureSink log(Log::Warning);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), c.status);
		// Compared exactly: the fixed set may not change even by rounding.
		EXPECT_EQ(fixed->matrix(0), Eigen::Matrix4d::Identity());
		// With 3 points against 0 there is no pair. The `continue` skips the checks below, which
		// hold for a finished fit.
		if (c.status != Algorithm::Success)
		{
			EXPECT_EQ(moving->matrix(0), start);
			EXPECT_TRUE(log.contains(Log::Warning, "No pair of points"));
			continue;
		}
		// The warning about surplus points has to appear for 4 against 3 and stay away when the
		// counts are equal.
		EXPECT_EQ(log.contains(Log::Warning, "only the first"), c.movingPoints != c.fixedPoints);
		const int pairs = std::min(c.movingPoints, c.fixedPoints);
		// Points are read back in world coordinates, so they reach their places only by following
		// the set's new pose.
		for (int i = 0; i < pairs; ++i)
			EXPECT_LT((algorithm.movingPoints().point(i) - places[size_t(i)]).norm(), 1e-9) << "pair " << i;
		// One pair lands on its partner too, but a translation cannot undo the turn in
		// truth.inverse(), so the whole pose is checked for three pairs only.
		if (c.exact)
		{
			EXPECT_TRUE(moving->matrix(0).isApprox(Eigen::Matrix4d::Identity(), 1e-9));
			EXPECT_LT(algorithm.fitError(), 1e-9);
		}
	}
}

TEST(PointCorrAlgorithm, ThePlatformFactoryMakesItOnTwoImageSetsWithTheirAnnotations)
{
	// The reader below captures these locals by reference. They are declared before it, so they
	// are still alive when its destructor puts the old reader back.
	auto fixed = pointCorrVolume(Eigen::Matrix4d::Identity());
	auto moving = pointCorrVolume(Pose::eulerToMat(Eigen::Vector3d(5, 0, 0), Eigen::Vector3d::Zero()));
	const std::vector<Eigen::Vector3d> annotations = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
	// Annotations as the host lists them: the fixed set's where they are,
	// the moving set's 5 mm along x.
	PointCorrReaderScope reader([&](const Data& data) {
		// Changes a copy, so `annotations` stays as the fixed set's list. The moving set is
		// recognised by its address, and its shift of 5 equals its pose: (5, 0, 0) pairs with (0,
		// 0, 0).
		std::vector<Eigen::Vector3d> points = annotations;
		if (&data == moving.get())
			for (Eigen::Vector3d& p : points)
				p.x() += 5.0;
		return points;
	});

	PlatformAlgorithmFactory factory;
	ASSERT_TRUE(factory.algorithmDescriptor("GL.PointCorr"));
	EXPECT_TRUE(factory.algorithmDescriptor("Base.TrackedSharedImageSetProperties"));
	struct Refused
	{
		const char* name;
		DataList data;
	};
	const Refused refused[] = {{"one set", DataList{fixed.get()}}, {"the same set twice", DataList{fixed.get(), fixed.get()}}, {"none", DataList{}}};
	for (const Refused& r : refused)
		EXPECT_FALSE(factory.algorithmDescriptor("GL.PointCorr")->isCompatible(r.data)) << r.name;

	// Order counts: the first set moves and the second stays. `created` owns the algorithm, and
	// the pointer below only borrows it.
	auto created = factory.instantiateAlgorithm("GL.PointCorr", DataList{moving.get(), fixed.get()});
	auto* algorithm = dynamic_cast<PointCorrAlgorithm*>(created.get());
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->correspondences().size(), 3);
	algorithm->compute();
	ASSERT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_TRUE(moving->matrix(0).isApprox(Eigen::Matrix4d::Identity(), 1e-9));

	// Points already stored on the data are theirs: the reader adds nothing.
	auto again = factory.instantiateAlgorithm("GL.PointCorr", DataList{moving.get(), fixed.get()});
	// The reader is still installed here, so reading again would show up as more than 3 pairs.
	EXPECT_EQ(dynamic_cast<PointCorrAlgorithm*>(again.get())->correspondences().size(), 3);
}
}    // namespace Talvoren

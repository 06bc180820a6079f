#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <string>

using namespace Talvoren;

namespace {

std::unique_ptr<InteractiveObject> point(double x)
{
	return std::make_unique<InteractiveObject>(new GlPoint(Eigen::Vector3d(x, 0, 0)));
}

}    // namespace

TEST(AnnotationModelTest, AnnouncesAddingAndRemovalAndKnowsEachAnnotationsDataSet)
{
	AnnotationModel model;
	std::string events;
	model.annotationAdded.connect([&](InteractiveObject* o) { events += "+" + std::to_string(int(static_cast<GlAnnotation*>(o->object())->points()[0].x())); });
	model.annotationAboutToBeRemoved.connect([&](InteractiveObject* o) {
		// Still whole while it is announced.
		events += "-" + std::to_string(int(static_cast<GlAnnotation*>(o->object())->points()[0].x()));
	});
	auto a = std::make_unique<SharedImageSet>(), b = std::make_unique<SharedImageSet>();
	InteractiveObject* p1 = model.add(point(1), a.get());
	InteractiveObject* p2 = model.add(point(2), b.get());
	InteractiveObject* p3 = model.add(point(3), a.get());
	EXPECT_EQ(model.add(nullptr, a.get()), nullptr);
	EXPECT_EQ(model.annotations(a.get()), (std::vector<InteractiveObject*>{p1, p3}));
	EXPECT_EQ(model.parentDataSet(p2), b.get());
	EXPECT_TRUE(model.remove(p1));
	EXPECT_FALSE(model.remove(p1));
	EXPECT_EQ(events, "+1+2+3-1");
	EXPECT_EQ(model.parentDataSet(p1), nullptr);
	EXPECT_EQ(model.annotations(), (std::vector<InteractiveObject*>{p2, p3}));
}

TEST(AnnotationModelTest, DeletingADataSetRemovesItsAnnotationsOnly)
{
	AnnotationModel model;
	auto a = std::make_unique<SharedImageSet>(), b = std::make_unique<SharedImageSet>();
	model.add(point(1), a.get());
	InteractiveObject* kept = model.add(point(2), b.get());
	model.add(point(3), a.get());
	int removed = 0;
	model.annotationAboutToBeRemoved.connect([&](InteractiveObject*) { ++removed; });
	a.reset();
	EXPECT_EQ(removed, 2);
	EXPECT_EQ(model.annotations(), std::vector<InteractiveObject*>{kept});
	// A new set at the same address is no longer taken for the old one.
	a = std::make_unique<SharedImageSet>();
	model.add(point(4), a.get());
	a.reset();
	EXPECT_EQ(removed, 3);
}

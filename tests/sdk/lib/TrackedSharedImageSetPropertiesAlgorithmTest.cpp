/*
 * Exercises one algorithm that edits the properties of several tracked image sets at once, and the
 * factory entry that offers it. A helper builds small one-image sets with or without a tracking.
 * The first test sends values through configure(), reads them back from the sets and then from
 * configuration(). The second tries the factory's descriptor on different data lists and creates
 * an instance from it.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/PlatformAlgorithmFactory.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace Talvoren {
namespace {

// Builds a set with one image and, on request, a tracking holding a single identity pose. Passing
// false gives a set on which the tracking keys have nothing to act.
std::unique_ptr<TrackedSharedImageSet> trackedSet(bool withTracking = true)
{
	auto set = std::make_unique<TrackedSharedImageSet>();
	ImageDescriptor d(5121, 10, 20);
	d.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	set->add(std::make_shared<SharedImage>(std::make_shared<TypedImage<unsigned char>>(d)));
	if (withTracking)
	{
		auto t = std::make_unique<TrackingSequence>("t");
		t->add(Eigen::Matrix4d::Identity());
		set->addTracking(std::move(t));
	}
	return set;
}

TEST(TrackedSharedImageSetPropertiesAlgorithm, KeysApplyToEverySetAndConfigurationWritesTheShownOne)
{
	auto a = trackedSet();
	auto b = trackedSet();
	auto untracked = trackedSet(false);
	// The algorithm gets raw pointers while the unique_ptrs keep ownership; being declared first,
	// the sets are destroyed after it. Three sets yield two trackings because the third has none.
	TrackedSharedImageSetPropertiesAlgorithm algorithm({a.get(), b.get(), untracked.get()});
	EXPECT_EQ(algorithm.trackings().size(), 2u);

	// Calibration shifts along x and registration along z, so mixing up the two keys would fail
	// the checks below.
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	calibration(0, 3) = 3.0;
	Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
	registration(2, 3) = -7.0;
	Properties p;
	p.setParam("calibration", calibration);
	p.setParam("registration", registration);
	p.setParam("temporalOffset", 12.5);
	p.setParam("sizeX", 8.0);
	p.setParam("sizeY", 4.0);
	algorithm.configure(&p);
	for (TrackedSharedImageSet* s : {a.get(), b.get()})
	{
		EXPECT_EQ(s->tracking(-1)->calibration(), calibration);
		EXPECT_EQ(s->tracking(-1)->registration(), registration);
		EXPECT_EQ(s->tracking(-1)->temporalOffset(), 12.5);
	}
	for (TrackedSharedImageSet* s : {a.get(), b.get(), untracked.get()})
	{
		EXPECT_DOUBLE_EQ(s->sizeX(), 8.0);
		EXPECT_DOUBLE_EQ(s->sizeY(), 4.0);
	}

	Properties written;
	algorithm.configuration(&written);
	// The fallbacks (zero matrix, 0.0) differ from the expected values, so a key that was not
	// written fails here.
	EXPECT_EQ(written.param<Eigen::Matrix4d>("calibration", Eigen::Matrix4d::Zero()), calibration);
	EXPECT_EQ(written.param<double>("temporalOffset", 0.0), 12.5);
	EXPECT_EQ(written.param<double>("sizeY", 0.0), 4.0);

	// Missing, lone or unusable values change nothing.
	Properties bad;
	// sizeX comes without sizeY, so the width must stay 8 and not become 2.
	bad.setParam("sizeX", 2.0);
	bad.setParam("temporalOffset", std::numeric_limits<double>::quiet_NaN());
	Eigen::Matrix4d notFinite = Eigen::Matrix4d::Identity();
	notFinite(0, 0) = std::numeric_limits<double>::infinity();
	bad.setParam("calibration", notFinite);
	algorithm.configure(&bad);
	EXPECT_DOUBLE_EQ(a->sizeX(), 8.0);
	EXPECT_EQ(a->tracking(-1)->calibration(), calibration);
	EXPECT_EQ(a->tracking(-1)->temporalOffset(), 12.5);

	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
}

TEST(TrackedSharedImageSetPropertiesAlgorithm, IsOfferedForTrackedSetsOnlyUnderTheDataMenu)
{
	auto tracked = trackedSet();
	SharedImageSet plain;
	PlatformAlgorithmFactory factory;
	const auto descriptor = factory.algorithmDescriptor("Base.TrackedSharedImageSetProperties");
	ASSERT_TRUE(descriptor);
	EXPECT_EQ(descriptor->name, "Data;Tracked Image Set Properties");
	EXPECT_TRUE(descriptor->isCompatible(DataList{tracked.get()}));
	// One plain set in the list is enough to refuse it, even next to a tracked one.
	EXPECT_FALSE(descriptor->isCompatible(DataList{tracked.get(), &plain}));
	EXPECT_FALSE(descriptor->isCompatible(DataList{}));
	auto created = factory.instantiateAlgorithm("Base.TrackedSharedImageSetProperties", DataList{tracked.get()});
	auto* properties = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(created.get());
	ASSERT_NE(properties, nullptr);
	EXPECT_EQ(properties->image(), tracked.get());
}

}    // namespace
}    // namespace Talvoren

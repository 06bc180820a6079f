/*
 * Covers the data component that carries a frame geometry along with an image set: change signals,
 * copying, comparison, storage in Properties and lookup. A geometry is written as one sub-block
 * named after its kind, and configure() also accepts an older flat form, which it prefers when
 * both are present. Setting a geometry announces the change through geometryChanged, whereas
 * reading, assigning and clearing stay silent. A description that cannot be used leaves the
 * component empty and logs one warning, even if it held a geometry before.
 */
#include "us/sweep/FrameGeometryMetadata.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/SweepDataComponents.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

// Uses a bottom-up orientation, a right-hand indicator, unequal spacings and a separate pre-scan
// descriptor, so that a copy or round trip that mixes up or loses such a value has something to
// show.
std::unique_ptr<FrameGeometry> steered()
{
	auto g = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixel);
	g->setOffset({100, 20});
	g->setShortRadius(30);
	g->setLongRadius(130);
	g->setOpeningAngle(30);
	g->setSteeringAngle(10);
	g->setTopDown(false);
	g->setIndicatorPos(OrientationIndicatorPosition::Right);
	g->setImgDesc(frameDescriptor(256, 200, {0.3, 0.2}));
	g->setImgDescPrescan(frameDescriptor(128, 512));
	return g;
}

}    // namespace

TEST(FrameGeometryMetadata, SettingAGeometryEmitsOnceAndNullClearsSilently)
{
	FrameGeometryMetadata meta;
	// Shared by the connections of meta and assigned, so an unchanged count after the assignment
	// proves that neither of them emitted.
	std::vector<const FrameGeometryMetadata*> emitted;
	meta.geometryChanged.connect([&](const FrameGeometryMetadata* m) { emitted.push_back(m); });

	meta.setFrameGeometry(steered());
	ASSERT_EQ(emitted.size(), 1u);
	EXPECT_EQ(emitted[0], &meta);
	ASSERT_NE(meta.frameGeometry(), nullptr);

	meta.setFrameGeometry(nullptr);
	EXPECT_EQ(meta.frameGeometry(), nullptr);
	EXPECT_EQ(emitted.size(), 1u);

	{
		// While the hold is alive, changes are collected; its destruction at the end of the block
		// sends the single pending emission. The inner scope is therefore what separates the
		// expected counts of 1 and 2.
		SignalDebouncer<const FrameGeometryMetadata*>::Hold hold(meta.geometryChangedDebouncer());
		// Passes a temporary by reference, so the component has to keep its own copy; the argument
		// is gone when the statement ends.
		meta.setFrameGeometry(*steered());
		meta.setFrameGeometry(*steered());
		EXPECT_EQ(emitted.size(), 1u);
	}
	EXPECT_EQ(emitted.size(), 2u) << "a burst collapses into one emission";

	FrameGeometryMetadata assigned;
	assigned.geometryChanged.connect([&](const FrameGeometryMetadata* m) { emitted.push_back(m); });
	assigned = meta;
	EXPECT_EQ(emitted.size(), 2u) << "assignment emits nothing";
	EXPECT_TRUE(assigned == meta);
	EXPECT_NE(assigned.frameGeometry(), meta.frameGeometry()) << "copies are deep";
	// meta has a connected listener, yet the copy starts with none: connections belong to the
	// object and are not copied with the geometry.
	const FrameGeometryMetadata copy(meta);
	EXPECT_EQ(copy.geometryChanged.numConnections(), 0u);
}

TEST(FrameGeometryMetadata, ComparesTheGeometries)
{
	// Two empty components are equal, and an empty one differs from one that holds a geometry.
	FrameGeometryMetadata a, b;
	EXPECT_TRUE(a == b);
	a.setFrameGeometry(steered());
	EXPECT_FALSE(a == b);
	auto other = steered();
	// Makes the pre-scan descriptors differ while the rest stays the same. It has to happen before
	// the move below, which leaves other null.
	other->setImgDescPrescan(frameDescriptor(1, 1));
	b.setFrameGeometry(std::move(other));
	EXPECT_TRUE(a == b) << "the pre-scan descriptor plays no part";
	EXPECT_TRUE(a.equals(b));
	auto clone = a.clone();
	EXPECT_TRUE(clone->equals(a));
}

TEST(FrameGeometryMetadata, EveryKindSurvivesItsSubBlock)
{
	// Pairs each geometry with the name of the sub-block it must be stored under.
	std::vector<std::pair<std::unique_ptr<FrameGeometry>, std::string>> kinds;
	kinds.emplace_back(steered(), "FrameGeometryConvexSteered");
	{
		auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		g->setOffset({-3.5, -20.25});
		g->setWidth(38.2);
		g->setDepth(51.7);
		g->setSteeringAngle(-8);
		g->setImgDesc(frameDescriptor(200, 300, {0.19, 0.17}));
		kinds.emplace_back(std::move(g), "FrameGeometryLinear");
	}
	{
		auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
		// Awkward values for a text form: 1e-300 vanishes in fixed-point notation, and 1/3 needs
		// 17 significant digits to come back as the same double.
		g->setOffset({0.1, 1e-300});
		g->setShortRadius(0.1);
		g->setLongRadius(1.0 / 3.0);
		g->setOpeningAngle(33.3);
		kinds.emplace_back(std::move(g), "FrameGeometryConvex");
	}
	{
		auto g = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
		g->setShortRadius(5);
		g->setLongRadius(400);
		g->setOpeningAngle(40);
		g->setBottomCurvature(0.37);
		kinds.emplace_back(std::move(g), "FrameGeometrySector");
	}
	{
		auto g = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image);
		g->setShortRadius(2);
		g->setLongRadius(9);
		g->setImgDesc(frameDescriptor(64, 64));
		kinds.emplace_back(std::move(g), "FrameGeometryCircular");
	}

	for (auto& [geometry, block] : kinds)
	{
		FrameGeometryMetadata written;
		// Stores a clone because the original is still needed for the comparisons after reading.
		written.setFrameGeometry(geometry->clone());
		Properties p;
		written.configuration(&p);
		ASSERT_EQ(p.numSubProperties(), 1u) << block;
		ASSERT_NE(p.subProperties(block), nullptr) << block;
		EXPECT_EQ(p.numParams(), 0u) << "no id, no flat keys";

		FrameGeometryMetadata read;
		bool emitted = false;
		read.geometryChanged.connect([&](const FrameGeometryMetadata*) { emitted = true; });
		read.configure(&p);
		EXPECT_FALSE(emitted) << "reading never emits";
		ASSERT_NE(read.frameGeometry(), nullptr) << block;
		// Bound to base references so that typeid reports the dynamic type, which shows that the
		// block name brought back the right class.
		const FrameGeometry& readGeometry = *read.frameGeometry();
		const FrameGeometry& writtenGeometry = *geometry;
		EXPECT_EQ(typeid(readGeometry), typeid(writtenGeometry)) << block;
		EXPECT_EQ(read.frameGeometry()->coordinateSystem(), geometry->coordinateSystem()) << block;
		EXPECT_TRUE(read == written) << block;
		// Compared on its own because the equality of the components ignores the pre-scan
		// descriptor.
		EXPECT_EQ(read.frameGeometry()->imgDescPrescan(), geometry->imgDescPrescan()) << block;
	}
}

TEST(FrameGeometryMetadata, ReadingOrderOfBlocksAndForms)
{
	{
		SCOPED_TRACE("the flat form wins over a sub-block");
		Properties p;
		// The flat "geometry" key alone decides: the circular sub-block is present but is not
		// consulted.
		p.setParam("geometry", 0);
		p.setParam("depth", 40.0);
		p.setParam("imageWidth", 30.0);
		p.addSubProperties("FrameGeometryCircular");
		FrameGeometryMetadata m;
		m.configure(&p);
		ASSERT_TRUE(m.frameGeometry() && m.frameGeometry()->isLinear());
	}
	{
		SCOPED_TRACE("sector before convex; Image coordinates unless the block says otherwise");
		Properties p;
		// The convex block is added first, yet the sector is chosen, so the reader's own order
		// counts and not the order in the tree.
		p.addSubProperties("FrameGeometryConvex");
		p.addSubProperties("FrameGeometrySector")->setParam("shortRadius", 3.0);
		FrameGeometryMetadata m;
		m.configure(&p);
		ASSERT_TRUE(m.frameGeometry() && m.frameGeometry()->isSector());
		EXPECT_EQ(m.frameGeometry()->coordinateSystem(), CoordinateSystem::Image);
		EXPECT_EQ(m.frameGeometry()->asSector()->shortRadius(), 3.0);
	}
	{
		SCOPED_TRACE("an empty tree clears the component");
		FrameGeometryMetadata m;
		// A geometry is set beforehand so that the null result shows the old one was removed.
		m.setFrameGeometry(steered());
		Properties p;
		m.configure(&p);
		EXPECT_EQ(m.frameGeometry(), nullptr);
		// A null pointer must be tolerated; the call passes if it returns without a crash.
		m.configure(nullptr);
	}
}

TEST(FrameGeometryMetadata, FlatFormOfOlderFiles)
{
	{
		SCOPED_TRACE("linear, depth from start and end");
		// Without a "depth" key the depth is 45 - 5 = 40. The offset is half of that, so the
		// bottom-up band runs from y = 20 to -20 and is centred on the origin.
		Properties p;
		p.setParam("geometry", 0);
		p.setParam("startDepth", 5.0);
		p.setParam("endDepth", 45.0);
		p.setParam("imageWidth", 38.0);
		p.setParam("indicatorPosition", 1);
		FrameGeometryMetadata m;
		m.configure(&p);
		const auto* g = m.frameGeometry()->asLinear();
		ASSERT_TRUE(g);
		EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Image);
		EXPECT_EQ(g->offset(), Eigen::Vector2d(0, 20));
		EXPECT_EQ(g->width(), 38);
		EXPECT_EQ(g->depth(), 40);
		EXPECT_EQ(g->indicatorPos(), OrientationIndicatorPosition::Right);
		EXPECT_FALSE(g->isTopDown()) << "a missing isUpsideDown reads as false and is not negated";
		EXPECT_FALSE(g->imgDesc().isValid());
	}
	{
		SCOPED_TRACE("sector of the probe that stored no radius");
		// The stored angle is the full one, so 90 becomes an opening angle of 45. With no radius
		// stored, the short radius comes from the width: half of 20 at 45 degrees gives 10. The
		// long radius is (10 + 50) / cos(45°), about 84.85. The stored curvature of 0.7 is not
		// taken over for this probe, and the result has 0.
		Properties p;
		p.setParam("geometry", 1);
		p.setParam("depth", 50.0);
		p.setParam("convexRadius", 0.0);
		p.setParam("angle", 90.0);
		p.setParam("probe", std::string("CPLA12875"));
		p.setParam("imageWidth", 20.0);
		p.setParam("sectorBottomCurvature", 0.7);
		p.setParam("isUpsideDown", true);
		FrameGeometryMetadata m;
		m.configure(&p);
		const auto* g = m.frameGeometry()->asSector();
		ASSERT_TRUE(g);
		EXPECT_NEAR(g->shortRadius(), 10, 1e-12);
		EXPECT_NEAR(g->longRadius(), 60 / std::cos(std::numbers::pi / 4), 1e-12);
		EXPECT_EQ(g->openingAngle(), 45);
		EXPECT_EQ(g->bottomCurvature(), 0);
		EXPECT_TRUE(g->isTopDown());
	}
	{
		SCOPED_TRACE("convex: the face's sagitta lifts the offset");
		// The long radius is 40 + 100 = 140 and the full angle of 60 is halved to 30. The sagitta
		// is 40 * (1 - cos(30°)), about 5.36, so the offset is (100 - 5.36) / 2, about 47.32.
		Properties p;
		p.setParam("geometry", 2);
		p.setParam("depth", 100.0);
		p.setParam("convexRadius", 40.0);
		p.setParam("angle", 60.0);
		FrameGeometryMetadata m;
		m.configure(&p);
		const auto* g = m.frameGeometry()->asConvex();
		ASSERT_TRUE(g);
		EXPECT_EQ(g->shortRadius(), 40);
		EXPECT_EQ(g->longRadius(), 140);
		EXPECT_EQ(g->openingAngle(), 30);
		EXPECT_NEAR(g->offset().y(), (100 - 40 * (1 - std::cos(std::numbers::pi / 6))) / 2, 1e-12);
	}
}

// Runs unusable input through both storage forms: unknown types, enum values out of range,
// impossible angles, negative radii and non-finite numbers. Each case must end with no geometry
// and one warning under the component's own category.
TEST(FrameGeometryMetadata, BrokenDescriptionsGiveNoGeometryAndALogLine)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		const char* name;
		// Fills an empty tree, so a case holds just the keys it sets. The convex case without an
		// "angle" key relies on a missing angle reading as 0.
		std::function<void(Properties&)> fill;
	};
	const Case cases[] = {
	    {"flat type 3", [](Properties& p) { p.setParam("geometry", 3); }},
	    {"flat convex angle 0", [](Properties& p) { p.setParam("geometry", 2), p.setParam("depth", 50.0), p.setParam("convexRadius", 30.0); }},
	    {"flat sector angle 180",
	     [](Properties& p) { p.setParam("geometry", 1), p.setParam("depth", 50.0), p.setParam("angle", 180.0); }},
	    {"flat sector no radius at angle 0 for the special probe",
	     [](Properties& p) {
		     // The angle is left out and no radius is stored, so the width gives no usable radius
		     // at an angle of 0.
		     p.setParam("geometry", 1), p.setParam("depth", 50.0), p.setParam("probe", std::string("CPLA12875")), p.setParam("imageWidth", 20.0);
	     }},
	    {"flat negative radius",
	     [](Properties& p) { p.setParam("geometry", 2), p.setParam("depth", 50.0), p.setParam("angle", 60.0), p.setParam("convexRadius", -1.0); }},
	    {"flat NaN depth", [&](Properties& p) { p.setParam("geometry", 0), p.setParam("depth", nan); }},
	    {"flat indicator 2", [](Properties& p) { p.setParam("geometry", 0), p.setParam("indicatorPosition", 2); }},
	    {"block coordinate system 2", [](Properties& p) { p.addSubProperties("FrameGeometryLinear")->setParam("coordinateSystem", 2); }},
	    {"block indicator -1", [](Properties& p) { p.addSubProperties("FrameGeometryCircular")->setParam("indicatorPosition", -1); }},
	    {"block NaN radius", [&](Properties& p) { p.addSubProperties("FrameGeometryConvex")->setParam("longRadius", nan); }},
	    {"block negative radius", [](Properties& p) { p.addSubProperties("FrameGeometrySector")->setParam("shortRadius", -3.0); }},
	    {"block infinite offset",
	     [](Properties& p) {
		     // One non-finite component is enough for refusal; the y value here is an ordinary 0.
		     p.addSubProperties("FrameGeometryConvexSteered")->setParam("offset", Eigen::Vector2d(std::numeric_limits<double>::infinity(), 0));
	     }},
	};
	for (const auto& c : cases)
	{
		Log::CaptureSink log;
		Properties p;
		c.fill(p);
		FrameGeometryMetadata m;
		// Preloaded so that the null check proves a failed read discards the old geometry instead
		// of keeping it.
		m.setFrameGeometry(steered());
		m.configure(&p);
		EXPECT_EQ(m.frameGeometry(), nullptr) << c.name;
		EXPECT_EQ(log.entries(Log::Warning, "FrameGeometryMetadata").size(), 1u) << c.name;
	}
}

TEST(FrameGeometryMetadata, LookupOnImageSetsAndFactory)
{
	SharedImageSet images;
	EXPECT_FALSE(hasFrameGeometryMetadata(images));
	try
	{
		// With no component attached the getter throws rather than returning an empty one, so
		// callers that are not sure should ask hasFrameGeometryMetadata first.
		getFrameGeometryMetadata(images);
		FAIL() << "expected an exception";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "getFrameGeometryMetadata was called with null data component");
	}
	// Keeps a reference to the stored component; the address check below shows that the getter
	// returns that same object and not a copy.
	auto& added = images.components().getOrCreate<FrameGeometryMetadata>();
	added.setFrameGeometry(steered());
	EXPECT_TRUE(hasFrameGeometryMetadata(images));
	EXPECT_EQ(&getFrameGeometryMetadata(images), &added);

	// Registration has to come before create(), which looks the types up by id. This one call
	// makes both ids in the loop available.
	registerSweepDataComponents(DataComponentFactory::get());
	for (const char* id : {"FrameGeometryMetadata", "UltrasoundMetadata"})
	{
		auto created = DataComponentFactory::get().create(id);
		ASSERT_NE(created, nullptr) << id;
		EXPECT_EQ(created->id(), id);
	}
}

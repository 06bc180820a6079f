/*
 * Checks what hangs on image sets and their frames: points that follow a pose, named point
 * storage, masks, image descriptors, selections and cached bounds. The images are tiny and built
 * in memory, so expected values can be worked out by hand. Points refer back to the set they lie
 * on and read its poses when asked, so the set has to outlive their use. Saving is tested as a
 * round trip: configuration() writes an object into Properties, configure() reads it into another,
 * and the two are compared.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace Talvoren;

namespace {

// Gives a frame with every pixel at `value`. The pixel memory is moved into the SharedImage, which
// owns it from then on.
std::shared_ptr<SharedImage> pointsAndMasksFrame(int w, int h, uint8_t value = 0)
{
	auto img = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(UByte, w, h));
	img->fill(value);
	return std::make_shared<SharedImage>(std::move(img));
}

Eigen::Matrix4d pointsAndMasksTranslation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topRightCorner<3, 1>() = t;
	return m;
}

// Another kind of point set, to meet a name stored with a different type.
struct OtherPoints : PointsOnData
{
	static constexpr const char* staticTypeName = "OtherPoints";
	using PointsOnData::PointsOnData;
	std::string typeName() const override { return staticTypeName; }
	int size() const override { return 0; }
	Eigen::Vector3d point(int) const override { return Eigen::Vector3d::Zero(); }
	void clear() override {}
	void remove(int, int) override {}
	std::unique_ptr<PointsOnData> clone() const override { return std::make_unique<OtherPoints>(*this); }
	// Compares the type alone, as this kind has no points or other state to differ in.
	bool equals(const PointsOnData& o) const override { return dynamic_cast<const OtherPoints*>(&o) != nullptr; }
	void configuration(Properties*) const override {}
	void configure(const Properties*) override {}
};

// Inside where x + y is even.
struct CheckerMask : Mask
{
	// Depends on the position alone and ignores z, so the base class's answer to
	// requiresPixelValue() is left in place.
	unsigned char maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const override { return (p.x() + p.y()) % 2 == 0 ? 1 : 0; }
	std::string typeName() const override { return "CheckerMask"; }
};

// Inside where the first channel is above 100.
struct ThresholdMask : Mask
{
	unsigned char maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& v) const override { return v[0] > 100.0f ? 1 : 0; }
	// maskValue() reads `v`, so the mask has to say that it needs the pixel.
	bool requiresPixelValue() const override { return true; }
	std::string typeName() const override { return "ThresholdMask"; }
};

}    // namespace

TEST(PointsOnImage, PointsFollowTheirFramesPose)
{
	SharedImageSet set;
	set.add(pointsAndMasksFrame(4, 4));
	set.add(pointsAndMasksFrame(4, 4));
	set.setMatrix(pointsAndMasksTranslation({0, 0, 10}), 1);
	PointsOnImage points(&set);
	EXPECT_EQ(points.addImagePoint({1, 2, 0}, 1), 0);
	EXPECT_TRUE(points.point(0).isApprox(Eigen::Vector3d(1, 2, 10)));
	// Nothing is told to the point set; the position is worked out from the frame's current
	// matrix, 1 + 5 = 6 along x.
	set.setMatrix(pointsAndMasksTranslation({5, 0, 10}), 1);
	EXPECT_TRUE(points.point(0).isApprox(Eigen::Vector3d(6, 2, 10))) << "the world position moves with the frame";
	EXPECT_EQ(points.imagePoint(0).second, 1);

	// A world point is kept on the focus frame (frame 0 here).
	points.addPoint({3, 3, 3});
	// Frame 0 still has the identity as its pose, so the stored image position equals the world
	// position.
	EXPECT_EQ(points.imagePoint(1).second, 0);
	EXPECT_TRUE(points.point(1).isApprox(Eigen::Vector3d(3, 3, 3)));
	EXPECT_EQ(points.allPoints().size(), 2u);

	// remove(first, count): the new points after `first` go, the last one stays at `first`.
	points.addImagePoint({7, 7, 0}, 0);
	// Before the call index 1 holds (3, 3, 3) and index 2 holds (7, 7, 0). Removing one point at 1
	// moves the last one down to index 1.
	points.remove(1, 1);
	EXPECT_EQ(points.size(), 2);
	EXPECT_TRUE(points.imagePoint(1).first.isApprox(Eigen::Vector3d(7, 7, 0)));
	// A first index past the end removes nothing.
	points.remove(9, 3);
	EXPECT_EQ(points.size(), 2);

	Properties p;
	points.configuration(&p);
	PointsOnImage restored(&set);
	restored.configure(&p);
	EXPECT_TRUE(restored.equals(points));
}

TEST(PointsStorageComponent, GetOrCreateByNameAndType)
{
	SharedImageSet set;
	set.add(pointsAndMasksFrame(4, 4));
	auto& storage = set.components().getOrCreate<PointsStorageComponent>();
	auto first = storage.getOrCreate<PointsOnImage>(&set, "landmarks");
	ASSERT_TRUE(first);
	EXPECT_EQ(first->data(), &set);
	EXPECT_EQ(storage.getOrCreate<PointsOnImage>(&set, "landmarks"), first) << "a second call returns the same set";

	// Takes the name with another type of point set. The request below has to give null and log
	// it, and must not replace the stored set, as the list of names shows.
	storage.set("tips", std::make_shared<OtherPoints>(&set));
	Log::CaptureSink capture(1);
	EXPECT_EQ(storage.getOrCreate<PointsOnImage>(&set, "tips"), nullptr);
	EXPECT_TRUE(capture.contains(4, "Point set with name 'tips' already exists, but is not of type 'PointsOnImage'"));
	EXPECT_EQ(storage.names(), (std::vector<std::string>{"landmarks", "tips"}));

	// Added through the list's add: a second storage component is assigned into the first.
	auto other = std::make_unique<PointsStorageComponent>();
	other->getOrCreate<PointsOnImage>(&set, "extra");
	auto* stored = set.components().add(std::move(other));
	// The existing component is kept, so `storage` stays a valid reference. Its contents are
	// replaced, not merged: "landmarks" and "tips" are gone afterwards.
	EXPECT_EQ(stored, &storage);
	EXPECT_EQ(storage.names(), std::vector<std::string>{"extra"});
}

TEST(PointsStorageComponent, ClonedSetsCarryPointsOnThemselves)
{
	SharedImageSet set;
	set.add(pointsAndMasksFrame(4, 4));
	auto points = set.components().getOrCreate<PointsStorageComponent>().getOrCreate<PointsOnImage>(&set, "p");
	points->addImagePoint({1, 1, 0}, 0);
	auto copy = set.clone();
	auto* copied = copy->components().get<PointsStorageComponent>();
	ASSERT_NE(copied, nullptr);
	auto copiedPoints = std::dynamic_pointer_cast<PointsOnImage>(copied->get("p"));
	ASSERT_TRUE(copiedPoints);
	EXPECT_NE(copiedPoints, points) << "deep copy";
	// The copied points must refer to the clone. If they still named the original set, they would
	// follow its frames instead.
	EXPECT_EQ(copiedPoints->data(), copy.get());
	EXPECT_TRUE(copied->equals(*set.components().get<PointsStorageComponent>()));

	Properties p;
	copied->configuration(&p);
	// Made without an image set and without entries: configure() has to create the set "p" from
	// the stored properties.
	PointsStorageComponent restored;
	restored.configure(&p);
	EXPECT_EQ(restored.names(), std::vector<std::string>{"p"});
	EXPECT_TRUE(restored.get("p")->equals(*copiedPoints));
}

TEST(Mask, ExplicitMaskOverTheImageGrid)
{
	auto img = pointsAndMasksFrame(4, 3, 50);
	// The cast holds because pointsAndMasksFrame makes its pixels as TypedImage<uint8_t>. Pixel
	// (2, 1) becomes the only one above the threshold of 100.
	static_cast<TypedImage<uint8_t>*>(img->mem())->setValue(200, 2, 1);
	img->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);

	auto checker = CheckerMask().createExplicitMask(*img);
	EXPECT_EQ(checker->dimensions(), img->dimensions());
	EXPECT_TRUE(checker->spacing().isApprox(img->spacing()));
	EXPECT_EQ(checker->value(0, 0), 1);
	EXPECT_EQ(checker->value(1, 0), 0);
	// Binary255 writes 255 for inside where the default writes 1. Pixel (2, 2) is inside, since 2
	// + 2 is even.
	EXPECT_EQ(CheckerMask().createExplicitMask(*img, Mask::Binary255)->value(2, 2), 255);

	auto threshold = ThresholdMask().createExplicitMask(*img);
	EXPECT_EQ(threshold->value(2, 1), 1);
	EXPECT_EQ(threshold->value(1, 1), 0);

	// Takes over the image, so `threshold` is empty from here on.
	ExplicitMask fromImage(std::shared_ptr<TypedImage<uint8_t>>(std::move(threshold)));
	EXPECT_EQ(fromImage.maskValue({2, 1, 0}, Eigen::Vector4f::Zero()), 1);
	EXPECT_EQ(fromImage.maskValue({9, 9, 0}, Eigen::Vector4f::Zero()), 0) << "outside the image is outside the mask";

	SharedImageSet set;
	set.add(img);
	set.setMask(std::make_shared<CheckerMask>(), 0);
	// The index -1 has to lead to the mask of frame 0, the only frame in the set.
	EXPECT_EQ(set.mask(-1)->typeName(), "CheckerMask");
}

TEST(ImageDescriptor, PropertiesFormRoundTripsAndRefusesNonsense)
{
	ImageDescriptor d(UShort, 64, 48, 3, 2);
	d.setSpacing(Eigen::Vector3d(0.3, 0.4, 2.5), false);
	d.setShiftScale(1024, 0.5);
	Properties p;
	d.configuration(&p);
	ImageDescriptor back;
	ASSERT_TRUE(back.configure(&p));
	EXPECT_EQ(back, d);

	Properties bad = p;
	// A negative width has to be refused before any field is taken over, so that `untouched` keeps
	// its old values.
	bad.setParam("width", -4);
	ImageDescriptor untouched = d;
	EXPECT_FALSE(untouched.configure(&bad));
	EXPECT_EQ(untouched, d);
	bad = p;
	// `bad` starts again from the good properties, so the zero scale is the only thing wrong with
	// it.
	bad.setParam("scale", 0.0);
	EXPECT_FALSE(untouched.configure(&bad));
}

TEST(Selection, PoliciesSkipRangeAndPersistence)
{
	Selection none;
	// Sets a focus but selects nothing, so each policy below decides alone what an empty selection
	// means.
	none.setFocus(2);
	EXPECT_FALSE(none.isSelected(2, Selection::EmptyIsNone));
	EXPECT_TRUE(none.isSelected(2, Selection::EmptyIsFocus));
	EXPECT_FALSE(none.isSelected(1, Selection::EmptyIsFocus));
	EXPECT_TRUE(none.isSelected(1, Selection::EmptyIsAll));
	EXPECT_EQ(none.range(), 0);
	EXPECT_EQ(none.firstSelected(), -1);

	// A skip of 2 leaves out two indices between neighbours, a step of 3. range() is the last
	// index plus one, 11 + 1 = 12.
	Selection s = Selection::fromFirstLastSkip(2, 11, 2);    // 2, 5, 8, 11
	EXPECT_EQ(s.selectedIndices(), (std::vector<int>{2, 5, 8, 11}));
	EXPECT_EQ(s.skip(), 2);
	EXPECT_EQ(s.range(), 12);
	EXPECT_EQ(s.focus(), 2);
	EXPECT_TRUE(s.isSelected(5, Selection::EmptyIsAll));
	EXPECT_FALSE(s.isSelected(6, Selection::EmptyIsAll));
	s.setSelected(6, true);
	EXPECT_EQ(s.skip(), 0) << "uneven spacing has no skip";
	// Thinning as callers do it: widen the step until few enough remain.
	// 0 ... 9 -> 0, 2, 4, 6, 8 -> (last now 8) 0, 3, 6.
	Selection all = Selection::fromAll(10);
	// skip() is read back from the current spacing, which setFirstLastSkip keeps even. The step
	// therefore grows by one in each pass, and the loop ends.
	while (all.size() > 3)
		all.setFirstLastSkip(all.firstSelected(), all.range() - 1, all.skip() + 1);
	EXPECT_EQ(all.selectedIndices(), (std::vector<int>{0, 3, 6}));

	// The focus differs from the first selected index and the selection is uneven, so neither can
	// be rebuilt from first, last and skip.
	s.setFocus(8);
	Properties p;
	s.configuration(&p);
	Selection back;
	back.configure(&p);
	EXPECT_EQ(back, s);
}

TEST(SharedImageSet, BoundsAreCachedUntilFramesChange)
{
	SharedImageSet set;
	EXPECT_TRUE(set.bounds().isEmpty());
	auto f = pointsAndMasksFrame(10, 4);
	f->setSpacing(Eigen::Vector3d(1, 1, 1), true);
	set.add(f);
	// Pixel extent -0.5 ... 9.5 and -0.5 ... 3.5, centred: x -5 ... 5, y -2 ... 2, z -0.5 ... 0.5.
	auto b = set.bounds();
	EXPECT_TRUE(b.lowerCorner().isApprox(Eigen::Vector3d(-5, -2, -0.5)));
	EXPECT_TRUE(b.upperCorner().isApprox(Eigen::Vector3d(5, 2, 0.5)));
	// The bounds() call above filled the cache; the new matrix below has to mark it out of date,
	// or the old box would be returned.
	EXPECT_FALSE(set.boundsOutOfDate());
	set.setMatrix(pointsAndMasksTranslation({100, 0, 0}), 0);
	EXPECT_TRUE(set.boundsOutOfDate());
	EXPECT_TRUE(set.bounds().center().isApprox(Eigen::Vector3d(100, 0, 0)));
	set.properties().setParam("topDown", true);
	auto copy = set.clone();
	// Starts as false so that the value true can only come from the clone's properties.
	bool topDown = false;
	EXPECT_TRUE(copy->properties().param("topDown", topDown));
	EXPECT_TRUE(topDown);
}

// A pixel is outside exactly when its first channel holds the marker; NaN
// marks NaN pixels, which compare unequal to everything.
TEST(IntensityMask, MarksThePixelsHoldingTheMarker)
{
	struct Case
	{
		int type;
		double marker;
		std::vector<double> values;
		std::vector<int> expected;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// The marker is matched exactly: with -32768 as marker, the next value -32767 stays inside. A
	// plain comparison would miss the NaN pixels, because NaN is not even equal to itself.
	const Case cases[] = {
	    {Float, nan, {nan, 0.0, 1.5, nan}, {0, 1, 1, 0}},
	    {Short, -32768.0, {-32768.0, -32767.0, 0.0, 5.0}, {0, 1, 1, 1}},
	    {UByte, 0.0, {0.0, 1.0, 255.0, 0.0}, {0, 1, 1, 0}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(pixelTypeName(c.type));
		ImageDescriptor d(c.type, 4, 1, 1, 2);
		auto mem = MemImage::create(d);
		for (int x = 0; x < 4; ++x)
		{
			mem->setValueFromDouble(c.values[static_cast<size_t>(x)], x, 0, 0, 0);
			// Puts the marker into the second channel of each pixel. A mask that looked there
			// would report every pixel as outside.
			mem->setValueFromDouble(c.marker, x, 0, 0, 1);    // only the first channel counts
		}
		SharedImage image(std::shared_ptr<MemImage>(std::move(mem)));
		IntensityMask mask(c.type, c.marker);
		EXPECT_TRUE(mask.requiresPixelValue());
		const auto explicitMask = mask.createExplicitMask(image);
		for (int x = 0; x < 4; ++x)
			EXPECT_EQ(explicitMask->value(x, 0, 0, 0), c.expected[static_cast<size_t>(x)]) << x;
	}
}

/*
 * Checks how an ultrasound sweep makes and keeps its frame geometry, and the boxes, axes, copies
 * and volume slices that go with it. Most tests take a small sweep, change one thing and compare
 * with values worked out by hand. The usual frame is 40 x 30 pixels at 0.5 x 0.25 mm, so 20 x 7.5
 * mm, and the frames step along z. Where signals are counted, a lambda is connected to
 * geometryChanged after the set-up, so that earlier changes stay out of the count.
 */
#include "us/sweep/UltrasoundSweep.h"

#include "SweepTestSupport.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

/// Opens the protected main-axis frame to the tests.
class InspectableSweep : public UltrasoundSweep
{
public:
	using UltrasoundSweep::mainAxisTransformation;
};

// A fan in pixel coordinates with no image descriptor attached, so it has no millimetres until a
// sweep supplies one. Each call builds a new object, which a test can give away or pass as a
// temporary.
std::unique_ptr<FrameGeometryConvex> convexGeometry()
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	g->setOffset(Eigen::Vector2d(20, 2));
	g->setShortRadius(5);
	g->setLongRadius(25);
	g->setOpeningAngle(30);
	return g;
}

bool hasNaN(const Eigen::Matrix4d& m)
{
	return m.hasNaN();
}

}    // namespace

// No geometry is set here, so the first read has to make one: a linear fan as wide and as deep as
// the focus frame. A plain read must not signal a change, which is why the counter is connected
// before it.
TEST(UltrasoundSweep, DefaultGeometryCoversTheFocusFrameSilently)
{
	auto sweep = makeSweep(3, 40, 30);
	sweep->setSelection(Selection({}, 1));
	int signals = 0;
	sweep->geometryChanged.connect([&](const UltrasoundSweep*) { ++signals; });

	const FrameGeometry& g = sweep->frameGeometry();
	ASSERT_TRUE(g.isLinear());
	EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Pixel);
	EXPECT_DOUBLE_EQ(g.asLinear()->width(), 40.0);
	EXPECT_DOUBLE_EQ(g.depth(), 30.0);
	// Pixel centres lie at whole numbers, so 40 columns span -0.5 to 39.5. The middle of the top
	// edge is x = (-0.5 + 39.5) / 2 = 19.5, y = -0.5.
	EXPECT_EQ(g.offset(), Eigen::Vector2d(19.5, -0.5));
	EXPECT_EQ(g.imgDesc(), sweep->img(-1)->descriptor());
	// The same address shows that the default is kept and not made anew on the second read.
	EXPECT_EQ(&sweep->frameGeometry(), &g);
	EXPECT_EQ(signals, 0);
	EXPECT_EQ(sweep->modality(), Data::Ultrasound);
}

TEST(UltrasoundSweep, EmptySweepHasNoGeometryToGive)
{
	UltrasoundSweep sweep;
	// Two attempts, because a failed first call must not leave something behind that the second
	// call would return.
	for (int attempt = 0; attempt < 2; ++attempt)
	{
		try
		{
			(void)sweep.frameGeometry();
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& e)
		{
			// SetSizeKeepsThePixelGeometry looks for this same text in the log, so a new wording
			// has to be changed in both tests.
			EXPECT_STREQ(e.what(), "Cannot create frame geometry on empty UltrasoundSweep");
		}
	}
	EXPECT_THROW(sweep.frameGeometry(CoordinateSystem::Image), std::runtime_error);
}

// The focus frame's descriptor goes into imgDesc for scan-converted pixels or into imgDescPrescan
// for scanlines. The set's own metadata decides, then that of frame 0; with neither, the frames
// count as scan-converted.
TEST(UltrasoundSweep, SetFrameGeometryFiresOnceAndChoosesTheDescriptor)
{
	enum Where
	{
		None,
		SetLevel,
		FirstFrame,
		Both
	};
	struct Case
	{
		const char* name;
		Where where;
		bool setScanConverted;
		bool frameScanConverted;
		bool expectImgDesc;
	};
	// A flag matters only where its metadata is attached. In the last case the two levels
	// disagree: if frame 0 decided, imgDesc would stay invalid, so the expected true proves the
	// order.
	const std::vector<Case> cases = {
		{"no metadata", None, true, true, true},
		{"set-level scanlines", SetLevel, false, true, false},
		{"first frame scanlines", FirstFrame, true, false, false},
		{"set level wins", Both, true, false, true},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = makeSweep(2, 40, 30);
		if (c.where == SetLevel || c.where == Both)
		{
			auto meta = std::make_unique<UltrasoundMetadata>();
			meta->scanConverted = c.setScanConverted;
			sweep->components().add(std::move(meta));
		}
		if (c.where == FirstFrame || c.where == Both)
		{
			auto meta = std::make_unique<UltrasoundMetadata>();
			meta->scanConverted = c.frameScanConverted;
			sweep->components(0).add(std::move(meta));
		}
		int signals = 0;
		sweep->geometryChanged.connect([&](const UltrasoundSweep* s) {
			EXPECT_EQ(s, sweep.get());
			++signals;
		});
		sweep->setFrameGeometry(std::unique_ptr<FrameGeometry>());
		EXPECT_EQ(signals, 0);
		// The temporary dies at the end of this statement, so the geometry read below has to be
		// the sweep's own copy.
		sweep->setFrameGeometry(*convexGeometry());
		EXPECT_EQ(signals, 1);
		const FrameGeometry& g = sweep->frameGeometry();
		ASSERT_TRUE(g.isConvex());
		const auto& frameDesc = sweep->img(-1)->descriptor();
		EXPECT_EQ(g.imgDesc().isValid(), c.expectImgDesc);
		EXPECT_EQ(g.imgDescPrescan().isValid(), !c.expectImgDesc);
		EXPECT_EQ(c.expectImgDesc ? g.imgDesc() : g.imgDescPrescan(), frameDesc);
	}
}

// With no frame there is no descriptor to attach, but the geometry is stored and announced all the
// same. Reading it back works, where an empty sweep without a stored geometry throws.
TEST(UltrasoundSweep, SetFrameGeometryOnAnEmptySweepStoresItUntouched)
{
	UltrasoundSweep sweep;
	int signals = 0;
	sweep.geometryChanged.connect([&](const UltrasoundSweep*) { ++signals; });
	sweep.setFrameGeometry(convexGeometry());
	EXPECT_EQ(signals, 1);
	EXPECT_TRUE(sweep.frameGeometry().isConvex());
	EXPECT_FALSE(sweep.frameGeometry().imgDesc().isValid());
}

TEST(UltrasoundSweep, BoundingBoxesOfFramesAndFans)
{
	// Three 40 x 30 pixel frames of 0.5 x 0.25 mm (20 x 7.5 mm) at z = 0, 2, 4.
	auto sweep = makeSweep(3, 40, 30, Eigen::Vector3d(0.5, 0.25, 1.0), 2.0);

	// The first flag limits the box to the selected frames, the second takes the fans in place of
	// the frame rectangles. A pose marks the middle of its frame, hence 20 / 2 = 10 and 7.5 / 2 =
	// 3.75 to either side.
	auto frames = sweep->boundingBox(false, false, Eigen::Matrix4d::Identity());
	EXPECT_TRUE(frames.lowerCorner().isApprox(Eigen::Vector3d(-10, -3.75, 0)));
	EXPECT_TRUE(frames.upperCorner().isApprox(Eigen::Vector3d(10, 3.75, 4)));

	// A linear fan over the left half of the frame: pixel x 0 ... 20, all rows.
	auto half = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	// The offset is the middle of the fan's top edge, so the fan spans 9.5 - 10 = -0.5 to 9.5 + 10
	// = 19.5 in pixels. Measured from the frame's middle at 19.5 and times 0.5 mm, that is x = -10
	// to 0.
	half->setOffset(Eigen::Vector2d(9.5, -0.5));
	half->setWidth(20);
	half->setDepth(30);
	sweep->setFrameGeometry(std::move(half));
	auto fans = sweep->boundingBox(false, true, Eigen::Matrix4d::Identity());
	EXPECT_NEAR(fans.lowerCorner().x(), -10.0, 1e-5);
	EXPECT_NEAR(fans.upperCorner().x(), 0.0, 1e-5);
	EXPECT_NEAR(fans.extent().z(), 4.0, 1e-9);
	auto cached = sweep->bounds();
	EXPECT_TRUE(cached.lowerCorner().isApprox(fans.lowerCorner()));
	EXPECT_TRUE(cached.upperCorner().isApprox(fans.upperCorner()));

	// Only the selected frames; a transform applies after the poses.
	sweep->setSelection(Selection({2}));
	auto selected = sweep->boundingBox(true, false, translationMatrix(1, 0, 0));
	EXPECT_NEAR(selected.lowerCorner().z(), 4.0, 1e-9);
	EXPECT_NEAR(selected.lowerCorner().x(), -9.0, 1e-9);

	Eigen::Vector3d centre, extent;
	// Frame 2 is still the selection, but the first flag leaves it out of account: z runs from 0
	// to 4, so the centre is 2. The extent is the full length, not half of it.
	sweep->globalBoundingBox(false, false, centre, extent);
	EXPECT_TRUE(centre.isApprox(Eigen::Vector3d(0, 0, 2)));
	EXPECT_TRUE(extent.isApprox(Eigen::Vector3d(20, 7.5, 4)));
}

TEST(UltrasoundSweep, BoundsFollowGeometryChanges)
{
	auto sweep = makeSweep(2, 40, 30, Eigen::Vector3d(0.5, 0.25, 1.0), 2.0);
	// Works the bounds out for the default fan, 40 * 0.5 = 20 mm. Without this first call, a
	// result kept past the geometry change could not show up below.
	auto before = sweep->bounds();
	EXPECT_NEAR(before.extent().x(), 20.0, 1e-5);
	auto narrow = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	narrow->setOffset(Eigen::Vector2d(19.5, -0.5));
	narrow->setWidth(10);
	narrow->setDepth(30);
	sweep->setFrameGeometry(std::move(narrow));
	EXPECT_NEAR(sweep->bounds().extent().x(), 5.0, 1e-5);
}

// A geometry set before the frames (a live source configures the probe first)
// learns the frames' size when they arrive; without it the fan has no
// millimetres and the bounds collapse onto a line.
TEST(UltrasoundSweep, GeometrySetBeforeTheFramesTakesTheFocusFramesDescriptor)
{
	UltrasoundSweep sweep;
	sweep.setFrameGeometry(convexGeometry());
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 3; ++i)
	{
		sweep.add(makeFrame(40, 30, uint32_t(i), 7, Eigen::Vector3d(0.5, 0.25, 1.0)));
		tracking->add(translationMatrix(0, 0, 2.0 * i));
	}
	sweep.addTracking(std::move(tracking));
	// Nothing sets the geometry again after the frames arrive, so reading it must be enough to
	// find the descriptor filled in.
	EXPECT_EQ(sweep.frameGeometry().imgDesc(), sweep.img(-1)->descriptor());
	std::unique_ptr<FrameGeometry> inMillimetres;
	EXPECT_NO_THROW(inMillimetres = sweep.frameGeometry(CoordinateSystem::Image));
	const auto box = sweep.bounds();
	EXPECT_GT(box.extent().x(), 5.0);
	EXPECT_GT(box.extent().y(), 2.0);
	EXPECT_NEAR(box.extent().z(), 4.0, 1e-9);
}

// A geometry replaced through the component list (as US.ConvertToSweep does)
// or read into the component is a replacement like any other.
TEST(UltrasoundSweep, GeometryReplacedThroughTheComponentIsNoticed)
{
	auto narrow = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	narrow->setOffset(Eigen::Vector2d(19.5, -0.5));
	narrow->setWidth(10);
	narrow->setDepth(30);
	// The replacement is made apart from the sweeps and gets no descriptor here, so the sweep has
	// to supply the one compared at the end of the loop.
	FrameGeometryMetadata replacement;
	replacement.setFrameGeometry(*narrow);
	Properties stored;
	replacement.configuration(&stored);

	// The routes hold `replacement` and `stored` by reference, so both must outlive the loop.
	// Those that add a component pass a new copy, because the list takes ownership.
	const std::vector<std::pair<const char*, std::function<void(UltrasoundSweep&)>>> routes = {
		{"components().add", [&](UltrasoundSweep& s) { s.components().add(std::make_unique<FrameGeometryMetadata>(replacement)); }},
		{"configure", [&](UltrasoundSweep& s) { s.components().get<FrameGeometryMetadata>()->configure(&stored); }},
		{"removed and added again",
		 [&](UltrasoundSweep& s) {
			 s.components().remove<FrameGeometryMetadata>();
			 s.components().add(std::make_unique<FrameGeometryMetadata>(replacement));
		 }},
	};
	for (const auto& [name, replace] : routes)
	{
		SCOPED_TRACE(name);
		auto sweep = makeSweep(2, 40, 30, Eigen::Vector3d(0.5, 0.25, 1.0), 2.0);
		EXPECT_NEAR(sweep->bounds().extent().x(), 20.0, 1e-5);
		int signals = 0;
		sweep->geometryChanged.connect([&](const UltrasoundSweep*) { ++signals; });
		replace(*sweep);
		// At least one, not exactly one: removing and adding are two changes and may be announced
		// separately.
		EXPECT_GE(signals, 1);
		EXPECT_NEAR(sweep->bounds().extent().x(), 5.0, 1e-5);
		EXPECT_EQ(sweep->frameGeometry().imgDesc(), sweep->img(-1)->descriptor());
	}
}

// Pre-scan frames give a pixel geometry no way into millimetres: the fan
// boxes are then the frames' rectangles, not points at the frame origins.
TEST(UltrasoundSweep, FanBoxesFallBackToTheFramesWithoutMillimetres)
{
	auto sweep = makeSweep(3, 40, 30, Eigen::Vector3d(0.5, 0.25, 1.0), 2.0);
	auto meta = std::make_unique<UltrasoundMetadata>();
	meta->scanConverted = false;
	sweep->components().add(std::move(meta));
	sweep->setFrameGeometry(convexGeometry());
	// The precondition of this test: if the conversion worked, the boxes below could come from the
	// fan, and the fallback would not be reached.
	ASSERT_THROW(sweep->frameGeometry(CoordinateSystem::Image), std::runtime_error);

	const auto frames = sweep->boundingBox(false, false, Eigen::Matrix4d::Identity());
	for (const auto& box : {sweep->boundingBox(false, true, Eigen::Matrix4d::Identity()), sweep->bounds()})
	{
		EXPECT_TRUE(box.lowerCorner().isApprox(frames.lowerCorner()));
		EXPECT_TRUE(box.upperCorner().isApprox(frames.upperCorner()));
	}
	Eigen::Matrix4d pose;
	Eigen::Vector3d extent;
	EXPECT_NO_THROW(sweep->localBoundingBox(false, true, pose, extent));
	// The volume, 20 * 7.5 * 4 = 600 mm^3, does not depend on which axis of the oriented box takes
	// which side.
	EXPECT_NEAR(extent.prod(), 20.0 * 7.5 * 4.0, 1e-6);
}

TEST(UltrasoundSweep, EmptySweepsAndSelectionsGiveNoNaN)
{
	InspectableSweep empty;
	EXPECT_TRUE(empty.boundingBox(false, true, Eigen::Matrix4d::Identity()).isEmpty());
	// With no frames there is no mean centre or normal to form, and dividing by a count of zero
	// would give NaN. Identity is the expected answer.
	EXPECT_EQ(empty.mainAxisTransformation(false, true), Eigen::Matrix4d::Identity());
	EXPECT_EQ(empty.transformationForAxisAlignment(), Eigen::Matrix4d::Identity());

	InspectableSweep sweep;
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 4; ++i)
	{
		sweep.add(makeFrame(20, 10));
		tracking->add(translationMatrix(0, 0, i));
	}
	sweep.addTracking(std::move(tracking));
	// Nothing is selected although four frames exist, so a call limited to the selection has as
	// little to go on as one on an empty sweep.
	sweep.setSelection(Selection());
	EXPECT_FALSE(hasNaN(sweep.mainAxisTransformation(true, true)));
	EXPECT_FALSE(hasNaN(sweep.mainAxisTransformation(false, false)));
	EXPECT_EQ(sweep.transformationForAxisAlignment(), Eigen::Matrix4d::Identity());
	// Asked to read an empty selection as every frame: between the first and the last.
	Eigen::Matrix4d between = Eigen::Matrix4d::Identity();
	// The frames lie at z = 0, 1, 2 and 3, so halfway is (0 + 3) / 2 = 1.5.
	between(2, 3) = 1.5;
	EXPECT_TRUE(sweep.transformationForAxisAlignment(Selection::EmptyIsAll).isApprox(between));
	Eigen::Matrix4d pose;
	Eigen::Vector3d extent;
	// Eigen leaves `pose` and `extent` uninitialised, so this call has to write both even when it
	// finds no frame.
	sweep.localBoundingBox(true, true, pose, extent);
	EXPECT_FALSE(hasNaN(pose));
	EXPECT_FALSE(extent.hasNaN());
}

TEST(UltrasoundSweep, MainAxisFollowsTheSweepDirection)
{
	// Frames in the x-y plane stepping along z: the main axis is z, and the
	// oriented box is as long as the sweep.
	auto sweep = makeSweep<InspectableSweep>(11, 40, 30, Eigen::Vector3d(0.5, 0.25, 1.0), 3.0);
	Eigen::Matrix4d m = sweep->mainAxisTransformation(false, false);
	EXPECT_NEAR(std::abs(m(2, 2)), 1.0, 1e-9);
	// Eleven poses from z = 0 to 30 have their mean at 15. The extra brackets keep the comma in
	// block<3, 1> from splitting the macro's argument.
	EXPECT_TRUE((m.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(0, 0, 15))));
	EXPECT_NEAR((m.block<3, 3>(0, 0).determinant()), 1.0, 1e-9);

	Eigen::Matrix4d pose;
	Eigen::Vector3d extent;
	sweep->localBoundingBox(false, false, pose, extent);
	EXPECT_NEAR(extent.z(), 30.0, 1e-9);
	// The box may lie turned within the frame plane, with x and y swapped; their product stays 150
	// mm^2.
	EXPECT_NEAR(extent.x() * extent.y(), 20.0 * 7.5, 1e-6);
}

TEST(UltrasoundSweep, MainAxisOfTiltedFramesBlendsTravelAndNormalOnTheNormalsSide)
{
	// 11 frames of 20 x 7.5 mm stepping 3 mm along d = (1, 0, 1)/sqrt(2),
	// the frames facing +z (or, turned half round y, -z). The centres vary by
	// 9 * (11^2 - 1) / 12 = 90 mm^2 along d; against a quarter of the frame
	// area (37.5 mm^2) that weighs d by k = 2.4 beside the mean normal, on the
	// normal's side whichever way round the frames were recorded.
	const Eigen::Vector3d d = Eigen::Vector3d(1, 0, 1).normalized();
	Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
	// A half turn round y flips x and z together. Flipping z alone would mirror the frame and be
	// no rotation.
	turned.block<3, 3>(0, 0) = Eigen::Vector3d(-1, 1, -1).asDiagonal();
	struct Case
	{
		const char* name;
		Eigen::Matrix4d orientation;
		bool reversed;
		Eigen::Vector3d normal;
	};
	const Case cases[] = {
		{"facing +z", Eigen::Matrix4d::Identity(), false, Eigen::Vector3d::UnitZ()},
		{"facing +z, recorded backwards", Eigen::Matrix4d::Identity(), true, Eigen::Vector3d::UnitZ()},
		{"facing -z", turned, false, -Eigen::Vector3d::UnitZ()},
		{"facing -z, recorded backwards", turned, true, -Eigen::Vector3d::UnitZ()},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		InspectableSweep sweep;
		auto tracking = std::make_unique<TrackingSequence>();
		for (int i = 0; i < 11; ++i)
		{
			sweep.add(makeFrame(40, 30, uint32_t(i), 7, Eigen::Vector3d(0.5, 0.25, 1.0)));
			// Backwards, frame 0 lies at 30 mm and frame 10 at 0: the same places in the opposite
			// order, so the mean stays at 15 * d.
			const Eigen::Vector3d at = 3.0 * (c.reversed ? 10 - i : i) * d;
			tracking->add(translationMatrix(at.x(), at.y(), at.z()) * c.orientation);
		}
		sweep.addTracking(std::move(tracking));
		const Eigen::Matrix4d m = sweep.mainAxisTransformation(false, false);
		const double k = 2.4;
		// d is turned to the normal's side before the two are added, or they would partly cancel.
		// Facing +z the sum is (1.697, 0, 2.697), normalised (0.533, 0, 0.846); facing -z it is
		// the exact opposite.
		const Eigen::Vector3d z = (k * (d.dot(c.normal) > 0 ? d : Eigen::Vector3d(-d)) + c.normal).normalized();
		const Eigen::Vector3d axisX = m.block<3, 1>(0, 0), axisY = m.block<3, 1>(0, 1), axisZ = m.block<3, 1>(0, 2), origin = m.block<3, 1>(0, 3);
		const Eigen::Vector3d frameX = c.orientation.block<3, 1>(0, 0);
		EXPECT_TRUE(axisZ.isApprox(z, 1e-9)) << m;
		EXPECT_GT(axisZ.dot(c.normal), 0.0);
		// The frame's x axis settles the roll about the main axis: y is perpendicular to it and to
		// z, and x then completes the right-handed set.
		EXPECT_TRUE(axisY.isApprox(z.cross(frameX).normalized(), 1e-9)) << m;
		EXPECT_TRUE(axisX.isApprox(axisY.cross(axisZ), 1e-9)) << m;
		EXPECT_TRUE(origin.isApprox(15.0 * d, 1e-9)) << m;
	}
}

TEST(UltrasoundSweep, AxisAlignmentUsesTheSelectedFrames)
{
	// Frames rotated 90 degrees about z: their x axis is world y.
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
	rotation.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	for (int i = 0; i < 5; ++i)
	{
		sweep->add(makeFrame(10, 10));
		Eigen::Matrix4d m = rotation;
		m(2, 3) = 10.0 * i;
		tracking->add(m);
	}
	sweep->addTracking(std::move(tracking));
	sweep->setSelection(Selection({1, 2, 3}));
	// The selected frames lie at z = 10, 20 and 30, so the origin is expected at 20. The first
	// three columns are the frames' own axes in world coordinates.
	Eigen::Matrix4d a = sweep->transformationForAxisAlignment();
	EXPECT_TRUE((a.block<3, 1>(0, 0).isApprox(Eigen::Vector3d(0, 1, 0))));
	EXPECT_TRUE((a.block<3, 1>(0, 1).isApprox(Eigen::Vector3d(-1, 0, 0))));
	EXPECT_TRUE((a.block<3, 1>(0, 2).isApprox(Eigen::Vector3d(0, 0, 1))));
	EXPECT_TRUE((a.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(0, 0, 20))));
}

TEST(UltrasoundSweep, SetSizeKeepsThePixelGeometry)
{
	auto sweep = makeSweep(2, 40, 30, Eigen::Vector3d(0.5, 0.25, 1.0));
	sweep->setFrameGeometry(convexGeometry());
	auto pixelBefore = sweep->frameGeometry(CoordinateSystem::Pixel);
	int signals = 0;
	sweep->geometryChanged.connect([&](const UltrasoundSweep*) { ++signals; });

	sweep->setSize(40.0, 15.0, true);    // spacing doubles: 1.0 x 0.5 mm
	EXPECT_NEAR(sweep->img(0)->spacing().x(), 1.0, 1e-12);
	EXPECT_EQ(signals, 1);
	auto pixelAfter = sweep->frameGeometry(CoordinateSystem::Pixel);
	EXPECT_TRUE(pixelAfter->offset().isApprox(pixelBefore->offset()));
	EXPECT_NEAR(pixelAfter->asConvex()->longRadius(), pixelBefore->asConvex()->longRadius(), 1e-9);
	EXPECT_NEAR(pixelAfter->asConvex()->openingAngle(), pixelBefore->asConvex()->openingAngle(), 1e-9);
	// The stored descriptor has to follow the new spacing; with the old one the millimetres below
	// would come out at half the size.
	EXPECT_EQ(sweep->frameGeometry().imgDesc(), sweep->img(-1)->descriptor());
	auto mm = sweep->frameGeometry(CoordinateSystem::Image);
	// Millimetres count from the image's middle at pixel (19.5, 14.5): x = 0.5 * 1.0 = 0.5 and y =
	// -12.5 * 0.5 = -6.25.
	EXPECT_TRUE(mm->offset().isApprox(Eigen::Vector2d((20 - 19.5) * 1.0, (2 - 14.5) * 0.5)));

	// Without frames the base resizes nothing and the failure is logged.
	UltrasoundSweep empty;
	Log::CaptureSink log;
	// The exception must not leave setSize: an uncaught one would fail the test before the log is
	// read.
	empty.setSize(10, 10, true);
	EXPECT_TRUE(log.contains(4, "Cannot create frame geometry on empty UltrasoundSweep"));
}

TEST(UltrasoundSweep, CloneCopiesFramesTrackingAndGeometry)
{
	auto sweep = makeSweep(3);
	sweep->setFrameGeometry(convexGeometry());
	auto copy = sweep->clone();
	const SharedImageSet& copied = *copy;
	// typeid on a reference to the base gives the dynamic type, so a clone cut down to a
	// SharedImageSet would be noticed.
	EXPECT_EQ(typeid(copied), typeid(UltrasoundSweep));
	ASSERT_EQ(copy->size(), 3);
	EXPECT_DOUBLE_EQ(copy->matrix(2)(2, 3), 2.0);
	EXPECT_TRUE(copy->frameGeometry() == sweep->frameGeometry());
	// The copy listens to its own component, not to the original's.
	int signals = 0;
	copy->geometryChanged.connect([&](const UltrasoundSweep*) { ++signals; });
	sweep->setFrameGeometry(convexGeometry());
	EXPECT_EQ(signals, 0);
	copy->setFrameGeometry(convexGeometry());
	EXPECT_EQ(signals, 1);
}

TEST(UltrasoundSweep, TypedGivesOnlyByteFramesInRange)
{
	auto sweep = makeSweep(2, 4, 4);
	ImageDescriptor floatDesc(5126, 4, 4, 1, 1);
	sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<float>>(floatDesc))));
	EXPECT_NE(sweep->typed(0), nullptr);
	// -1 asks for the focus frame, other negative indices give null. Index 2 is the float frame,
	// which the sweep holds but typed() turns down, and 3 is past the end.
	EXPECT_NE(sweep->typed(-1), nullptr);
	EXPECT_EQ(sweep->typed(2), nullptr);
	EXPECT_EQ(sweep->typed(3), nullptr);
	EXPECT_EQ(sweep->typed(-2), nullptr);
	UltrasoundSweep empty;
	EXPECT_EQ(empty.typed(-1), nullptr);
}

namespace {

/// A 4 x 3 x 5 volume with spacing (1, 2, 3) whose slices z = 1 and z = 3
/// and rows y = 0 hold data.
template <typename T>
TypedImage<T> testVolume(T value)
{
	ImageDescriptor desc(std::is_same_v<T, float> ? 5126 : 5121, 4, 3, 5, 1);
	desc.setSpacing(Eigen::Vector3d(1, 2, 3), true);
	TypedImage<T> volume(desc);
	// The voxels not written here have to read as zero, since that is what makes the other slices
	// empty.
	for (int z : {1, 3})
		for (int x = 0; x < 4; ++x)
			volume.at(x, 0, z) = value;
	return volume;
}

}    // namespace

TEST(UltrasoundSweep, FromVolumeCutsNonEmptySlices)
{
	{
		SCOPED_TRACE("axis 2");
		UltrasoundSweep sweep;
		int signals = 0;
		sweep.geometryChanged.connect([&](const UltrasoundSweep*) { ++signals; });
		sweep.fromVolume(testVolume<uint8_t>(200), 2);
		// Slices 0, 2 and 4 are empty and dropped, but the poses still follow the slice numbers in
		// the volume, 1 and 3.
		ASSERT_EQ(sweep.size(), 2);
		ASSERT_EQ(sweep.numTracking(), 1);
		// z * 3 - 3 * 5 / 2
		EXPECT_DOUBLE_EQ(sweep.matrix(0)(2, 3), 3.0 - 7.5);
		EXPECT_DOUBLE_EQ(sweep.matrix(1)(2, 3), 9.0 - 7.5);
		EXPECT_EQ(sweep.img(0)->width(), 4);
		EXPECT_EQ(sweep.img(0)->height(), 3);
		EXPECT_TRUE(sweep.img(0)->spacing().isApprox(Eigen::Vector3d(1, 2, 1)));
		EXPECT_EQ(sweep.typed(0)->at(2, 0), 200);
		EXPECT_EQ(sweep.typed(0)->at(2, 1), 0);
		EXPECT_EQ(signals, 1);
		EXPECT_TRUE(sweep.frameGeometry().isLinear());
	}
	{
		SCOPED_TRACE("axis 1, float");
		UltrasoundSweep sweep;
		auto volume = testVolume<float>(300.7f);
		// Cut towards zero this is -1, whose low byte is 255; rounding down would give -2 and so
		// 254.
		volume.at(0, 0, 3) = -1.5f;
		sweep.fromVolume(volume, 1);
		// Only row y = 0 holds data; its frame is the x-z plane.
		ASSERT_EQ(sweep.size(), 1);
		EXPECT_EQ(sweep.img(0)->height(), 5);
		EXPECT_TRUE(sweep.img(0)->spacing().isApprox(Eigen::Vector3d(1, 3, 1)));
		EXPECT_EQ(sweep.typed(0)->at(1, 1), 44);     // 300 & 0xFF
		EXPECT_EQ(sweep.typed(0)->at(0, 3), 255);    // -1 & 0xFF
		EXPECT_EQ(sweep.typed(0)->at(1, 0), 0);
		Eigen::Matrix4d m = sweep.matrix(0);
		EXPECT_TRUE((m.block<3, 1>(0, 1).isApprox(Eigen::Vector3d(0, 0, 1))));
		// Row y = 0 at 2 mm spacing, less half of the volume's 3 * 2 mm.
		EXPECT_DOUBLE_EQ(m(1, 3), 0.0 - 3.0);
	}
	{
		SCOPED_TRACE("axis 1 runs from the last row down");
		UltrasoundSweep sweep;
		auto volume = testVolume<uint8_t>(1);
		// Fills a second row, y = 2, which has to become frame 0. It lies at 2 * 2 - 3 = 1 mm, row
		// 0 at -3 mm.
		volume.at(0, 2, 0) = 9;
		sweep.fromVolume(volume, 1);
		ASSERT_EQ(sweep.size(), 2);
		EXPECT_GT(sweep.matrix(0)(1, 3), sweep.matrix(1)(1, 3));
		EXPECT_EQ(sweep.typed(0)->at(0, 0), 9);
	}
	{
		SCOPED_TRACE("all zero and axis 0");
		UltrasoundSweep sweep;
		sweep.fromVolume(testVolume<uint8_t>(0), 2);
		EXPECT_EQ(sweep.size(), 0);
		EXPECT_EQ(sweep.numTracking(), 1);
		EXPECT_FALSE(sweep.components().get<FrameGeometryMetadata>()->frameGeometry());
		// This volume holds data, so the missing frames are due to the axis. The call must leave
		// the sweep as it was, without a second tracking stream.
		sweep.fromVolume(testVolume<uint8_t>(5), 0);
		EXPECT_EQ(sweep.size(), 0);
		EXPECT_EQ(sweep.numTracking(), 1);
	}
}

/*
 * Sends sweeps through a save and load in memory and checks what comes back, for the current block
 * format and for older ones. saveAndLoad registers one LegacyBlockWriter per process. While its
 * static pointer refers to a LegacyBlock, saving uses that block's header, type and, if given,
 * components; otherwise it writes as the base class does. Reading is the base class's in both
 * cases. The pointer is plain shared state, so saves must not run on several threads at once.
 */
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include "SweepTestSupport.h"
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FrameGeometry3D.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/RawDataComponent.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

/// How an older program would have written a sweep block: the legacy header,
/// the block type and the stored components are given by the test.
struct LegacyBlock
{
	// 255 stands for a header without a geometry, so a default block leaves the stored components
	// as the only source of one.
	int32_t type = 255;
	// In pixels, with centerY counted upwards from the bottom edge of the frame. The loader
	// compares `comparison` with centerY to mark linear blocks as top-down.
	double centerX = 0, centerY = 0, length1 = 0, length2 = 0, angle = 0, bottomCurvature = 0, comparison = 0;
	unsigned blockType = 28;
	// When empty, the sweep's real components are saved next to the legacy header.
	std::optional<Properties> components;
};

/// The sweep plug-in that writes `active` blocks the old way; reading is the
/// sweep plug-in's own. Without an active block it is the sweep plug-in.
class LegacyBlockWriter : public SweepTalvorenFilePlugin
{
public:
	// Not owned. Has to be null again before the block it points to goes away.
	static inline const LegacyBlock* active = nullptr;

	unsigned blockType(const Data* data) override
	{
		const unsigned type = SweepTalvorenFilePlugin::blockType(data);
		// Type 0 means that the base class does not take this data. It is passed on unchanged, so
		// that the test writer does not claim other kinds of data.
		if (active && type != 0)
		{
			setBlockType(active->blockType);
			return active->blockType;
		}
		return type;
	}

	bool write(const Data* data, TalvorenFileOutputStream& stream) override
	{
		if (!active)
			return SweepTalvorenFilePlugin::write(data, stream);
		// These fields belong to the base class, and the call at the end writes them, so they must
		// be filled first.
		m_legacyType = active->type;
		m_legacyCenterX = active->centerX;
		m_legacyCenterY = active->centerY;
		m_legacyLength1 = active->length1;
		m_legacyLength2 = active->length2;
		m_legacyAngle = active->angle;
		m_legacyBottomCurvature = active->bottomCurvature;
		m_legacyComparison = active->comparison;
		return saveTrackingSequencesAndMeta(dynamic_cast<const TrackedSharedImageSet*>(data), stream);
	}

	std::unique_ptr<Properties> customPropertiesToSave(const Data* data) override
	{
		if (active && active->components)
			return std::make_unique<Properties>(*active->components);
		return SweepTalvorenFilePlugin::customPropertiesToSave(data);
	}
};

// Tests share one process and one plug-in list, so a plain call from each test would add the
// writer again and again.
void registerOnce()
{
	static std::once_flag once;
	std::call_once(once, [] {
		registerSweepDataComponents(DataComponentFactory::get());
		TalvorenFile::addPlugin(std::make_unique<LegacyBlockWriter>());
	});
}

std::unique_ptr<UltrasoundSweep> saveAndLoad(const UltrasoundSweep& sweep, const LegacyBlock* legacy = nullptr)
{
	registerOnce();
	ByteBuffer bytes;
	{
		TalvorenFile file(bytes);
		// Set for the save alone and cleared before anything else runs, so that loading and later
		// saves do not see it.
		LegacyBlockWriter::active = legacy;
		const bool saved = file.save(sweep);
		LegacyBlockWriter::active = nullptr;
		EXPECT_TRUE(saved) << file.error();
	}
	// A failed load gives null here, as does a file without a sweep below; callers assert on the
	// result.
	auto loaded = TalvorenFile::load(bytes.view(), -1);
	if (!loaded)
		return nullptr;
	return loaded->extractFirst<UltrasoundSweep>();
}

/// 64 x 48 frames of 0.5 x 0.25 mm.
std::unique_ptr<UltrasoundSweep> legacySweep(int frames = 3)
{
	// That makes 32 x 12 mm. The pixels are twice as wide as they are high, so angles differ
	// between pixels and millimetres.
	return makeSweep(frames, 64, 48, Eigen::Vector3d(0.5, 0.25, 1.0));
}

// Kinds 0 to 4 are linear, convex, steered convex, sector and circular; other numbers give
// circular too.
std::unique_ptr<FrameGeometry> geometryOfKind(int kind, CoordinateSystem cs)
{
	// Lengths shrink to a quarter in millimetres so that they suit the smaller frame. Angles are
	// the same in both systems and are not scaled.
	const double unit = cs == CoordinateSystem::Pixel ? 1.0 : 0.25;
	switch (kind)
	{
	case 0:
	{
		auto g = std::make_unique<FrameGeometryLinear>(cs);
		g->setOffset(Eigen::Vector2d(1, -2) * unit);
		g->setWidth(30 * unit);
		g->setDepth(40 * unit);
		g->setSteeringAngle(5);
		return g;
	}
	case 1:
	{
		auto g = std::make_unique<FrameGeometryConvex>(cs);
		g->setOffset(Eigen::Vector2d(2, 3) * unit);
		g->setShortRadius(10 * unit);
		g->setLongRadius(50 * unit);
		g->setOpeningAngle(30);
		return g;
	}
	case 2:
	{
		auto g = std::make_unique<FrameGeometryConvexSteered>(cs);
		g->setShortRadius(10 * unit);
		g->setLongRadius(45 * unit);
		g->setOpeningAngle(25);
		g->setSteeringAngle(-7);
		g->setTopDown(false);
		return g;
	}
	case 3:
	{
		auto g = std::make_unique<FrameGeometrySector>(cs);
		g->setShortRadius(4 * unit);
		g->setLongRadius(44 * unit);
		g->setOpeningAngle(35);
		g->setBottomCurvature(0.5);
		return g;
	}
	default:
	{
		auto g = std::make_unique<FrameGeometryCircular>(cs);
		g->setOffset(Eigen::Vector2d(3, 4) * unit);
		g->setShortRadius(2 * unit);
		g->setLongRadius(20 * unit);
		return g;
	}
	}
}

}    // namespace

TEST(SweepTalvorenFilePlugin, BlockTypes)
{
	SweepTalvorenFilePlugin plugin;
	// 28 is the plain sweep. Adding 64 marks a bottom-up block (92), adding 256 one with
	// timestamps (284), and both together give 348.
	for (unsigned type : {28u, 92u, 284u, 348u})
		EXPECT_NE(plugin.create(type, 1), nullptr) << type;
	// A known type is still refused when the second argument is 0.
	EXPECT_EQ(plugin.create(28, 0), nullptr);
	// An extra bit is refused (29 = 28 + 1, 60 = 28 + 32, 156 = 28 + 128), and so is a missing one
	// (12 and 4).
	for (unsigned type : {29u, 156u, 12u, 4u, 60u})
		EXPECT_EQ(plugin.create(type, 1), nullptr) << type;
	auto created = plugin.create(92, 1);
	EXPECT_TRUE(dynamic_cast<UltrasoundSweep*>(created.get()));

	auto sweep = makeSweep(2);
	EXPECT_EQ(plugin.blockType(sweep.get()), 28u);
	// A timestamp on a single frame is enough to change the type from 28 to 284.
	sweep->setTimestamp(1.5, 0);
	EXPECT_EQ(plugin.blockType(sweep.get()), 284u);
	TrackedSharedImageSet plain;
	// A tracked set that is not a sweep is left to other plug-ins.
	EXPECT_EQ(plugin.blockType(&plain), 0u);
	UltrasoundSweepRingBuffer buffer;
	// A ring buffer is written under the same type as an ordinary sweep.
	EXPECT_EQ(plugin.blockType(&buffer), 28u);
}

// A sweep of every geometry kind, in pixels and millimetres, with and without
// timestamps, with its metadata, 3D probe geometry and raw IQ sets, comes back
// from the native data file equal.
TEST(SweepTalvorenFilePlugin, SweepsRoundTrip)
{
	// Five kinds, two unit systems and two timestamp settings make 20 round trips.
	for (int kind = 0; kind < 5; ++kind)
		for (CoordinateSystem cs : {CoordinateSystem::Pixel, CoordinateSystem::Image})
			for (bool timestamps : {false, true})
			{
				SCOPED_TRACE(testing::Message() << "kind " << kind << " cs " << int(cs) << " timestamps " << timestamps);
				auto sweep = legacySweep(3);
				sweep->setName("Sweep");
				if (timestamps)
					for (int i = 0; i < 3; ++i)
						sweep->setTimestamp(10.0 + i, i);
				sweep->tracking()->setCalibration(translationMatrix(0, 1, 2));
				sweep->setFrameGeometry(geometryOfKind(kind, cs));

				auto meta = std::make_unique<UltrasoundMetadata>();
				meta->probe = "C5-2";
				meta->endDepth = 80.0;
				sweep->components().add(std::move(meta));
				auto probe3d = std::make_unique<FrameGeometry3D>();
				probe3d->convex.emplace().zAxialMin = 12.0;
				sweep->components().add(std::move(probe3d));
				auto raw = std::make_unique<RawDataComponent>();
				auto iq = std::make_unique<SharedImageSet>();
				iq->setName("IQ");
				iq->add(makeFrame(8, 16, 42));
				raw->addRawData(std::move(iq), RawDataComponent::IQ);
				sweep->components().add(std::move(raw));

				auto loaded = saveAndLoad(*sweep);
				ASSERT_TRUE(loaded);
				EXPECT_EQ(loaded->name(), "Sweep");
				ASSERT_EQ(loaded->size(), 3);
				EXPECT_EQ(loaded->hasTimestamps(), timestamps);
				for (int i = 0; i < 3; ++i)
				{
					// The tag in the pixels equals the frame's index, which shows that the frames
					// came back in order.
					EXPECT_EQ(frameTag(*loaded->get(i)), uint32_t(i));
					EXPECT_TRUE(loaded->matrix(i).isApprox(sweep->matrix(i)));
					if (timestamps)
					{
						EXPECT_EQ(loaded->timestamp(i), 10.0 + i);
					}
				}
				const FrameGeometry& g = loaded->frameGeometry();
				const FrameGeometry& written = sweep->frameGeometry();
				// The references are needed: typeid looks at the actual class behind a reference,
				// so this compares the stored kinds and not the common base.
				EXPECT_EQ(typeid(g), typeid(written));
				EXPECT_EQ(g.coordinateSystem(), cs);
				EXPECT_TRUE(g == sweep->frameGeometry());
				EXPECT_TRUE(loaded->components().get<UltrasoundMetadata>()->equals(*sweep->components().get<UltrasoundMetadata>()));
				EXPECT_TRUE(loaded->components().get<FrameGeometry3D>()->equals(*sweep->components().get<FrameGeometry3D>()));
				const auto* rawLoaded = loaded->components().get<RawDataComponent>();
				ASSERT_NE(rawLoaded, nullptr);
				EXPECT_TRUE(rawLoaded->equals(*sweep->components().get<RawDataComponent>()));
				EXPECT_EQ(rawLoaded->type(0), RawDataComponent::IQ);
			}
}

TEST(SweepTalvorenFilePlugin, LegacyTypesBecomeGeometries)
{
	struct Case
	{
		const char* name;
		int32_t type;
		double centerY;
		double angle;
		const std::type_info* expected;    // null: the default whole-frame geometry
	};
	// Frames are 64 x 48 pixels; the apex 10 pixels above the top edge.
	const std::vector<Case> cases = {
		{"100 is linear", 100, 40, 0, &typeid(FrameGeometryLinear)},
		{"101 is sector", 101, 58, 30, &typeid(FrameGeometrySector)},
		{"102 is convex", 102, 58, 30, &typeid(FrameGeometryConvex)},
		{"103 is refused", 103, 58, 30, nullptr},
		{"50 is linear", 50, 40, 0, &typeid(FrameGeometryLinear)},
		{"-1 is convex", -1, 58, 30, &typeid(FrameGeometryConvex)},
		{"255 carries none", 255, 58, 30, nullptr},
		{"104 carries none", 104, 58, 30, nullptr},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = legacySweep();
		LegacyBlock legacy;
		legacy.type = c.type;
		legacy.centerX = 32;
		legacy.centerY = c.centerY;
		legacy.length1 = 5;
		legacy.length2 = 40;
		legacy.angle = c.angle;
		// Differs from both centre heights used here, 40 and 58, so no block counts as top-down by
		// its comparison value.
		legacy.comparison = -1;
		Log::CaptureSink log;
		auto loaded = saveAndLoad(*sweep, &legacy);
		ASSERT_TRUE(loaded);
		const FrameGeometry& g = loaded->frameGeometry();
		if (!c.expected)
		{
			ASSERT_TRUE(g.isLinear());
			// The fallback covers the 64 x 48 frame from edge to edge. With pixel centres on whole
			// numbers, the middle of the columns is 31.5 and the top edge is -0.5.
			EXPECT_DOUBLE_EQ(g.asLinear()->width(), 64.0);
			EXPECT_EQ(g.offset(), Eigen::Vector2d(31.5, -0.5));
			// Only type 103 is reported at level 4; 255 and 104 fall back to the default without
			// such an entry.
			EXPECT_EQ(log.count(4) > 0, c.type == 103);
			continue;
		}
		EXPECT_EQ(typeid(g), *c.expected);
		EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Pixel);
		EXPECT_EQ(g.imgDesc(), loaded->img(-1)->descriptor());
		if (g.isLinear())
		{
			// The band's centre 40 pixels above the bottom, half its depth below the face.
			EXPECT_EQ(g.offset(), Eigen::Vector2d(32, 48 - 40 - 20));
			// For a linear block the first length is the width and the second the depth, here 5
			// and 40.
			EXPECT_DOUBLE_EQ(g.asLinear()->width(), 5.0);
		}
		else
		{
			EXPECT_TRUE(g.isTopDown());
			// The apex is 58 above the bottom of 48 rows, so at row 48 - 58 = -10. The offset lies
			// one short radius of 5 further down, at -5.
			EXPECT_EQ(g.offset(), Eigen::Vector2d(32, -10 + 5));
		}
	}
}

TEST(SweepTalvorenFilePlugin, LegacyAnglesHoldInMillimetres)
{
	// The sign tells the loader what the stored angle means: positive is an angle in millimetres,
	// negative one in pixels whose size is taken as it is.
	for (double angle : {30.0, -30.0})
	{
		SCOPED_TRACE(angle);
		auto sweep = legacySweep();
		LegacyBlock legacy;
		legacy.type = 102;
		legacy.centerX = 32;
		legacy.centerY = 58;
		legacy.length1 = 5;
		legacy.length2 = 40;
		legacy.angle = angle;
		auto loaded = saveAndLoad(*sweep, &legacy);
		ASSERT_TRUE(loaded);
		const FrameGeometry& g = loaded->frameGeometry();
		ASSERT_TRUE(g.isConvex());
		EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Pixel);
		// With pixels of 0.5 x 0.25 mm, a side at 30 degrees in millimetres leans only about 16.1
		// degrees in pixels, and one at 30 degrees in pixels leans about 49.1 degrees in
		// millimetres.
		const double mmAngle = loaded->frameGeometry(CoordinateSystem::Image)->asConvex()->openingAngle();
		if (angle > 0)
			EXPECT_NEAR(mmAngle, 30.0, 1e-9);    // corrected: the pixel angle differs
		else
		{
			EXPECT_NEAR(g.asConvex()->openingAngle(), 30.0, 1e-12);    // as stored, in pixels
			EXPECT_GT(std::abs(mmAngle - 30.0), 1.0);
		}
	}
}

TEST(SweepTalvorenFilePlugin, LegacyLinearBlocksMarkTopDown)
{
	struct Case
	{
		int32_t type;
		double centerY;
		double comparison;
		bool topDown;
	};
	// A gap of 1e-11 counts as equal and one of 0.001 does not. Types 102 and 255 stay unmarked
	// even when the two values are the same.
	const std::vector<Case> cases = {
		{50, 40, 40 + 1e-11, true},
		{50, 40, 40.001, false},
		{102, 40, 40, false},
		{255, 40, 40, false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.type << " " << c.comparison);
		auto sweep = legacySweep();
		LegacyBlock legacy;
		legacy.type = c.type;
		legacy.centerX = 32;
		legacy.centerY = c.centerY;
		legacy.length1 = 5;
		legacy.length2 = 20;
		legacy.angle = 20;
		legacy.comparison = c.comparison;
		auto loaded = saveAndLoad(*sweep, &legacy);
		ASSERT_TRUE(loaded);
		// The fallback is false, so a missing property and a stored false both count as not
		// marked.
		EXPECT_EQ(loaded->properties().param<bool>("topDown", false), c.topDown);
	}
}

TEST(SweepTalvorenFilePlugin, OlderComponentsAreTranslated)
{
	registerOnce();
	// Metadata only under the older name, with the flat geometry keys that
	// older files kept there.
	Properties flat;
	// 2 selects a convex geometry. The lengths beside it are in millimetres.
	flat.setParam("geometry", 2);
	flat.setParam("depth", 40.0);
	flat.setParam("convexRadius", 10.0);
	// The full angle between the two sides; the geometry keeps half of it, 30 degrees.
	flat.setParam("angle", 60.0);
	flat.setParam("isUpsideDown", true);
	flat.setParam("probe", "C5-2");
	flat.setParam("scanConverted", true);

	struct Case
	{
		const char* name;
		const char* blockName;
		bool perFrame;
	};
	for (const Case& c : {Case{"cephasonics", "CephasonicsMetadata", false}, Case{"metadata", "UltrasoundMetadata", false},
						  Case{"metadata per frame", "UltrasoundMetadata", true}})
	{
		SCOPED_TRACE(c.name);
		Properties components("DataComponents");
		Properties* target = &components;
		if (c.perFrame)
		{
			// Each child, named by frame number, holds the components of one frame. There are
			// three, as many as the sweep has frames, and only the first gets content.
			Properties* list = components.addSubProperties("ElementwiseDataComponentList");
			target = list->addSubProperties("0");
			list->addSubProperties("1");
			list->addSubProperties("2");
		}
		Properties stored = flat;
		stored.setName(c.blockName);
		target->addSubProperties(stored);

		// The header type stays 255, so the geometry can only come from the flat keys. The
		// components are copied here, so they must be complete by now.
		LegacyBlock legacy;
		legacy.components = components;
		auto loaded = saveAndLoad(*legacySweep(), &legacy);
		ASSERT_TRUE(loaded);
		// The metadata stays where it was stored, on frame 0 or on the sweep, while the geometry
		// read from it always goes to the sweep.
		const DataComponentList& list = c.perFrame ? loaded->components(0) : loaded->components();
		const auto* meta = list.get<UltrasoundMetadata>();
		ASSERT_NE(meta, nullptr);
		EXPECT_EQ(meta->probe, "C5-2");
		const FrameGeometry& g = loaded->frameGeometry();
		ASSERT_TRUE(g.isConvex());
		EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Image);
		EXPECT_DOUBLE_EQ(g.asConvex()->openingAngle(), 30.0);
		EXPECT_EQ(g.imgDesc(), loaded->img(-1)->descriptor());
		for (int i = 0; i < loaded->size(); ++i)
			EXPECT_EQ(loaded->components(i).get<FrameGeometryMetadata>(), nullptr);
	}
}

TEST(SweepTalvorenFilePlugin, StoredGeometriesAreRepaired)
{
	auto sweep = legacySweep();
	{
		SCOPED_TRACE("a component wins over a legacy description");
		// The block below has no components of its own, so this sector is saved together with a
		// header that describes a convex fan.
		sweep->setFrameGeometry(geometryOfKind(3, CoordinateSystem::Pixel));
		LegacyBlock legacy;
		legacy.type = 102;
		legacy.centerX = 32;
		legacy.centerY = 58;
		legacy.length1 = 5;
		legacy.length2 = 40;
		// A negative angle asks for no correction, so the sector has to come back exactly equal.
		legacy.angle = -30;
		auto loaded = saveAndLoad(*sweep, &legacy);
		ASSERT_TRUE(loaded);
		EXPECT_TRUE(loaded->frameGeometry().isSector());
		EXPECT_TRUE(loaded->frameGeometry() == sweep->frameGeometry());
	}
	{
		SCOPED_TRACE("a linear geometry of width 0 covers the frame");
		// The depth of 10 is replaced as well: the result spans the full frame in both directions
		// and is in millimetres, although this one is in pixels.
		auto zero = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		zero->setWidth(0);
		zero->setDepth(10);
		zero->setIndicatorPos(OrientationIndicatorPosition::Right);
		sweep->setFrameGeometry(std::move(zero));
		auto loaded = saveAndLoad(*sweep);
		ASSERT_TRUE(loaded);
		const FrameGeometry& g = loaded->frameGeometry();
		ASSERT_TRUE(g.isLinear());
		EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Image);
		EXPECT_NEAR(g.asLinear()->width(), 32.0, 1e-9);    // 64 pixels of 0.5 mm
		EXPECT_NEAR(g.depth(), 12.0, 1e-9);                // 48 pixels of 0.25 mm
		// The marker position is carried over to the replacement; only the size and placement are
		// new.
		EXPECT_EQ(g.indicatorPos(), OrientationIndicatorPosition::Right);
	}
	{
		SCOPED_TRACE("a geometry found only on a frame becomes the sweep's");
		auto perFrame = legacySweep();
		// Frames 0 and 2 carry different kinds, so the check for a convex result shows that the
		// first one found is used.
		perFrame->components(0).getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometryOfKind(1, CoordinateSystem::Pixel));
		perFrame->components(2).getOrCreate<FrameGeometryMetadata>().setFrameGeometry(geometryOfKind(3, CoordinateSystem::Pixel));
		auto loaded = saveAndLoad(*perFrame);
		ASSERT_TRUE(loaded);
		EXPECT_TRUE(loaded->frameGeometry().isConvex());
		EXPECT_EQ(loaded->frameGeometry().imgDesc(), loaded->img(-1)->descriptor());
		// The geometries are taken off the frames once the sweep has one, including the sector on
		// frame 2 that was not used.
		for (int i = 0; i < loaded->size(); ++i)
			EXPECT_EQ(loaded->components(i).get<FrameGeometryMetadata>(), nullptr);
	}
}

TEST(SweepTalvorenFilePlugin, ScanlineSweepsKeepTheirScanConvertedDescriptor)
{
	auto sweep = legacySweep();
	auto meta = std::make_unique<UltrasoundMetadata>();
	// The frames now hold scan lines, so their descriptor is the pre-scan one and the descriptor
	// of the fan image has to be kept apart.
	meta->scanConverted = false;
	sweep->components().add(std::move(meta));
	auto geometry = geometryOfKind(1, CoordinateSystem::Image);
	// Differs from the 64 x 48 frames in size and spacing, so a loader that put the frame's
	// descriptor in its place would be noticed.
	ImageDescriptor scanConverted(5121, 200, 150, 1, 1);
	scanConverted.setSpacing(Eigen::Vector3d(0.3, 0.3, 1), true);
	geometry->setImgDesc(scanConverted);
	sweep->setFrameGeometry(std::move(geometry));
	// Setting the geometry has filled in the frame's descriptor as the pre-scan one, which the
	// loaded sweep must show again.
	ASSERT_EQ(sweep->frameGeometry().imgDescPrescan(), sweep->img(-1)->descriptor());

	auto loaded = saveAndLoad(*sweep);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->frameGeometry().imgDesc(), scanConverted);
	EXPECT_EQ(loaded->frameGeometry().imgDescPrescan(), loaded->img(-1)->descriptor());

	// A pixel geometry without a scan-converted descriptor and a legacy angle
	// to correct loads; the correction is skipped with a warning.
	auto noDescriptor = legacySweep();
	noDescriptor->components().add(std::make_unique<UltrasoundMetadata>(*sweep->components().get<UltrasoundMetadata>()));
	// No descriptor is set on it, and the sweep does not supply the frame's, since its frames are
	// scan lines.
	noDescriptor->setFrameGeometry(geometryOfKind(1, CoordinateSystem::Pixel));
	LegacyBlock legacy;
	legacy.type = 102;
	legacy.centerY = 58;
	legacy.length1 = 5;
	legacy.length2 = 40;
	// Positive, so the loader wants to convert it from millimetres, which needs the pixel spacing
	// that is missing here.
	legacy.angle = 30;
	Log::CaptureSink log;
	auto loadedWithout = saveAndLoad(*noDescriptor, &legacy);
	ASSERT_TRUE(loadedWithout);
	EXPECT_TRUE(loadedWithout->frameGeometry().isConvex());
	// The descriptor stays invalid; the loader does not make one up from the scan-line frames.
	EXPECT_FALSE(loadedWithout->frameGeometry().imgDesc().isValid());
	EXPECT_TRUE(log.contains(3, "legacy opening angle"));
}

TEST(SweepTalvorenFilePlugin, EmptySweepsLoad)
{
	// Without a frame there is no height to measure centerY from, so the convex header cannot be
	// turned into a geometry. The load must still succeed.
	UltrasoundSweep empty;
	empty.setName("Empty");
	empty.addTracking(std::make_unique<TrackingSequence>());
	LegacyBlock legacy;
	legacy.type = 102;
	legacy.centerY = 58;
	legacy.length1 = 5;
	legacy.length2 = 40;
	legacy.angle = 30;
	auto loaded = saveAndLoad(empty, &legacy);
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->size(), 0);
	EXPECT_EQ(loaded->name(), "Empty");
	// An empty sweep has no default geometry either, so asking for one throws and callers have to
	// check the size first.
	EXPECT_THROW(loaded->frameGeometry(), std::runtime_error);
}

TEST(SweepTalvorenFilePlugin, BottomUpBlocksFlipTheirGeometry)
{
	auto sweep = legacySweep();
	auto geometry = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	geometry->setOffset(Eigen::Vector2d(10, 5));
	geometry->setShortRadius(2);
	geometry->setLongRadius(8);
	geometry->setOpeningAngle(30);
	sweep->setFrameGeometry(std::move(geometry));
	LegacyBlock legacy;
	// 28 + 64: the same sweep marked as bottom-up. The geometry itself is saved as a component,
	// since this block brings none.
	legacy.blockType = 92;
	auto loaded = saveAndLoad(*sweep, &legacy);
	ASSERT_TRUE(loaded);
	const FrameGeometry& g = loaded->frameGeometry();
	EXPECT_FALSE(g.isTopDown());
	// The row changes sign, from 5 to -5, and the column stays as it was.
	EXPECT_TRUE(g.offset().isApprox(Eigen::Vector2d(10, -5)));
}

TEST(SweepTalvorenFilePlugin, DamagedBlocksLoadNothing)
{
	// Called directly, because this test saves without saveAndLoad and would otherwise depend on
	// another test having run before it.
	registerOnce();
	ByteBuffer bytes;
	{
		TalvorenFile file(bytes);
		ASSERT_TRUE(file.save(*legacySweep()));
	}
	// One cut takes 12 bytes off the end, the other removes the second half of the file.
	for (size_t cut : {size_t(12), bytes.size() / 2})
	{
		ByteBuffer damaged(ByteBufferView(bytes.data(), bytes.size() - cut));
		// A damaged block gives null and not a sweep with only some of its frames.
		EXPECT_EQ(TalvorenFile::load(damaged.view(), -1), nullptr);
	}
}

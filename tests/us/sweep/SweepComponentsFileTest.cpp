/*
 * Saves an image set with a sector geometry, an acquisition record and a separate geometry on its
 * second frame to a buffer in memory, then loads it and compares. The component types are
 * registered first, since the reader has to create them from stored data. The original set and
 * record stay alive to the end, because most checks compare the loaded parts with them.
 */
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/UltrasoundMetadata.h"

#include "sdk/core/ByteBuffer.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;

// The sweep's geometry and acquisition record must come back from the native
// data file exactly as they were written, kind, unit system and all.
TEST(SweepComponentsFile, GeometryAndMetadataSurviveTheNativeDataFile)
{
	registerSweepDataComponents(DataComponentFactory::get());

	SharedImageSet images;
	const auto desc = frameDescriptor(8, 6, {0.3, 0.1});
	images.add(MemImage::create(desc));
	images.add(MemImage::create(desc));

	// Its values differ from one another, and several have no exact binary form, so swapped fields
	// or rounding on the way through the file would show up in the comparison.
	auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
	sector->setImgDesc(desc);
	sector->setImgDescPrescan(frameDescriptor(64, 256));
	sector->setOffset({0.1, -0.25});
	sector->setShortRadius(1.0 / 3.0);
	sector->setLongRadius(0.6);
	sector->setOpeningAngle(37.5);
	sector->setBottomCurvature(0.42);
	sector->setTopDown(false);
	images.components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(sector));

	UltrasoundMetadata metadata;
	metadata.probe = "C5-2";
	metadata.scanConverted = false;
	metadata.startDepth = 0.1;
	metadata.endDepth = 160.0;
	metadata.roi = {1, 2, 3, 4};
	// Stores a copy, so `metadata` remains available as the expected value.
	images.components().add(std::make_unique<UltrasoundMetadata>(metadata));

	// Per-frame geometries as older sweeps carried them.
	auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixel);
	steered->setShortRadius(3);
	steered->setLongRadius(7);
	steered->setOpeningAngle(20);
	steered->setSteeringAngle(-4);
	// Belongs to frame 1 only. The set's own list already holds the sector, so the reader has to
	// keep the two lists apart.
	images.components(1).getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(steered));

	ByteBuffer buffer;
	{
		// The writer goes out of scope before the buffer is read, and a new object does the
		// loading, so nothing can come from the writer's memory.
		TalvorenFile file(buffer);
		ASSERT_TRUE(file.save(images)) << file.error();
	}
	TalvorenFile file(buffer);
	const auto loaded = file.load();
	ASSERT_NE(loaded, nullptr) << file.error();
	// Both frames belong to one set, so the file holds a single data entry.
	ASSERT_EQ(loaded->size(), 1u);
	const auto* back = dynamic_cast<const SharedImageSet*>(loaded->at(0));
	ASSERT_NE(back, nullptr);

	ASSERT_TRUE(hasFrameGeometryMetadata(*back));
	const auto& geometryBack = getFrameGeometryMetadata(*back);
	EXPECT_TRUE(geometryBack == getFrameGeometryMetadata(images));
	const auto* sectorBack = geometryBack.frameGeometry()->asSector();
	ASSERT_NE(sectorBack, nullptr);
	EXPECT_EQ(sectorBack->coordinateSystem(), CoordinateSystem::Image);
	// One third has no finite decimal or binary form, so the exact comparison would fail if the
	// value were stored with too few digits.
	EXPECT_EQ(sectorBack->shortRadius(), 1.0 / 3.0) << "doubles come back bit for bit";
	EXPECT_EQ(sectorBack->imgDescPrescan(), frameDescriptor(64, 256));

	const auto* metadataBack = back->components().get<UltrasoundMetadata>();
	ASSERT_NE(metadataBack, nullptr);
	EXPECT_EQ(*metadataBack, metadata);

	const auto* frameGeometry = back->components(1).get<FrameGeometryMetadata>();
	ASSERT_NE(frameGeometry, nullptr);
	ASSERT_NE(frameGeometry->frameGeometry(), nullptr);
	// Checks the kind by itself: the frame's geometry must still be a steered convex one and not
	// the sector of the whole set.
	EXPECT_NE(frameGeometry->frameGeometry()->asConvexSteered(), nullptr);
	EXPECT_TRUE(*frameGeometry == *images.components(1).get<FrameGeometryMetadata>());
}

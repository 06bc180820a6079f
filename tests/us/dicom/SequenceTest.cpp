/*
 * Checks how the ultrasound region sequence of a data set is read into items and how errors in
 * those items surface. A small struct holds a data set and the module list built on it. Regions
 * are put in before the module is constructed, since construction reads them; a later edit needs
 * an explicit reload. Errors are then followed from an item to its sequence and from there to the
 * module list.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "us/dicom/UltrasoundROIModule.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::Dicom;

namespace {

using Region = UltrasoundROIModule::UltrasoundROI;

/// A region item with every element of the region class.
DcmItem* addRegion(DcmDataset& d)
{
	DcmItem* item = nullptr;
	// Item number -2 asks DCMTK to append a new item, creating the sequence on the first call, so
	// repeated calls add regions in file order.
	d.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, item, -2);
	item->putAndInsertUint16(DCM_RegionSpatialFormat, 1);
	for (const DcmTagKey& tag : {DCM_RegionLocationMinX0, DCM_RegionLocationMinY0, DCM_RegionLocationMaxX1, DCM_RegionLocationMaxY1})
		item->putAndInsertUint32(tag, 10);
	item->putAndInsertSint32(DCM_ReferencePixelX0, 5);
	item->putAndInsertSint32(DCM_ReferencePixelY0, -5);
	item->putAndInsertUint16(DCM_PhysicalUnitsXDirection, 3);
	item->putAndInsertUint16(DCM_PhysicalUnitsYDirection, 3);
	item->putAndInsertFloat64(DCM_PhysicalDeltaX, 0.01);
	item->putAndInsertFloat64(DCM_PhysicalDeltaY, 0.01);
	return item;
}

struct Parent
{
	// Declared before the list, which takes its address: members are built in this order and
	// destroyed in reverse.
	DcmDataset dataset;
	DatasetModuleList list{&dataset};
};

}    // namespace

TEST(DicomSequence, WithoutTheSequenceThereAreNoItemsAndNothingIsSaid)
{
	Parent p;
	// In place before the module is constructed, so that anything said while reading is caught.
	Log::CaptureSink log;
	UltrasoundROIModule module(p.list);
	EXPECT_EQ(module.regions.size(), 0);
	EXPECT_FALSE(module.regions.isValid());
	EXPECT_FALSE(module.regions.exists());
	EXPECT_TRUE(log.entries().empty());
	EXPECT_THROW(module.regions.item(0), std::out_of_range);
}

TEST(DicomSequence, ItemsFollowTheFileAndCheckErrorsNameTheSequence)
{
	Parent p;
	// Replaces the 10 from addRegion, so that the two items can be told apart.
	addRegion(p.dataset)->putAndInsertUint32(DCM_RegionLocationMinX0, 1);
	DcmItem* second = addRegion(p.dataset);
	second->putAndInsertUint32(DCM_RegionLocationMinX0, 2);
	UltrasoundROIModule module(p.list);
	ASSERT_EQ(module.regions.size(), 2);
	EXPECT_TRUE(module.regions.isValid());
	EXPECT_EQ(module.regions[0].regionLocationMinX0.value(), 1);
	EXPECT_EQ(module.regions[1].regionLocationMinX0.value(), 2);
	EXPECT_THROW(module.regions.item(2), std::out_of_range);
	EXPECT_THROW(module.regions.item(-1), std::out_of_range);

	// A mandatory element goes missing and another holds text.
	second->findAndDeleteElement(DCM_RegionSpatialFormat);
	second->findAndDeleteElement(DCM_RegionLocationMaxY1);
	// The tag of RegionLocationMinX0 with a text type in place of its integer one, so that "abc"
	// can be stored at all. The item owns the element once it is inserted.
	auto* text = new DcmLongString(DcmTag(0x0018, 0x6018, EVR_LO));
	text->putString("abc");
	second->insert(text, OFTrue);
	module.regions.loadItems();
	ASSERT_EQ(module.regions.size(), 2);
	EXPECT_FALSE(module.regions.isValid());

	module.regions.checkErrors(false);
	const auto& errors = module.regions.errors();
	// All three come from the second item, in tag order: 6012 missing, 6018 unreadable, 601e
	// missing.
	ASSERT_EQ(errors.size(), 3u);
	EXPECT_EQ(errors[0].message, "Missing mandatory element: (0018,6012) RegionSpatialFormat in sequence SequenceOfUltrasoundRegions");
	EXPECT_EQ(errors[0].code, Error::Missing);
	EXPECT_EQ(errors[0].type, Error::Severe);
	EXPECT_EQ(errors[0].tag.key(), DCM_RegionSpatialFormat);
	EXPECT_EQ(errors[1].message, "Element has invalid value: (0018,6018) RegionLocationMinX0 (abc) in sequence SequenceOfUltrasoundRegions");
	EXPECT_EQ(errors[1].code, Error::Invalid);
	EXPECT_EQ(errors[2].message, "Missing mandatory element: (0018,601e) RegionLocationMaxY1 in sequence SequenceOfUltrasoundRegions");

	// Without this the count below would not belong to the second check alone. Ignoring missing
	// elements leaves one of the three errors, the unreadable text.
	module.regions.clearErrors();
	module.regions.checkErrors(true);
	ASSERT_EQ(module.regions.errors().size(), 1u);
	EXPECT_EQ(module.regions.errors()[0].code, Error::Invalid);

	// The module's check reaches into the sequence.
	p.list.checkErrors(true);
	EXPECT_EQ(p.list.errors().size(), 1u);
}

TEST(DicomSequence, ErrorsOfAnItemReachTheSequencesHandlers)
{
	Parent p;
	addRegion(p.dataset);
	UltrasoundROIModule module(p.list);
	std::vector<std::string> seen;
	module.regions.registerErrorHandler([&](const Error& e) { seen.push_back(e.message); });
	// Raised on the item, while the handler sits on the sequence.
	module.regions[0].registerError(Error(Error::Invalid, Error::Notice, "from the item"));
	EXPECT_EQ(seen, std::vector<std::string>{"from the item"});
}

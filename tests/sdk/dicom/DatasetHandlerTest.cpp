/*
 * Checks how Loader::load divides data sets between DatasetHandler objects and its own image path,
 * and what TagStoreDataComponent and SourceInfoComponent preserve through a Properties block.
 * TakingHandler claims data sets in split() and turns a claimed one into a small image set in
 * load(); what it leaves in rest goes on to the normal image path. The input files come from
 * DicomFixture, and names() reduces a loaded list to strings so that origin and order are compared
 * together. IOD_Registry is shared by the whole process, so the test that registers a creator
 * clears it before and after.
 */
#include "sdk/core/Parameter.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrobow.h>

using namespace Talvoren;
using namespace Talvoren::Dicom;

namespace {

/// Takes the data sets whose Patient Name is "take" and hands out one empty
/// image set named after the setting "label" for each.
class TakingHandler : public DatasetHandler
{
public:
	// When true, a claimed data set is also left for the image path, so one file can yield two
	// image sets.
	Parameter<bool> leave{"leave", false, this};
	Parameter<std::string> label{"label", "handled", this};

	Split split(const Datasets& datasets) override
	{
		Split split;
		for (const auto& d : datasets)
		{
			OFString name;
			// A null entry or a data set without a Patient Name counts as not taken and so ends up
			// in rest; nothing is dropped.
			const bool take = d && d->findAndGetOFString(DCM_PatientName, name).good() && name == "take";
			if (take)
				split.taken.push_back(d);
			if (!take || leave.value())
				split.rest.push_back(d);
		}
		return split;
	}
	std::unique_ptr<OwningDataList> load(const std::shared_ptr<DcmDataset>& dataset, Progress*) override
	{
		auto list = std::make_unique<OwningDataList>();
		auto set = std::make_unique<SharedImageSet>();
		set->setName(label.value());
		set->add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 2, 2))));
		// The source data set travels with the image set inside a tag store.
		set->components().add(std::make_unique<TagStoreDataComponent>(std::vector<std::shared_ptr<DcmDataset>>{dataset}));
		list->add(std::move(set));
		return list;
	}
	std::string name() const override { return "Taking"; }
};

std::vector<std::string> names(OwningDataList& list)
{
	std::vector<std::string> result;
	for (Data* d : list)
		result.push_back(d->name());
	return result;
}

}    // namespace

TEST(DatasetHandler, HandlersReadTheirDataSetsBeforeTheImagePath)
{
	Talvoren::Test::TemporaryDirectory dir;
	const auto taken =
		Talvoren::Test::DicomFixture(4, 4).text(DCM_PatientName, "take").text(DCM_SeriesInstanceUID, "1.2.1").save(dir.path() / "taken.dcm");
	const auto plain =
		Talvoren::Test::DicomFixture(4, 4).text(DCM_PatientName, "other").text(DCM_SeriesInstanceUID, "1.2.2").save(dir.path() / "plain.dcm");
	// A data set only the handler can read: no pixels at all.
	Talvoren::Test::DicomFixture bare(4, 4);
	// The name still matches the handler, but with the pixel element gone the image path has
	// nothing to build an image from.
	bare.text(DCM_PatientName, "take").remove(DCM_PixelData);
	const auto noPixels = bare.save(dir.path() / "bare.dcm");

	TakingHandler handler;
	const std::vector<DatasetHandler*> handlers{&handler};
	// The plain file goes in first, yet "handled" is expected first: results of handlers precede
	// those of the image path.
	const std::vector<std::filesystem::path> both{plain, taken};
	auto list = Loader::load(both, handlers);
	EXPECT_EQ(names(*list), (std::vector<std::string>{"handled", "plain"}));
	// The same handler object is reused, so both settings persist into the following loads. The
	// taken file now appears as "again" from the handler and as "taken" from the image path.
	handler.leave = true;
	handler.label = "again";
	list = Loader::load(both, handlers);
	EXPECT_EQ(names(*list), (std::vector<std::string>{"again", "plain", "taken"}));
	// Since leave is still true, the bare data set also stays in rest. Its missing pixels must not
	// fail the load once the handler has delivered a result for it.
	list = Loader::load(std::vector<std::filesystem::path>{noPixels}, handlers);
	EXPECT_EQ(names(*list), (std::vector<std::string>{"again"}));

	// Without handlers the bare file is what it was: no image.
	EXPECT_THROW(Loader::load(std::vector<std::filesystem::path>{noPixels}, std::vector<DatasetHandler*>{}), std::runtime_error);

	// Registered creators give every default load handlers of its own.
	IOD_Registry::clear();
	IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<TakingHandler>(); });
	// The label is "handled" again, not "again": the creator builds a new handler with default
	// settings, independent of the one above.
	list = Loader::load(std::vector<std::filesystem::path>{taken});
	EXPECT_EQ(names(*list), (std::vector<std::string>{"handled"}));
	EXPECT_EQ(IOD_Registry::createDatasetHandlers().size(), 1u);
	IOD_Registry::clear();
	EXPECT_TRUE(IOD_Registry::createDatasetHandlers().empty());
}

TEST(DatasetHandler, TagStoreKeepsTheElementsWithoutBulkData)
{
	// The fixture is a temporary that ends with this statement, so its data set is copied into an
	// object the shared pointer owns.
	auto dataset = std::make_shared<DcmDataset>(Talvoren::Test::DicomFixture(8, 8).text(DCM_PatientName, "Store^Me").dataset());
	auto* small = new DcmOtherByteOtherWord(DcmTag(0x200D, 0x1001, EVR_OB));
	const std::vector<Uint8> few(100, 1);
	small->putUint8Array(few.data(), few.size());
	// A successful insert hands the element to the data set, which deletes it later; the test must
	// not.
	dataset->insert(small);
	auto* bulk = new DcmOtherByteOtherWord(DcmTag(0x200D, 0x1002, EVR_OB));
	// Two bytes above the limit, so this private element must be dropped while the 100-byte one
	// stays.
	const std::vector<Uint8> many(TagStoreDataComponent::maxPrivateValueBytes + 2, 1);
	bulk->putUint8Array(many.data(), many.size());
	dataset->insert(bulk);

	// The null entry is skipped rather than stored, hence a size of 1.
	const TagStoreDataComponent store({dataset, nullptr});
	ASSERT_EQ(store.size(), 1u);
	// The cast serves DCMTK's lookup methods; the test changes nothing in the stored data set.
	auto& copy = const_cast<DcmDataset&>(store.dataset(0));
	EXPECT_FALSE(copy.tagExists(DCM_PixelData));
	EXPECT_FALSE(copy.tagExists(DcmTagKey(0x200D, 0x1002)));
	EXPECT_TRUE(copy.tagExists(DcmTagKey(0x200D, 0x1001)));
	OFString name;
	EXPECT_TRUE(copy.findAndGetOFString(DCM_PatientName, name).good() && name == "Store^Me");

	// Stored and read back, the elements are the same.
	Properties block;
	store.configuration(&block);
	TagStoreDataComponent read;
	read.configure(&block);
	EXPECT_TRUE(read == store);
	EXPECT_TRUE(const_cast<DcmDataset&>(read.dataset(0)).findAndGetOFString(DCM_PatientName, name).good() && name == "Store^Me");

	// Awkward values on purpose: an empty path, a path with a space and repeated UIDs. The lists
	// must come back with the same lengths and order, with nothing split, dropped or merged.
	SourceInfoComponent source;
	source.files = {"", "a b"};
	source.sopInstanceUids = {"1.2", "1.2"};
	source.seriesInstanceUids = {"3", "3"};
	Properties sourceBlock;
	source.configuration(&sourceBlock);
	SourceInfoComponent sourceRead;
	sourceRead.configure(&sourceBlock);
	EXPECT_EQ(sourceRead, source);
}

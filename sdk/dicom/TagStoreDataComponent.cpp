/*
 * Keeps reduced deep copies of DICOM data sets and turns them into text and back. Data sets given
 * to the constructor are copied and pruned, configuration encodes each copy, and configure decodes
 * the texts into new ones. The encoded form also serves as the measure of equality. The copies are
 * held by unique pointers, which is why copying a component is written out by hand.
 */
#include "sdk/dicom/TagStoreDataComponent.h"

#include "sdk/core/Base64.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace Talvoren::Dicom {

namespace {

struct Registrar
{
	Registrar() { DataComponentFactory::get().registerComponent<TagStoreDataComponent>(); }
};

const Registrar registrar;

// Deletes from the item it is given, so it must get a copy and not the caller's data set. It
// descends into the items of sequences that stay, which also removes pixel data nested there. A
// private value of exactly 65536 bytes is kept; only longer ones go.
void prune(DcmItem& item)
{
	// Counts down because removing an element shifts those after it: when element 5 of 8 goes, 6
	// and 7 move up, but they have been visited already. An empty item never enters the body.
	for (unsigned long i = item.card(); i-- > 0;)
	{
		DcmElement* element = item.getElement(i);
		if (!element)
			continue;
		const DcmTag& tag = element->getTag();
		const bool pixelData = tag == DCM_PixelData;
		const bool bulkPrivate = tag.isPrivate() && element->getLengthField() > TagStoreDataComponent::maxPrivateValueBytes;
		if (pixelData || bulkPrivate)
		{
			// remove only detaches the element and hands it back, so it has to be deleted here.
			// After that the pointer is dead and the loop must move on.
			delete item.remove(element);
			continue;
		}
		if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element))
			for (unsigned long k = 0; k < sequence->card(); ++k)
				if (DcmItem* nested = sequence->getItem(k))
					prune(*nested);
	}
}

std::unique_ptr<DcmDataset> prunedCopy(const DcmDataset& source)
{
	auto copy = std::make_unique<DcmDataset>(source);
	prune(*copy);
	return copy;
}

std::string encode(DcmDataset& dataset)
{
	// DCMTK elements carry their own transfer state. transferInit resets it before a write or read
	// and transferEnd closes it afterwards, here even when the write failed.
	dataset.transferInit();
	const Uint32 length = dataset.calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
	// The whole data set goes out in one write call, so the buffer is larger than the calculated
	// length: 10000 bytes reserve 21024.
	std::vector<uint8_t> bytes(2 * static_cast<size_t>(length) + 1024);
	DcmOutputBufferStream stream(bytes.data(), static_cast<offile_off_t>(bytes.size()));
	const OFCondition status = dataset.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
	dataset.transferEnd();
	if (status.bad())
		return {};
	void* written = nullptr;
	offile_off_t size = 0;
	// Yields the number of bytes really written; only these are encoded, not the unused rest of
	// the buffer.
	stream.flushBuffer(written, size);
	return Encoding::base64Encode(ByteBufferView(bytes.data(), static_cast<size_t>(size)));
}

std::unique_ptr<DcmDataset> decode(const std::string& text)
{
	auto bytes = Encoding::base64Decode(text);
	if (!bytes)
		return nullptr;
	auto dataset = std::make_unique<DcmDataset>();
	DcmInputBufferStream stream;
	stream.setBuffer(bytes->data(), static_cast<offile_off_t>(bytes->size()));
	// Marks the buffer as the complete input, so the reader takes its end as the end of the data
	// set instead of waiting for more bytes.
	stream.setEos();
	dataset->transferInit();
	const OFCondition status = dataset->read(stream, EXS_LittleEndianExplicit);
	dataset->transferEnd();
	if (status.bad())
		return nullptr;
	// The buffer goes away: nothing may be left to read from it later.
	dataset->loadAllDataIntoMemory();
	return dataset;
}

}    // namespace

TagStoreDataComponent::TagStoreDataComponent() = default;

TagStoreDataComponent::TagStoreDataComponent(const std::vector<std::shared_ptr<DcmDataset>>& datasets)
{
	for (const auto& dataset : datasets)
		if (dataset)
			m_datasets.push_back(prunedCopy(*dataset));
}

TagStoreDataComponent::TagStoreDataComponent(const TagStoreDataComponent& other)
    : DataComponent<TagStoreDataComponent>(other)
{
	for (const auto& dataset : other.m_datasets)
		m_datasets.push_back(std::make_unique<DcmDataset>(*dataset));
}

TagStoreDataComponent& TagStoreDataComponent::operator=(const TagStoreDataComponent& other)
{
	if (this != &other)
	{
		// Copies into a separate list first, so an exception part way leaves the present data sets
		// untouched.
		std::vector<std::unique_ptr<DcmDataset>> copies;
		for (const auto& dataset : other.m_datasets)
			copies.push_back(std::make_unique<DcmDataset>(*dataset));
		m_datasets = std::move(copies);
	}
	return *this;
}

TagStoreDataComponent::~TagStoreDataComponent() = default;

bool TagStoreDataComponent::operator==(const TagStoreDataComponent& other) const
{
	if (m_datasets.size() != other.m_datasets.size())
		return false;
	// Compares position by position, so the same data sets in another order count as different.
	for (size_t i = 0; i < m_datasets.size(); ++i)
		if (encode(*m_datasets[i]) != encode(*other.m_datasets[i]))
			return false;
	return true;
}

void TagStoreDataComponent::configure(const Properties* properties)
{
	if (!properties)
		return;
	std::vector<std::unique_ptr<DcmDataset>> read;
	for (const Properties* block : properties->subPropertiesList("Dataset"))
	{
		auto text = block->paramText("dicom");
		auto dataset = text ? decode(*text) : nullptr;
		if (!dataset)
		{
			Log::log(Log::Warning, "Dicom", "Skipped a stored DICOM data set that cannot be decoded.");
			continue;
		}
		read.push_back(std::move(dataset));
	}
	// Replaces the old list as a whole: properties without any "Dataset" block leave the component
	// empty, while null properties change nothing.
	m_datasets = std::move(read);
}

void TagStoreDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const auto& dataset : m_datasets)
	{
		Properties* block = properties->addSubProperties("Dataset");
		// Counts top-level elements only, not those inside sequences; configure does not read it
		// back.
		block->setParam("elements", static_cast<long long>(dataset->card()));
		block->setParamText("dicom", encode(*dataset));
	}
}

}    // namespace Talvoren::Dicom

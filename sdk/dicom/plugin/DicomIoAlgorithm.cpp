/*
 * Runs one DICOM file operation whose direction is fixed at construction: compute saves when there
 * is an input image set and loads otherwise. The handlers created in the constructor take their
 * settings through configure, so that has to come before compute. Loaded objects wait in m_output
 * until takeOutput moves them out, and the outcome is reported through the status and the log.
 */
#include "sdk/dicom/plugin/DicomIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/Writer.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"

namespace Talvoren::Dicom {

// The input is held as a plain pointer and not owned, so it must outlive the call to compute.
DicomIoAlgorithm::DicomIoAlgorithm(const SharedImageSet* input)
    : IoAlgorithm(input ? Save : Load, SingleFile)
    , m_input(input)
    , m_handlers(IOD_Registry::createDatasetHandlers())
{
	setSettingDescription("location", input ? "the DICOM file to write" : "the DICOM file to read");
}

void DicomIoAlgorithm::configure(const Properties* properties)
{
	IoAlgorithm::configure(properties);
	if (!properties)
		return;
	// A handler whose block is missing keeps the settings it has.
	for (const auto& handler : m_handlers)
		if (const Properties* block = properties->subProperties(handler->name()))
			handler->configure(block);
}

void DicomIoAlgorithm::configuration(Properties* properties) const
{
	IoAlgorithm::configuration(properties);
	if (!properties)
		return;
	for (const auto& handler : m_handlers)
		handler->configuration(properties->subProperties(handler->name(), true));
}

DicomIoAlgorithm::~DicomIoAlgorithm() = default;

// With a null algorithm pointer this only answers whether the data fits. One object that is not an
// image set is refused, as are two or more objects.
bool DicomIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const SharedImageSet* input = nullptr;
	if (data.size() == 1)
	{
		input = dynamic_cast<const SharedImageSet*>(data[0]);
		if (!input)
			return false;
	}
	else if (data.size() != 0)
		return false;
	if (algorithm)
		*algorithm = new DicomIoAlgorithm(input);
	return true;
}

void DicomIoAlgorithm::compute()
{
	// Drops the results of an earlier run first, so that a failed run cannot hand them out again.
	m_output = OwningDataList();
	if (location().empty())
	{
		Log::log(Log::Error, "Dicom", "No location is set for the DICOM file.");
		setStatus(IncompleteInput);
		return;
	}
	if (m_input)
	{
		std::string error;
		if (!Writer::save(*m_input, location(), &error))
		{
			Log::log(Log::Error, "Dicom", error);
			setStatus(Error);
			return;
		}
		setStatus(Success);
		return;
	}
	try
	{
		// The loader borrows plain pointers; m_handlers keeps ownership.
		std::vector<DatasetHandler*> handlers;
		for (const auto& handler : m_handlers)
			handlers.push_back(handler.get());
		auto list = Loader::load(std::vector<std::filesystem::path>{location()}, handlers, progress());
		// Each extract takes the first object out of the list, so index 0 is the next one and the
		// loop ends when the list is empty.
		while (list->size() > 0)
			m_output.add(list->extract(0));
		if (m_output.empty())
		{
			// A handler took the file and could read nothing of it (it said why).
			Log::log(Log::Error, "Dicom", "Nothing could be loaded from " + location() + ".");
			setStatus(Error);
			return;
		}
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "Dicom", e.what());
		setStatus(Error);
	}
}

OwningDataList DicomIoAlgorithm::takeOutput()
{
	return std::move(m_output);
}

}    // namespace Talvoren::Dicom

#include "sdk/dicom/plugin/DicomIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/Writer.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"

namespace Talvoren::Dicom {

DicomIoAlgorithm::DicomIoAlgorithm(const SharedImageSet* input) : IoAlgorithm(input ? Save : Load, SingleFile), m_input(input) {}

DicomIoAlgorithm::~DicomIoAlgorithm() = default;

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
		auto list = Loader::load(std::filesystem::path(location()));
		while (list->size() > 0)
			m_output.add(list->extract(0));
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

/*
 * Reads one file through DataIO and keeps the resulting list until it is fetched. compute fills
 * m_output or leaves it empty with an error status, and takeOutput moves the list out, so each
 * result can be taken once.
 */
#include "tests/plugin/ImportAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataIO.h"

namespace Talvoren::Test {

ImportAlgorithm::ImportAlgorithm() : IoAlgorithm(Load, SingleFile) {}

ImportAlgorithm::~ImportAlgorithm() = default;

bool ImportAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (!data.empty())
		return false;
	if (out)
		*out = new ImportAlgorithm();
	return true;
}

void ImportAlgorithm::compute()
{
	// Dropped before any check, so that a failed run leaves no earlier result behind for
	// takeOutput.
	m_output.reset();
	if (location().empty())
	{
		Log::log(Log::Error, "Test.Import", "No file to import: set \"location\".");
		setStatus(IncompleteInput);
		return;
	}
	std::string error;
	m_output = DataIO::load(location(), &error);
	if (!m_output)
	{
		Log::log(Log::Error, "Test.Import", error);
		setStatus(Error);
		return;
	}
	setStatus(Success);
}

OwningDataList ImportAlgorithm::takeOutput()
{
	if (!m_output)
		return {};
	// The list must be moved out before reset destroys the object that holds it.
	OwningDataList list = std::move(*m_output);
	m_output.reset();
	return list;
}

}    // namespace Talvoren::Test

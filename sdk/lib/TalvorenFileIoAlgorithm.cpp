/*
 * Loads a native data file in one run: compute reads everything at the location into a held list,
 * and takeOutput then moves that list out to the caller.
 */
#include "sdk/lib/TalvorenFileIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"

namespace Talvoren {

TalvorenFileIoAlgorithm::TalvorenFileIoAlgorithm()
    : IoAlgorithm(Load, SingleFile)
{
}

TalvorenFileIoAlgorithm::~TalvorenFileIoAlgorithm() = default;

bool TalvorenFileIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 0)
		return false;
	if (algorithm)
		*algorithm = new TalvorenFileIoAlgorithm();
	return true;
}

void TalvorenFileIoAlgorithm::compute()
{
	// Clearing the old result and setting Error first lets both early returns leave a failed
	// status and no output, even after an earlier successful run.
	m_output.reset();
	setStatus(Error);
	if (location().empty())
	{
		Log::log(Log::Error, "TalvorenFileIo", "No file was given to load.");
		return;
	}
	TalvorenFile file(location());
	auto loaded = file.load();
	if (!loaded)
	{
		Log::log(Log::Error, "TalvorenFileIo", "Cannot read " + location() + ": " + file.error());
		return;
	}
	m_output = std::move(loaded);
	setStatus(Success);
}

OwningDataList TalvorenFileIoAlgorithm::takeOutput()
{
	// A second call, or one after a failed run, gets an empty list.
	if (!m_output)
		return {};
	OwningDataList out = std::move(*m_output);
	m_output.reset();
	return out;
}

}    // namespace Talvoren

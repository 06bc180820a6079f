/*
 * Gives algorithms their default behaviour: an empty output list, a stored progress pointer and
 * status, and words for each status value.
 */
#include "sdk/lib/Algorithm.h"

#include <algorithm>

namespace Talvoren {

Algorithm::Algorithm() = default;
Algorithm::~Algorithm() = default;

OwningDataList Algorithm::takeOutput()
{
	return {};
}

void Algorithm::setProgress(Progress* progress)
{
	m_progress = progress;
}

int Algorithm::status() const
{
	return m_status;
}

bool Algorithm::survivesDataDeletion(const Data* data) const
{
	const auto& selected = m_factoryInfo.data;
	// Compares addresses only; nothing is read through the pointers.
	return std::find(selected.begin(), selected.end(), data) == selected.end();
}

std::string Algorithm::statusText(int status)
{
	switch (status)
	{
		case Unknown: return "not computed";
		case Success: return "success";
		case Error: return "failed";
		case InvalidInput: return "inconsistent input or nothing to do";
		case IncompleteInput: return "missing input";
		case OutOfMemoryHost: return "not enough memory";
		case OutOfMemoryGPU: return "not enough GPU memory";
		default: return "an error of the algorithm's own";
	}
}

std::string Algorithm::statusMeaning() const
{
	const int current = status();
	// Setting a status without a meaning leaves the old pair in place, so its text counts only
	// while its value is current: 7 with a text, then 0, reads "success".
	if (current == m_ownStatusMeaning.first && !m_ownStatusMeaning.second.empty())
		return m_ownStatusMeaning.second;
	return statusText(current);
}

}    // namespace Talvoren

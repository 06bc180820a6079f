#include "sdk/reg/RegistrationResults.h"

#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"

namespace Talvoren {

void RegistrationResults::add(const DataList& data, const std::string& name, bool groundTruth, const Properties& settings)
{
	Entry entry;
	entry.name = name;
	entry.groundTruth = groundTruth;
	entry.settings = settings;
	for (Data* d : data)
	{
		if (!d)
			continue;
		entry.data.push_back(d);
		entry.dataNames.push_back(d->name());
		entry.poses.push_back(d->matrixToWorld());
	}
	m_entries.push_back(std::move(entry));
}

}    // namespace Talvoren

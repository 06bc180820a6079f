/*
 * Keeps the list of modules living on one data set. A module enters the list in its constructor
 * and leaves it in its destructor, so the list must outlive its modules.
 */
#include "sdk/dicom/Module.h"

#include "sdk/dicom/DatasetModuleList.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <algorithm>

namespace Talvoren::Dicom {

Module::Module(DatasetModuleList& list, int type) : ElementList(list.dataset()), m_list(list), m_dataset(list.dataset()), m_type(type)
{
	list.addModule(this);
}

Module::~Module()
{
	m_list.removeModule(this);
}

DatasetModuleList::~DatasetModuleList() = default;

void DatasetModuleList::addModule(Module* module)
{
	if (module && std::find(m_modules.begin(), m_modules.end(), module) == m_modules.end())
		m_modules.push_back(module);
}

void DatasetModuleList::removeModule(Module* module)
{
	std::erase(m_modules, module);
}

void DatasetModuleList::checkErrors(bool ignoreMissing)
{
	for (Module* module : m_modules)
	{
		// The handler stays only for this module's own check; left registered, it would report
		// each error again on the next check.
		const int handle = module->registerErrorHandler([this](const Error& e) { registerError(e); });
		module->checkErrors(ignoreMissing);
		module->unregisterErrorHandler(handle);
	}
}

}    // namespace Talvoren::Dicom

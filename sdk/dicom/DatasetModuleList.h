#pragma once

#include "sdk/dicom/ErrorRecorder.h"

#include <vector>

class DcmDataset;

namespace Talvoren::Dicom {

class Module;

/// The modules read from one data set. Modules built on the list join it
/// for as long as they live.
class DatasetModuleList : public ErrorRecorder
{
public:
	explicit DatasetModuleList(DcmDataset* dataset) : m_dataset(dataset) {}
	DatasetModuleList(const DatasetModuleList&) = delete;
	DatasetModuleList& operator=(const DatasetModuleList&) = delete;
	~DatasetModuleList() override;

	virtual DcmDataset* dataset() const { return m_dataset; }
	virtual void addModule(Module* module);
	virtual void removeModule(Module* module);
	const std::vector<Module*>& modules() const { return m_modules; }

	/// Checks every module; their errors are recorded here, in module order.
	virtual void checkErrors(bool ignoreMissing = false);

private:
	DcmDataset* m_dataset = nullptr;
	std::vector<Module*> m_modules;
};

}    // namespace Talvoren::Dicom

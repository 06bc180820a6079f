#pragma once

#include "sdk/dicom/ElementList.h"

class DcmDataset;

namespace Talvoren::Dicom {

class DatasetModuleList;

/// A group of elements of a data set (an information module); derived
/// classes declare the elements as members built on the module. The module
/// joins its list's modules while it lives.
class Module : public ElementList
{
public:
	/// `type` is the module's usage: 1 mandatory, 2 conditional, 3 optional.
	Module(DatasetModuleList& list, int type);
	~Module() override;

	DcmDataset* dataset() const { return m_dataset; }
	int type() const { return m_type; }
	DatasetModuleList& moduleList() const { return m_list; }

private:
	DatasetModuleList& m_list;
	DcmDataset* m_dataset = nullptr;
	int m_type = 1;
};

}    // namespace Talvoren::Dicom

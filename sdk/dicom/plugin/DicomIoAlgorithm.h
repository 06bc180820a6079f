#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/OwningDataList.h"

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Dicom {

/// "Dicom.DicomIo": loads the DICOM file at "location" (no input), or saves
/// its one input image set there through the registered writers. Dataset
/// handlers, once the platform has them, add one settings sub-block each,
/// named after the handler; none are registered yet.
class DicomIoAlgorithm : public IoAlgorithm
{
public:
	explicit DicomIoAlgorithm(const SharedImageSet* input = nullptr);
	~DicomIoAlgorithm() override;

	/// No input: load. One image set: save.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	std::vector<std::string> supportedFileExtensions() const override { return {"dcm"}; }
	void compute() override;
	OwningDataList takeOutput() override;

private:
	const SharedImageSet* m_input = nullptr;
	OwningDataList m_output;
};

}    // namespace Talvoren::Dicom

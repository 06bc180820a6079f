#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/OwningDataList.h"

#include <memory>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Dicom {

class DatasetHandler;

/// "Dicom.DicomIo": loads the DICOM file at "location" (no input), or saves
/// its one input image set there through the registered writers. Each
/// registered dataset handler adds one settings sub-block, named after the
/// handler ("Ultrasound Philips/loadCartesian"), and loads with them.
class DicomIoAlgorithm : public IoAlgorithm
{
public:
	explicit DicomIoAlgorithm(const SharedImageSet* input = nullptr);
	~DicomIoAlgorithm() override;

	/// No input: load. One image set: save.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::vector<std::string> supportedFileExtensions() const override { return {"dcm"}; }
	/// The handlers this algorithm loads with, in registration order.
	const std::vector<std::unique_ptr<DatasetHandler>>& datasetHandlers() const { return m_handlers; }
	void compute() override;
	OwningDataList takeOutput() override;

private:
	const SharedImageSet* m_input = nullptr;
	OwningDataList m_output;
	std::vector<std::unique_ptr<DatasetHandler>> m_handlers;
};

}    // namespace Talvoren::Dicom

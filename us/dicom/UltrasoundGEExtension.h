#pragma once

#include "sdk/dicom/Extension.h"

namespace Talvoren::Dicom {

/// Reads the GE raw data that comes with a B-mode image: tissue and IQ
/// movies become raw sets (`US::RawDataComponent`) of the loaded set, each
/// with the fan geometry that places it in the B-mode image; Echo3D volumes
/// and 3D scanline volumes come back as further sets.
class UltrasoundGEExtension : public Extension
{
public:
	UltrasoundGEExtension() = default;
	UltrasoundGEExtension(const UltrasoundGEExtension& other) = default;
	~UltrasoundGEExtension() override = default;

	std::unique_ptr<Extension> clone() const override;
	std::string name() const override { return "Ultrasound GE"; }
	/// Acts on the first frame of the first group only.
	std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) override;
	/// Raw data is the scanner's own: nothing to write back.
	void save(const SharedImageSet& set, DcmDataset& dataset) override {}
};

}    // namespace Talvoren::Dicom

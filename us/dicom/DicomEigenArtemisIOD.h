#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/MultiFrameImageIOD.h"

#include <memory>
#include <string>

namespace Talvoren::US {

/// 3D volumes of Eigen Artemis devices: a multi-frame image whose frames
/// are parallel slices, with the slice distance in the private decimal
/// (1129,1016). All frames form one group of square pixels whose poses
/// stack the slices along y, centred on the origin, so that the loader
/// makes one volume of them.
class DicomEigenArtemisIOD : public Dicom::MultiFrameImageIOD
{
public:
	DicomEigenArtemisIOD(DcmDataset* dataset, std::string name);
	~DicomEigenArtemisIOD() override;

	/// The loader test: a new IOD when Manufacturer is "Eigen", the model
	/// "Artemis" (both without DICOM's trailing padding) and (1129,1016) is
	/// above 0; otherwise null.
	static std::unique_ptr<Dicom::IOD> canLoad(DcmDataset* dataset, const std::string& name);

	std::vector<std::vector<Dicom::FrameDescriptor>> sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> frames) override;

private:
	Dicom::Element<double> m_sliceSpacing;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/IOD.h"
#include "sdk/dicom/Module.h"
#include "sdk/dicom/SequenceItem.h"
#include "us/dicom/Sequence.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US {

/// Volume groups of GE Vivid E9 devices: the private block
/// "GEMS_Ultrasound_VolumeGroup_001" of group 7FE1 holds one sequence item
/// per volume with its voxels as bytes, and the size and spacing once for
/// all. Every volume loads as an image set of its own. Writing is not
/// supported.
class DicomGeVividE9IOD : public Dicom::IOD
{
public:
	/// One volume of the sequence (7FE1,2050).
	class VividVolumeGroupItem : public Dicom::SequenceItem
	{
	public:
		explicit VividVolumeGroupItem(DcmItem& item);

		/// Copies the voxels (7FE1,2053) into the image; false, with an
		/// error recorded, when they are missing or of another size. They
		/// are looked up in the item directly: DCMTK holds a private OB as
		/// plain bytes, not as pixel data, so a typed element would only
		/// report them as invalid.
		bool loadVolumeData(MemImage& image);

		Dicom::Element<double> value;
	};

	DicomGeVividE9IOD(DcmDataset* dataset, std::string name);
	~DicomGeVividE9IOD() override;

	static constexpr const char* privateCreator = "GEMS_Ultrasound_VolumeGroup_001";

	/// The loader test: a new IOD when (7FE1,0020) is the private creator
	/// above (trailing padding aside), else null.
	static std::unique_ptr<Dicom::IOD> canLoad(DcmDataset* dataset, const std::string& name);

	DcmDataset* dataset() const override;
	/// One descriptor per volume item, none when the size is not three
	/// positive values or more than the voxel elements and the decode
	/// budget hold (each with a level-3 line).
	std::vector<Dicom::FrameDescriptor> loadFrames() override;
	/// One group per volume: as many copies of its descriptor as it has
	/// slices, which the loader reads as one volume.
	std::vector<std::vector<Dicom::FrameDescriptor>> sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> frames) override;
	/// Fills the image with the volume of the descriptor's group for slice
	/// 0 or below; other slices do nothing.
	void loadFrameData(const Dicom::FrameDescriptor& frame, MemImage& image, int slice) override;
	/// Always throws std::logic_error: the format is read only.
	bool savePixelData(const SharedImageSet& set) override;

	const Dicom::Sequence<VividVolumeGroupItem>& volumes() const { return m_volumes; }

private:
	class PrivateModule : public Dicom::Module
	{
	public:
		explicit PrivateModule(Dicom::DatasetModuleList& list);
		Dicom::Element<std::vector<int>> size;
		Dicom::Element<std::vector<double>> spacing;
	};

	PrivateModule m_module;
	Dicom::Sequence<VividVolumeGroupItem> m_volumes;
};

}    // namespace Talvoren::US

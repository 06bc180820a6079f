/*
 * Loads volumes kept as plain bytes in the items of a private DICOM sequence, with one size and
 * one spacing shared by all of them. `canLoad` checks the private creator, `loadFrames` tests the
 * declared size against the data and makes one descriptor per item, and `sortAndGroupFrames`
 * repeats each descriptor once per slice. `loadFrameData` then uses the descriptor's `iod` and
 * `frameNumber` to find the item again and has it copy its bytes into the image. Problems with
 * size, voxels or spacing are logged, whereas a descriptor that does not belong here throws.
 */
#include "us/dicom/DicomGeVividE9IOD.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Talvoren::US {

namespace {

const DcmTag creatorTag(0x7fe1, 0x0020, EVR_LO);
const DcmTag sizeTag(0x7fe1, 0x2003, EVR_UL);
const DcmTag spacingTag(0x7fe1, 0x2004, EVR_FD);
const DcmTag volumesTag(0x7fe1, 0x2050, EVR_SQ);
const DcmTag valueTag(0x7fe1, 0x2051, EVR_FD);
const DcmTag voxelsTag(0x7fe1, 0x2053, EVR_OB);

}    // namespace

DicomGeVividE9IOD::VividVolumeGroupItem::VividVolumeGroupItem(DcmItem& item)
	: SequenceItem(item), value(*this, valueTag, Dicom::ElementBase::Optional)
{
}

bool DicomGeVividE9IOD::VividVolumeGroupItem::loadVolumeData(MemImage& image)
{
	DcmElement* element = nullptr;
	// OFFalse keeps the search to this item's own level. The element found still belongs to the
	// data set, so it is not freed here.
	const OFCondition found = dataset().findAndGetElement(voxelsTag, element, OFFalse);
	if (found.bad() || !element)
	{
		registerError(Dicom::Error(Dicom::Error::Missing, Dicom::Error::Notice, std::string("Cannot find element (") + found.text() + ").", {}));
		return false;
	}
	const std::uint64_t n = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) * static_cast<std::uint64_t>(image.slices());
	// Both lengths must match, because the copy below reads n bytes from the element and writes n
	// bytes into the image. A grid of 200 x 100 x 50 needs exactly 1000000 on each side, which
	// also rules out images with more than one byte per voxel.
	if (element->getLength() != n || image.byteSize() != n)
	{
		registerError(Dicom::Error(Dicom::Error::Invalid, Dicom::Error::Notice, "Invalid size of pixel data.", {}));
		return false;
	}
	Uint8* bytes = nullptr;
	const OFCondition read = element->getUint8Array(bytes);
	if (read.bad() || !bytes)
	{
		registerError(Dicom::Error(Dicom::Error::Missing, Dicom::Error::Notice, std::string("Cannot load pixel data (") + read.text() + ").", {}));
		return false;
	}
	std::memcpy(image.data(), bytes, n);
	return true;
}

DicomGeVividE9IOD::PrivateModule::PrivateModule(Dicom::DatasetModuleList& list)
	: Module(list, 1), size(*this, sizeTag, Dicom::ElementBase::Optional), spacing(*this, spacingTag, Dicom::ElementBase::Optional)
{
	// The conditions capture `this`, so the module has to stay at its address for as long as they
	// can be called; it is a direct member of the IOD.
	size.setCondition([this] { return size.value().size() == 3; });
	spacing.setCondition([this] { return spacing.value().size() == 3; });
}

// `m_volumes` is built from `m_module`, so the module must remain declared before it in the class:
// members are initialised in declaration order, whatever the order written here.
DicomGeVividE9IOD::DicomGeVividE9IOD(DcmDataset* dataset, std::string name)
	: IOD(dataset, std::move(name)), m_module(*this), m_volumes(m_module, volumesTag, Dicom::ElementBase::Optional)
{
	// What the items record while volumes are read reaches the loader's log.
	m_volumes.registerErrorHandler([this](const Dicom::Error& e) { registerError(e); });
}

DicomGeVividE9IOD::~DicomGeVividE9IOD() = default;

std::unique_ptr<Dicom::IOD> DicomGeVividE9IOD::canLoad(DcmDataset* dataset, const std::string& name)
{
	if (!dataset)
		return nullptr;
	const Dicom::Element<std::string> creator(dataset, creatorTag, Dicom::ElementBase::Mandatory, false);
	if (!creator.exists() || !creator.isValid() || creator.value() != privateCreator)
		return nullptr;
	return std::make_unique<DicomGeVividE9IOD>(dataset, name);
}

DcmDataset* DicomGeVividE9IOD::dataset() const
{
	return IOD::dataset();
}

std::vector<Dicom::FrameDescriptor> DicomGeVividE9IOD::loadFrames()
{
	const std::vector<int> size = m_module.size.value();
	// The count is tested first, since the indexing after it relies on three values being there.
	// Zero and negative values are refused before the casts to unsigned, which would turn a
	// negative one into a huge number.
	if (size.size() != 3 || size[0] <= 0 || size[1] <= 0 || size[2] <= 0)
	{
		Log::logf(Log::Warning, "", "{}: the volume size (7FE1,2003) is not three positive values; no volume is read.", name());
		return {};
	}
	// 64 bits: three values up to 2^31 each.
	const std::uint64_t voxels = static_cast<std::uint64_t>(size[0]) * static_cast<std::uint64_t>(size[1]) * static_cast<std::uint64_t>(size[2]);
	// The longest element sets the limit, so one short item does not block the others: it still
	// gets a descriptor and fails on its own in `loadVolumeData`. With no items or no voxel
	// elements the limit stays 0, and any size that gives a positive count is refused below.
	std::uint64_t largest = 0;
	for (int i = 0; i < m_volumes.size(); ++i)
	{
		DcmElement* element = nullptr;
		if (m_volumes[i].dataset().findAndGetElement(voxelsTag, element, OFFalse).good() && element)
			largest = std::max<std::uint64_t>(largest, element->getLength());
	}
	// A size beyond every voxel element cannot be filled from the file:
	// refused before the loader allocates volumes of that size.
	if (voxels > largest)
	{
		Log::logf(Log::Warning, "", "{}: the volume size {} x {} x {} needs {} bytes a volume, more than its voxel elements hold ({} bytes); no volume is read.",
			name(), size[0], size[1], size[2], voxels, largest);
		return {};
	}
	const std::uint64_t budget = Dicom::MultiFrameImageIOD::maxDecodedBytes();
	// By now `voxels` is no larger than one element's length, a 32-bit number in DCMTK, so
	// multiplying by the item count fits in 64 bits.
	if (voxels * static_cast<std::uint64_t>(m_volumes.size()) > budget)
	{
		Log::logf(Log::Warning, "", "{}: its {} volumes of {} bytes exceed the {} bytes a data set may decode into; no volume is read.", name(),
			m_volumes.size(), voxels, budget);
		return {};
	}
	std::vector<Dicom::FrameDescriptor> frames;
	for (int i = 0; i < m_volumes.size(); ++i)
	{
		Dicom::FrameDescriptor frame;
		frame.iod = this;
		frame.frameNumber = i;
		frame.imageDescriptor = ImageDescriptor(PixelType::UByte, size[0], size[1], size[2], 1);
		frames.push_back(std::move(frame));
	}
	return frames;
}

std::vector<std::vector<Dicom::FrameDescriptor>> DicomGeVividE9IOD::sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> frames)
{
	std::vector<std::vector<Dicom::FrameDescriptor>> groups;
	// Builds a vector of n equal descriptors in place: a volume of 40 slices becomes a group of
	// 40. The lower bound of 1 keeps a group from being empty.
	for (const auto& frame : frames)
		groups.emplace_back(static_cast<size_t>(std::max(frame.imageDescriptor.slices(), 1)), frame);
	return groups;
}

void DicomGeVividE9IOD::loadFrameData(const Dicom::FrameDescriptor& frame, MemImage& image, int slice)
{
	// The copy for slice 0 fills the whole volume, so the calls for further slices have nothing
	// left to do.
	if (slice > 0)
		return;
	// The descriptor's frame number is its item in this data set; the group
	// index counts the groups of the whole series, which may span files.
	if (frame.iod != this || frame.frameNumber < 0 || frame.frameNumber >= m_volumes.size())
		throw std::runtime_error(name() + ": no volume item " + std::to_string(frame.frameNumber) + " in this data set.");
	VividVolumeGroupItem& item = m_volumes.item(frame.frameNumber);
	if (!item.loadVolumeData(image))
	{
		Log::log(Log::Error, "", "Failed to retrieve pixel data");
		return;
	}
	// Read only after the voxels are in place, so an unusable spacing costs the volume its scale
	// but not its content. The negated comparison catches NaN and the finite tests catch infinity.
	const std::vector<double> spacing = m_module.spacing.value();
	if (spacing.size() != 3 || !(spacing[0] > 0 && spacing[1] > 0 && spacing[2] > 0) || !std::isfinite(spacing[0]) || !std::isfinite(spacing[1]) ||
		!std::isfinite(spacing[2]))
	{
		Log::logf(Log::Warning, "", "{}: the voxel spacing (7FE1,2004) is not three positive values; the volume keeps its default spacing.", name());
		return;
	}
	// The stored values are scaled by 1000, so 0.0005 becomes 0.5.
	image.setSpacing(Eigen::Vector3d(spacing[0], spacing[1], spacing[2]) * 1000.0, true);
}

bool DicomGeVividE9IOD::savePixelData(const SharedImageSet&)
{
	throw std::logic_error("The method or operation is not implemented.");
}

}    // namespace Talvoren::US

#pragma once

#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/FrameDescriptor.h"

#include <string>
#include <vector>

class DcmDataset;

namespace Talvoren {
class MemImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::Dicom {

/// The reading (and writing) of one kind of data set: which modules it
/// holds, which frames it describes and how their pixels are read.
///
/// Virtual operations in this order: the destructor, `dataset`,
/// `addModule`, `removeModule` (the module list's), `loadFrames`,
/// `sortAndGroupFrames`, `loadFrameData`, `loadFrameProperties`, `save`,
/// `savePixelData`, `checkErrors`. Failures that make the data set
/// unreadable throw std::runtime_error with a full sentence; problems that
/// leave it readable are recorded as errors.
class IOD : public DatasetModuleList
{
public:
	/// `name` says where the data set comes from (the file), for messages.
	IOD(DcmDataset* dataset, std::string name);
	~IOD() override;

	const std::string& name() const { return m_name; }

	/// The frames of the data set, indices at -1.
	virtual std::vector<FrameDescriptor> loadFrames();
	/// Splits frames into groups, one image set each. The default keeps the
	/// given order and starts a new group wherever the frames' layout
	/// (size, channels, pixel type, spacing) changes.
	virtual std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> frames);
	/// Reads the pixels of a frame into slice `slice` of the image.
	virtual void loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice);
	/// Gives frame `index` of the set what the data set says of it beyond
	/// its pixels (timestamp, pose).
	virtual void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set, int index);
	/// Writes the IOD's modules into its data set; false when it cannot write.
	virtual bool save();
	/// Writes the pixels of the set into the data set; false when it cannot.
	virtual bool savePixelData(const SharedImageSet& set);

private:
	std::string m_name;
};

}    // namespace Talvoren::Dicom

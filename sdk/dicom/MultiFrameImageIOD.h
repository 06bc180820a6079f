#pragma once

#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/IOD.h"
#include "sdk/dicom/ImagePixelModule.h"
#include "sdk/dicom/PixelLayout.h"

#include <cstdint>
#include <vector>

namespace Talvoren::Dicom {

/// The reader of plain image data sets, single- or multi-frame, with
/// uncompressed, JPEG- or RLE-compressed pixels: one frame descriptor per
/// frame, one image set for the whole data set.
///
/// `loadFrames` refuses a data set whose pixels cannot all be there: pixel
/// data shorter than rows × columns × frames × samples × bytes, or a Number
/// of Frames beyond the compressed fragments. Frame times come from Frame
/// Time (0018,1063) or Frame Time Vector (0018,1065), in seconds.
class MultiFrameImageIOD : public IOD
{
public:
	MultiFrameImageIOD(DcmDataset* dataset, std::string name);
	~MultiFrameImageIOD() override;

	std::vector<FrameDescriptor> loadFrames() override;
	void loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice) override;
	void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set, int index) override;

	const CommonModule& common() const { return m_common; }
	const ImagePixelModule& pixels() const { return m_pixels; }
	const PixelLayout& layout() const { return m_layout; }
	int numberOfFrames() const { return m_frames; }

	/// Largest number of bytes of decoded pixels (plus 1 KiB a frame) one
	/// data set may ask for; a data set above it is refused before anything
	/// is decoded. 16 GiB unless set.
	static std::uint64_t maxDecodedBytes();
	static void setMaxDecodedBytes(std::uint64_t bytes);

private:
	void readLayout();
	void readPalette();

	CommonModule m_common;
	ImagePixelModule m_pixels;
	PixelLayout m_layout;
	int m_frames = 0;
	bool m_compressed = false;
	// Compressed frames read in order continue at the fragment where the
	// previous one ended.
	int m_nextFrame = 0;
	std::uint32_t m_nextFragment = 0;
	std::vector<double> m_times;
};

}    // namespace Talvoren::Dicom

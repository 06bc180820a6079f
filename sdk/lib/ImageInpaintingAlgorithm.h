#pragma once

#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {

class MemImage;
class SharedImage;

/// Fills the pixels of an image where a one-channel mask is 0 from their
/// neighbourhood: each such pixel gets, channel by channel, the mean of the
/// known pixels in the square window of the kernel size around it. Pixels
/// that no known pixel reaches are filled in further passes from those
/// filled before them, so a hole wider than the kernel fills from its rim
/// inwards.
class ImageInpaintingAlgorithm : public Algorithm
{
public:
	/// Neither the image nor the mask is owned; both must outlive the algorithm.
	ImageInpaintingAlgorithm(SharedImage& image, const MemImage& mask);
	~ImageInpaintingAlgorithm() override;

	/// Window width in pixels (odd; an even size grows by one, below 3 is 3).
	void setKernelSize(int size);
	int kernelSize() const { return m_kernelSize; }
	/// Whether the image itself is filled (otherwise `result` holds a filled copy).
	void setInPlace(bool inPlace) { m_inPlace = inPlace; }
	bool inPlace() const { return m_inPlace; }

	/// Status 0 done (also with nothing to fill), 2 when the mask's width and
	/// height differ from the image's or the mask has several channels, 3
	/// without a memory image. An image without any known pixel stays as it is.
	void compute() override;

	/// The filled copy of the last run that was not in place, or null.
	std::unique_ptr<MemImage> takeResult();

private:
	SharedImage& m_image;
	const MemImage& m_mask;
	int m_kernelSize = 9;
	bool m_inPlace = false;
	std::unique_ptr<MemImage> m_result;
};

}    // namespace Talvoren

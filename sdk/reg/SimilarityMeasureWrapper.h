#pragma once

#include "sdk/reg/SimilarityMeasure.h"

#include <memory>

namespace Talvoren {

class SharedImage;
class ImageTransformer;

/// Chooses a similarity measure by mode number (0 SAD, 1 SSD, 2 NCC, 3 LCC,
/// 4 LC2, 5 NMI, 6 HIST, 7 learned) and evaluates it on one or two images.
///
/// With a second image of the first one's size, channel 0 of both is
/// compared. Without one, the first image carries the pair itself: channel 0
/// against channel 1, with channel 3 (when there are four) as the weight.
/// Modes whose measure is not built yet hold none (`measure` is null) and
/// evaluate to 0.0.
class SimilarityMeasureWrapper
{
public:
	SimilarityMeasureWrapper(SharedImage* image1 = nullptr, SharedImage* image2 = nullptr, int mode = 4);
	~SimilarityMeasureWrapper();

	void setMode(int mode);
	int mode() const { return m_mode; }
	void setImage1(SharedImage* image) { m_image1 = image; }
	void setImage2(SharedImage* image) { m_image2 = image; }
	SharedImage* image1() const { return m_image1; }
	SharedImage* image2() const { return m_image2; }
	void setPatchSize(int x, int y = 1, int z = 1);
	int patchSize() const { return m_patchSize; }
	void setUseGPU(bool use) { m_useGPU = use; }
	bool useGPU() const { return m_useGPU; }

	/// The measure of the current mode, null when the mode holds none.
	/// `create` is accepted for the learned measure, which is made on demand.
	SimilarityMeasure* measure(bool create = false) const;

	/// Larger is better; 0.0 without a measure or without a first image.
	/// With a transformer that holds a second image, that image brought onto
	/// the first one's pixels through its deformation is what is compared.
	double compute(ImageTransformer* transformer = nullptr) const;

private:
	SharedImage* m_image1 = nullptr;
	SharedImage* m_image2 = nullptr;
	int m_mode = 4;
	int m_patchSize = 9;
	bool m_useGPU = true;
	std::unique_ptr<SimilarityMeasure> m_measure;
};

}    // namespace Talvoren

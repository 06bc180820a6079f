#pragma once

#include "sdk/core/Configurable.h"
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
///
/// Frames of any pixel type are compared by their stored values. A pixel
/// outside the mask of either image (`SharedImage::mask`) weighs 0, as a
/// pixel of weight 0 does; `enableMasks` switches either image's mask off.
class SimilarityMeasureWrapper : public Configurable
{
public:
	SimilarityMeasureWrapper(SharedImage* image1 = nullptr, SharedImage* image2 = nullptr, int mode = 4);
	~SimilarityMeasureWrapper() override;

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
	/// Whether the masks of the first and of the second image leave pixels
	/// out (both do by default).
	void enableMasks(bool image1, bool image2)
	{
		m_useMask1 = image1;
		m_useMask2 = image2;
	}
	bool maskEnabled(int image) const { return image == 1 ? m_useMask1 : m_useMask2; }

	/// Reads "mode", "patchSize", "useMask1" and "useMask2"; an absent key
	/// leaves its setting, a mode or patch size that is no whole number is
	/// refused with a level-3 message.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// The measure of the current mode, null when the mode holds none.
	/// `create` is accepted for the learned measure, which is made on demand.
	SimilarityMeasure* measure(bool create = false) const;

	/// Larger is better; 0.0 without a measure or without a first image.
	/// With a transformer that holds a second image, that image brought onto
	/// the first one's pixels through its deformation is what is compared.
	/// `pixelCount`, when given, receives how many pixels entered the value
	/// (weight above 0 and inside both masks); 0 when none did.
	double compute(ImageTransformer* transformer = nullptr, int* pixelCount = nullptr) const;

	/// The same comparison of two images given here instead of the wrapper's
	/// own (`image2` may be null, as `setImage2(nullptr)` allows), on the CPU.
	/// Several threads may call it at once, each with images of its own,
	/// when `readsMemoryOnly` holds for every image they pass: nothing is
	/// then read from the GPU, and each thread keeps buffers of its own.
	double compute(SharedImage* image1, SharedImage* image2, int* pixelCount) const;

	/// Whether comparing this image reads its memory copy alone, asked after
	/// its `mem()` was called on the GL context's thread (which reads the GPU
	/// copy back, and makes pixels made on first use): that copy is current,
	/// and the pixels are not taken from the GPU copy (as a float image's are
	/// while that copy is current).
	static bool readsMemoryOnly(const SharedImage& image);
	/// Whether comparing this image reads its GPU copy (a float image whose
	/// GPU copy is current), straight into the comparison's buffers.
	static bool readsGpuCopy(const SharedImage& image);

private:
	double computeOnCpu(SharedImage* image1, SharedImage* image2, ImageTransformer* transformer, int* pixelCount) const;

	SharedImage* m_image1 = nullptr;
	SharedImage* m_image2 = nullptr;
	int m_mode = 4;
	int m_patchSize = 9;
	bool m_useGPU = true;
	bool m_useMask1 = true;
	bool m_useMask2 = true;
	std::unique_ptr<SimilarityMeasure> m_measure;
};

}    // namespace Talvoren

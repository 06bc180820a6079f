#pragma once

#include "sdk/reg/SimilarityMeasure.h"

#include <memory>

namespace Talvoren {

class GlImage;
class SharedImage;
namespace GL {
class ImageProgram;
}

/// LC2 computed per pixel on the GPU over a four-channel float image laid
/// out as `LC2::compute` expects (0 intensity, 1 ultrasound, 2 gradient
/// magnitude, 3 weight): the same patches, fit and weighting, so both agree
/// to float precision. The patches' moments come from box sums, along the
/// rows in one pass and down the columns in the next. The weighted mean is
/// summed on the CPU in double precision. Over plain samples (no image) it
/// is the CPU LC2.
///
/// The GPU operations need the host's OpenGL context current.
class SimilarityMeasureLC2_GPU : public SimilarityMeasure
{
public:
	SimilarityMeasureLC2_GPU();
	~SimilarityMeasureLC2_GPU() override;

	void setPatchSize(int size) { m_patchSize = size; }
	int patchSize() const { return m_patchSize; }

	double compute(const Samples& samples) const override;

	/// A new one-channel float image of `image`'s size holding each patch's
	/// value at its centre (0 where no patch counts); the caller owns it.
	std::unique_ptr<SharedImage> computePerPixel(SharedImage& image) const;
	/// The weighted mean over `image`; the per-pixel values go into
	/// `target` when given (a one-channel float image of the same size),
	/// and the weight sum into `weight`.
	double compute(SharedImage& image, double* weight = nullptr, SharedImage* target = nullptr) const;

private:
	// Writes value and weight per pixel into a two-channel float image.
	std::unique_ptr<GlImage> render(SharedImage& image) const;

	int m_patchSize = 9;
	mutable std::unique_ptr<GL::ImageProgram> m_rowsProgram;    // the patches' row sums
	mutable std::unique_ptr<GL::ImageProgram> m_program;        // the fit per pixel
	mutable std::unique_ptr<GlImage> m_rows[4];                 // the row sums' targets
};

}    // namespace Talvoren

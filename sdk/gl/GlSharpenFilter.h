#pragma once

#include <memory>
#include <vector>

namespace Talvoren {
class GlImage;
class GlSeparableConvolutionFilter;
}

namespace Talvoren::GL {

/// A Gaussian blur of a 2D image on the GPU, sized in terms of its kernel:
/// the blurred copy is what unsharp masking subtracts from the original. The
/// blur is the separable convolution of the GL filters with the smoothing
/// filter's Gaussian weights (`GlSmoothingFilter::gaussianKernel`), so it
/// clamps the borders as that filter does: the edge pixel repeats outside.
///
/// Needs the current context for every call after construction.
class GlSharpenFilter
{
public:
	GlSharpenFilter();
	~GlSharpenFilter();
	GlSharpenFilter(const GlSharpenFilter&) = delete;
	GlSharpenFilter& operator=(const GlSharpenFilter&) = delete;

	/// The kernel spans `size` pixels (made odd by adding one, at least 1,
	/// at most `maxKernelSize`). `sigma` is relative to the kernel: 1 puts
	/// the kernel's ends three standard deviations from its centre, so that
	/// the smoothing scales with the kernel; values at or below 0 are taken as 1.
	/// A kernel of size 1 copies the image.
	void setKernelSize(int size, double sigma);
	int kernelSize() const { return m_size; }
	double sigma() const { return m_sigma; }
	/// The normalised weights of the centre and of each pixel on one side (size / 2 + 1 values).
	const std::vector<float>& weights() const { return m_weights; }

	static constexpr int maxKernelSize = 101;

	/// Writes the blurred `in` into `out`. Both 2D images of the same size;
	/// otherwise throws std::invalid_argument. Throws std::runtime_error when
	/// the passes cannot run.
	void computeBlurred(const GlImage& in, GlImage& out);

private:
	int m_size = 1;
	double m_sigma = 1.0;
	std::vector<float> m_weights{1.0f};
	std::unique_ptr<GlSeparableConvolutionFilter> m_blur;
};

}    // namespace Talvoren::GL

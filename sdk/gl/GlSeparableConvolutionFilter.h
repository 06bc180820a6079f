#pragma once

#include <memory>
#include <vector>

namespace Talvoren {

class GlImage;

namespace GL {
class FilterPass;
}

/// Convolves a 2D or 3D GPU image with one kernel along each of its axes in
/// turn (x, y, then z for volumes), borders clamped (the edge pixel repeats
/// outside the image). Every channel is filtered; the passes between axes are
/// 32-bit float. The one separable pass of the GL filters: the Gaussian
/// smoothing and the sharpen filter's blur run through it.
class GlSeparableConvolutionFilter
{
public:
	GlSeparableConvolutionFilter();
	virtual ~GlSeparableConvolutionFilter();

	GlSeparableConvolutionFilter(const GlSeparableConvolutionFilter&) = delete;
	GlSeparableConvolutionFilter& operator=(const GlSeparableConvolutionFilter&) = delete;

	static constexpr int maxTaps = 101;

	/// An odd number of weights (at most `maxTaps`), centre in the middle;
	/// throws std::invalid_argument otherwise.
	void setKernel(const std::vector<float>& weights);
	const std::vector<float>& kernel() const { return m_kernel; }

	/// Filters `input` into `output` (same size; may be the same image). Needs
	/// a current OpenGL context; throws std::runtime_error when it cannot run.
	/// The float image between the passes of a 2D image is kept for the next
	/// call of the same size (views filter every frame); a volume's is not.
	void compute(GlImage& input, GlImage& output);

private:
	std::vector<float> m_kernel{1.0f};
	std::unique_ptr<GL::FilterPass> m_pass;
	std::unique_ptr<GlImage> m_planeBetween;
};

}    // namespace Talvoren

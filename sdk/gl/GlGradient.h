#pragma once

#include <memory>

namespace Talvoren {

class GlImage;

namespace GL {
class FilterPass;
}

/// The gradient of the first channel of a 2D or 3D GPU image, in value per
/// millimetre along x, y and z (the image's spacing), and its magnitude: four
/// channels (gx, gy, gz, |g|). Central differences inside, one-sided at the
/// borders; an axis of one pixel has no gradient. The values may be scaled
/// first (`setScale`), for the gradient of intensities normalised by a range.
class GlGradient
{
public:
	GlGradient();
	~GlGradient();

	GlGradient(const GlGradient&) = delete;
	GlGradient& operator=(const GlGradient&) = delete;

	/// The input's values are taken times `scale` (1 unless set).
	void setScale(float scale) { m_scale = scale; }
	float scale() const { return m_scale; }

	/// `output`: a 4-channel image of the input's size. Needs a current
	/// OpenGL context; throws std::runtime_error when it cannot run.
	void compute(GlImage& input, GlImage& output);

private:
	float m_scale = 1.0f;
	std::unique_ptr<GL::FilterPass> m_pass;
};

}    // namespace Talvoren

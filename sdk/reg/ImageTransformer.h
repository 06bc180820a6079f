#pragma once

#include <memory>

namespace Talvoren {

class GlImage;
class SharedImage;
namespace GL {
class AbstractInclude;
class ImageProgram;
}    // namespace GL

/// Brings a second image onto the pixels of a first one through the second
/// image's deformation, so that a measure compares what the deformed second
/// image shows. Both images lie in one plane with one centre and extent
/// (a rendered frame and the real frame it was rendered for, at any two
/// resolutions): pixel x of the first reads the second at the image
/// coordinate x + d(x), d the second image's deformation (its GPU include),
/// linearly interpolated.
///
/// `transformed` needs the host's OpenGL context current.
class ImageTransformer
{
public:
	ImageTransformer(SharedImage* image1, SharedImage* image2);
	~ImageTransformer();

	void setImage1(SharedImage* image) { m_image1 = image; }
	void setImage2(SharedImage* image) { m_image2 = image; }
	SharedImage* image1() const { return m_image1; }
	SharedImage* image2() const { return m_image2; }

	/// Channel 0 of the second image (normalised texture values) at the
	/// first image's pixels, as a one-channel float image; null without two
	/// images. Remade on every call; the transformer keeps it.
	GlImage* transformed();

private:
	SharedImage* m_image1;
	SharedImage* m_image2;
	std::unique_ptr<GL::ImageProgram> m_program;
	const GL::AbstractInclude* m_include = nullptr;
	std::unique_ptr<GlImage> m_result;
};

}    // namespace Talvoren

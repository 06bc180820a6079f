#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/MultiIncludable.h"

#include <memory>
#include <mutex>
#include <string>

namespace Talvoren {

class GlImage;
namespace GL {
class ImageProgram;
}

/// The GPU form of a mask: a GLSL include that programs link in to ask, per
/// pixel, whether it lies inside.
///
/// A mask include, under its define "IMAGE_MASK", defines
///     float maskValue(vec3 pixel)
/// which returns the mask's value at a pixel of the masked image (the
/// platform's pixel coordinates: the centre of pixel (0, 0, 0) at 0), 0
/// outside. Every uniform and function of the include begins with "mask", so
/// that one program can link several masks under different names (a mask
/// linked as "output" defines "IMAGE_OUTPUT" and `outputValue`, and its
/// uniforms begin with "output"). `setIncludeArguments(program, name)` sets
/// the uniforms of the use `name`.
class GlMask
    : public GL::AbstractInclude
    , public GL::MultiIncludable<GlMask>
{
public:
	explicit GlMask(std::string includeFile);
	~GlMask() override;

	/// The mask over the grid of a GPU image: a new one-channel 8-bit GPU
	/// image of its size and spacing holding the mask's values (clamped to
	/// 0..255), or 255 for every inside pixel with `binary255`. Null (and the
	/// reason logged) when the mask's program cannot be built. The program is
	/// built once and kept while the include's code stays the same; calls from
	/// several threads take turns.
	std::unique_ptr<GlImage> createExplicitMaskGl(const GlImage& image, bool binary255 = false) const;

	/// Whether the include reads the masked image's values (a mask on pixel
	/// values rather than on positions). Such an include declares the 2D
	/// sampler name + "Image" (with the default name: "maskImage"), and the
	/// program that links it binds the masked image there.
	virtual bool readsMaskedImage() const { return false; }

private:
	mutable std::mutex m_passMutex;
	mutable std::unique_ptr<GL::ImageProgram> m_pass;
	mutable std::string m_passFingerprint;
};

}    // namespace Talvoren

#pragma once

#include "sdk/gl/GlDeformation.h"
#include "sdk/lib/DenseDeformation.h"

#include <memory>

namespace Talvoren {

namespace GL {
class Sampler;
}

/// A dense displacement field with its GPU form: the field lives in a GPU
/// image (four float channels, see `DenseDeformation`) that render passes
/// can write, and programs read it through the include, whose uniforms are
/// prefix + "Field" (the field's texture) and prefix + "FieldExtent" (its
/// extent in millimetres). Fields of depth 1 are read as 2D textures.
///
/// Construction needs the host's OpenGL context current.
class GlDenseDeformation
    : public DenseDeformation
    , public GlDeformation
{
public:
	/// A zero field of `width` × `height` × `depth` pixels of 1 mm; the
	/// caller sets the spacing that makes it span the deformed image.
	GlDenseDeformation(int width, int height, int depth);
	~GlDenseDeformation() override;

	GlDeformation* glDeformation() override { return this; }
	std::unique_ptr<Deformation> clone() const override;
	std::string id() const override { return "GlDenseDeformation"; }

	/// The 2D or 3D lookup, by the field's depth.
	std::string includeCodeSubstitution() const override;
	std::string fingerprint() const override;

	int setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) const override;
	using GlDeformation::setIncludeArguments;

private:
	GlDenseDeformation(const GlDenseDeformation& other);

	mutable std::unique_ptr<GL::Sampler> m_sampler;
};

}    // namespace Talvoren

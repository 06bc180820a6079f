/*
 * Pairs a displacement field held in a GPU image with the GLSL that samples it. The public
 * constructor starts from a zero field, includeCodeSubstitution chooses the lookup by the field's
 * dimension, and setIncludeArguments supplies the texture and extent that lookup reads.
 */
#include "sdk/gl/GlDenseDeformation.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"

#include <epoxy/gl.h>

namespace Talvoren {

namespace {

constexpr int kFloat = 5126;

std::shared_ptr<SharedImage> zeroField(int width, int height, int depth)
{
	// Sizes below 1 are raised to 1, so the field has at least one pixel.
	const Eigen::Vector3i size(std::max(1, width), std::max(1, height), std::max(1, depth));
	// Four floats per pixel: a 2 x 2 x 1 field needs 16 zeros.
	const std::vector<float> zeros(static_cast<std::size_t>(size.prod()) * 4, 0.f);
	auto gl = std::make_shared<GlImage>(size, 4, kFloat, zeros.data());
	return std::make_shared<SharedImage>(gl);
}

// Texture coordinates put pixel centres where the CPU lookup puts them, and
// the clamped linear sampler matches its clamping at the border.
constexpr const char* kLookup2D = R"GLSL(
uniform sampler2D deformField;
uniform vec3 deformFieldExtent;

vec3 deformDisplacement(vec3 position)
{
	return texture(deformField, position.xy / deformFieldExtent.xy + vec2(0.5)).xyz;
}
)GLSL";

// Position 0 is the field's centre and reads coordinate 0.5; with an extent of 100 mm, position 25
// reads 25 / 100 + 0.5 = 0.75.
constexpr const char* kLookup3D = R"GLSL(
uniform sampler3D deformField;
uniform vec3 deformFieldExtent;

vec3 deformDisplacement(vec3 position)
{
	return texture(deformField, position / deformFieldExtent + vec3(0.5)).xyz;
}
)GLSL";

}    // namespace

GlDenseDeformation::GlDenseDeformation(int width, int height, int depth)
    : DenseDeformation(zeroField(width, height, depth))
    , GlDeformation("TalvorenGL/DenseDeformation.glh")
{
}

// The sampler is not copied; the copy makes its own when its uniforms are first set.
GlDenseDeformation::GlDenseDeformation(const GlDenseDeformation& other)
    : DenseDeformation(other)
    , GlDeformation("TalvorenGL/DenseDeformation.glh")
{
}

GlDenseDeformation::~GlDenseDeformation() = default;

std::unique_ptr<Deformation> GlDenseDeformation::clone() const
{
	return std::unique_ptr<Deformation>(new GlDenseDeformation(*this));
}

std::string GlDenseDeformation::includeCodeSubstitution() const { return dimension() == 3 ? kLookup3D : kLookup2D; }

// Both lookups go by the same include file name, so the suffix keeps their fingerprints apart.
std::string GlDenseDeformation::fingerprint() const { return GlDeformation::fingerprint() + (dimension() == 3 ? "3D" : "2D"); }

int GlDenseDeformation::setIncludeArguments(GL::Program& program, const SharedImage* /*image*/, const std::string& prefix) const
{
	if (!m_sampler)
		m_sampler = std::make_unique<GL::Sampler>(GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR);
	program.setArgument(prefix + "Field", m_field->gl(), m_sampler.get());
	// Read at every call, so a spacing set after construction still reaches the shader.
	program.setArgument(prefix + "FieldExtent", Eigen::Vector3f(m_field->descriptor().extent().cast<float>()));
	return 1;
}

}    // namespace Talvoren

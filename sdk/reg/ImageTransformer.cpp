/*
 * Resamples the second image on the first image's pixel grid in one fragment shader pass. The
 * shader program is built on first use and kept, the deformation's GLSL is swapped in only when
 * its include changes, and the result image is reused until the first image's size changes.
 * Without a deformation the pass is a plain linear resize.
 */
#include "sdk/reg/ImageTransformer.h"

#include "sdk/gl/GlDeformation.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"

#include <epoxy/gl.h>

#include <mutex>

namespace Talvoren {

namespace {

constexpr const char* kProgramName = "TalvorenReg/ImageTransformer.frag";
constexpr const char* kProgram = R"GLSL(#version 450 core
in vec3 texCoord;
uniform sampler2D image;
uniform vec3 imageExtent;    // millimetres, shared by both images
layout(location = 0) out vec4 result;

void main()
{
	vec3 position = vec3((texCoord.xy - vec2(0.5)) * imageExtent.xy, 0.0);
#ifdef IMAGE_DEFORMATION
	position += deformDisplacement(position);
#endif
	result = vec4(texture(image, position.xy / imageExtent.xy + vec2(0.5)).r);
}
)GLSL";

}    // namespace

ImageTransformer::ImageTransformer(SharedImage* image1, SharedImage* image2)
    : m_image1(image1)
    , m_image2(image2)
{
}

// Defined here because the unique_ptr members need the complete types that the header only
// forward-declares.
ImageTransformer::~ImageTransformer() = default;

GlImage* ImageTransformer::transformed()
{
	if (!m_image1 || !m_image2 || !m_image2->gl())
		return nullptr;
	if (!m_program)
	{
		// Registers the source once per process, however many transformers exist.
		static std::once_flag once;
		std::call_once(once, [] { GL::ShaderSources::add(kProgramName, kProgram); });
		m_program = std::make_unique<GL::ImageProgram>(kProgramName, "", false, GL::ImageProgram::Normalized, GL::CompileOnEnable);
	}
	const std::shared_ptr<Deformation>& deformation = m_image2->deformation();
	const GL::AbstractInclude* include = deformation ? deformation->glDeformation() : nullptr;
	if (include != m_include)
	{
		if (m_include)
			m_program->removeAbstractIncludeDefinition(*m_include, GL::CompileOnEnable);
		if (include)
			m_program->addAbstractIncludeDefinition(*include, GL::CompileOnEnable);
		m_include = include;
	}
	const ImageDescriptor& d = m_image1->descriptor();
	const Eigen::Vector3i size(d.width(), d.height(), 1);
	// A size change frees the previous result, so pointers returned earlier become invalid.
	if (!m_result || m_result->dimensions() != size)
		m_result = std::make_unique<GlImage>(size, 1, 5126u);
	// Positions displaced beyond the border read the nearest edge pixel.
	GL::Sampler linear(GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR);
	if (!m_program->enable())
		return nullptr;
	if (include)
		deformation->glDeformation()->setIncludeArguments(*m_program, m_image2);
	m_program->setArgument("image", m_image2->gl(), &linear);
	m_program->setArgument("imageExtent", Eigen::Vector3f(m_image2->descriptor().extent().cast<float>()));
	m_program->compute(*m_result);
	m_program->unbindImages(true);
	GL::Program::disable();
	return m_result.get();
}

}    // namespace Talvoren

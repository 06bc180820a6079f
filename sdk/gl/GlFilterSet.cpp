#include "sdk/gl/GlFilterSet.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/NormalisedRange.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr unsigned kFloat = 5126;

// Shared by both passes: the input is read by pixel, 2D or 3D by the define VOLUME.
constexpr const char* kFetch = R"GLSL(#version 450 core
in vec3 texCoord;
#ifdef VOLUME
uniform sampler3D image;
vec4 fetch(ivec3 p) { return texelFetch(image, p, 0); }
ivec3 inputSize() { return textureSize(image, 0); }
#else
uniform sampler2D image;
vec4 fetch(ivec3 p) { return texelFetch(image, p.xy, 0); }
ivec3 inputSize() { return ivec3(textureSize(image, 0), 1); }
#endif
layout(location = 0) out vec4 result;
)GLSL";

constexpr const char* kGaussianPass = R"GLSL(
uniform ivec3 direction;
uniform int halfKernel;
uniform float sigma;

void main()
{
	ivec3 size = inputSize();
	ivec3 p = ivec3(round(texCoord));
	vec4 sum = vec4(0.0);
	float weight = 0.0;
	for (int k = -halfKernel; k <= halfKernel; ++k)
	{
		float w = exp(-0.5 * float(k * k) / (sigma * sigma));
		sum += w * fetch(clamp(p + k * direction, ivec3(0), size - ivec3(1)));
		weight += w;
	}
	result = sum / weight;
}
)GLSL";

constexpr const char* kGradientPass = R"GLSL(
uniform vec3 spacing;
uniform float range;

float partial(ivec3 p, ivec3 axis, float step)
{
	ivec3 size = inputSize();
	ivec3 lo = clamp(p - axis, ivec3(0), size - ivec3(1));
	ivec3 hi = clamp(p + axis, ivec3(0), size - ivec3(1));
	float distance = float(dot(hi - lo, axis)) * step;
	return distance > 0.0 ? (fetch(hi).r - fetch(lo).r) / distance : 0.0;
}

void main()
{
	ivec3 p = ivec3(round(texCoord));
	vec3 g = vec3(partial(p, ivec3(1, 0, 0), spacing.x), partial(p, ivec3(0, 1, 0), spacing.y), partial(p, ivec3(0, 0, 1), spacing.z));
	g = range > 0.0 ? g / range : vec3(0.0);
	result = vec4(g, length(g));
}
)GLSL";

constexpr const char* kGaussianName = "TalvorenGL/FilterSetGaussian.frag";
constexpr const char* kGradientName = "TalvorenGL/FilterSetGradient.frag";

void addSources()
{
	static std::once_flag once;
	std::call_once(once, [] {
		GL::ShaderSources::add(kGaussianName, std::string(kFetch) + kGaussianPass);
		GL::ShaderSources::add(kGradientName, std::string(kFetch) + kGradientPass);
	});
}

bool isVolume(const GlImage& image) { return image.dimensions().z() > 1; }

// Smooths `source` along each axis in turn; the passes alternate between
// two images of `pixelType`, and the result is in `source` when `inPlace`,
// else in the returned image.
std::unique_ptr<GlImage> smooth(GL::ImageProgram& pass, GlImage& source, int half, unsigned pixelType, int channels, bool inPlace)
{
	const Eigen::Vector3i size = source.dimensions();
	const int axes = size.z() > 1 ? 3 : 2;
	const float sigma = std::max(0.5f, 0.5f * float(half));
	auto a = std::make_unique<GlImage>(size, channels, pixelType);
	std::unique_ptr<GlImage> b;
	GlImage* input = &source;
	for (int axis = 0; axis < axes; ++axis)
	{
		GlImage* target = a.get();
		if (!inPlace && axis > 0)
		{
			if (!b)
				b = std::make_unique<GlImage>(size, channels, pixelType);
			target = input == a.get() ? b.get() : a.get();
		}
		pass.enable();
		pass.setArgument("image", input);
		pass.setArgument("direction", Eigen::Vector3i(Eigen::Vector3i::Unit(axis)));
		pass.setArgument("halfKernel", std::max(0, half));
		pass.setArgument("sigma", sigma);
		pass.compute(*target);
		pass.unbindImages(true);
		if (inPlace)
			source.swapTexID(*a);
		else
			input = target;
	}
	GL::Program::disable();
	if (inPlace)
		return nullptr;
	return std::unique_ptr<GlImage>(input == a.get() ? a.release() : b.release());
}

// The intensity span of an image as its texture reads it.
float textureRange(SharedImage& image)
{
	const MemImage* mem = image.mem();
	if (!mem)
		return 0.f;
	double lo = std::numeric_limits<double>::infinity(), hi = -lo;
	for (int z = 0; z < mem->slices(); ++z)
		for (int y = 0; y < mem->height(); ++y)
			for (int x = 0; x < mem->width(); ++x)
			{
				const double v = mem->valueAsDouble(x, y, z);
				lo = std::min(lo, v);
				hi = std::max(hi, v);
			}
	if (!(hi > lo))
		return 0.f;
	const unsigned type = mem->descriptor().pixelType();
	return float(GL::toNormalised(type, hi) - GL::toNormalised(type, lo));
}

}    // namespace

GlFilter::~GlFilter() = default;

void GlFilter::setHalfKernelSize(int half) { m_halfKernelSize = std::max(0, half); }

GL::ImageProgram& GlFilter::pass(Pass which, bool volume) const
{
	std::unique_ptr<GL::ImageProgram>& program = m_passes[which][volume ? 1 : 0];
	if (!program)
	{
		addSources();
		program = std::make_unique<GL::ImageProgram>(which == SmoothingPass ? kGaussianName : kGradientName, volume ? "#define VOLUME\n" : "", false,
		                                             GL::ImageProgram::Pixels);
	}
	return *program;
}

std::unique_ptr<GlImage> GlGaussianFilter::apply(SharedImage& image, bool inPlace) const
{
	GlImage* gl = image.gl();
	if (!gl)
		throw std::runtime_error("The Gaussian filter needs an image on the GPU.");
	if (inPlace)
	{
		smooth(pass(SmoothingPass, isVolume(*gl)), *gl, m_halfKernelSize, gl->pixelType(), gl->channels(), true);
		image.setDirtyGl();
		return nullptr;
	}
	return smooth(pass(SmoothingPass, isVolume(*gl)), *gl, m_halfKernelSize, kFloat, gl->channels(), false);
}

std::unique_ptr<GlImage> GlIntensityNormalizedSmoothedGradient::apply(SharedImage& image, bool /*inPlace*/) const
{
	GlImage* gl = image.gl();
	if (!gl)
		throw std::runtime_error("The gradient filter needs an image on the GPU.");
	const float range = textureRange(image);
	std::unique_ptr<GlImage> smoothed = smooth(pass(SmoothingPass, isVolume(*gl)), *gl, m_halfKernelSize, kFloat, 1, false);
	auto result = std::make_unique<GlImage>(gl->dimensions(), 4, kFloat);
	GL::ImageProgram& gradient = pass(GradientPass, isVolume(*gl));
	gradient.enable();
	gradient.setArgument("image", smoothed.get());
	gradient.setArgument("spacing", Eigen::Vector3f(image.descriptor().spacing().cast<float>()));
	gradient.setArgument("range", range);
	gradient.compute(*result);
	gradient.unbindImages(true);
	GL::Program::disable();
	return result;
}

GlFilterSet::GlFilterSet(SharedImageSet* input, int kind, std::unique_ptr<GlFilter> filter)
    : m_input(input)
    , m_filter(std::move(filter))
{
	if (!m_filter)
	{
		if (kind == SmoothedGradient)
			m_filter = std::make_unique<GlIntensityNormalizedSmoothedGradient>();
		else if (kind == Gaussian)
			m_filter = std::make_unique<GlGaussianFilter>();
		else
			throw std::invalid_argument("GlFilterSet: unknown filter kind " + std::to_string(kind) + ".");
	}
}

GlFilterSet::~GlFilterSet() = default;

void GlFilterSet::compute()
{
	m_output.reset();
	if (!m_input)
		return;
	auto output = m_createNewOutput ? std::make_unique<SharedImageSet>() : nullptr;
	for (int i = 0; i < m_input->size(); ++i)
	{
		SharedImage* image = m_input->get(i);
		if (!image)
			continue;
		std::unique_ptr<GlImage> result = m_filter->apply(*image, !m_createNewOutput);
		if (!output || !result)
			continue;
		std::shared_ptr<GlImage> shared(std::move(result));
		shared->setSpacing(image->descriptor().spacing(), image->descriptor().isMetric());
		auto filtered = std::make_shared<SharedImage>(shared);
		filtered->setSpacing(image->descriptor().spacing(), image->descriptor().isMetric());
		filtered->setMatrix(image->matrix());
		output->add(filtered);
	}
	if (output)
	{
		for (int i = 0; i < output->size(); ++i)
			output->setMatrix(m_input->matrix(i), i);
		m_output = std::move(output);
	}
}

OwningDataList GlFilterSet::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren

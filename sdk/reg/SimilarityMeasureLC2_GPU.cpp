#include "sdk/reg/SimilarityMeasureLC2_GPU.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/LC2.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace Talvoren {

namespace {

constexpr unsigned kFloatType = 5126;
constexpr const char* kLc2ProgramName = "TalvorenReg/LC2PerPixel.frag";

// Two passes over the patch: the means first, then the centred moments, so
// that single precision does not cancel them away.
constexpr const char* kLc2Program = R"GLSL(#version 450 core
in vec3 texCoord;
uniform sampler2D image;
uniform int radius;
layout(location = 0) out vec4 result;

void main()
{
	ivec2 size = textureSize(image, 0);
	ivec2 p = ivec2(round(texCoord.xy));
	result = vec4(0.0);
	if (texelFetch(image, p, 0).a <= 0.0)
		return;
	ivec2 lo = max(p - ivec2(radius), ivec2(0)), hi = min(p + ivec2(radius), size - ivec2(1));
	// Sums of the differences to the centre pixel: single precision keeps
	// the small differences of a flat patch, not the rounding of its level.
	vec4 centre = texelFetch(image, p, 0);
	vec3 reference = vec3(centre.r, centre.b, centre.g);    // intensity, gradient, ultrasound
	float n = 0.0;
	vec3 offset = vec3(0.0);
	for (int y = lo.y; y <= hi.y; ++y)
		for (int x = lo.x; x <= hi.x; ++x)
		{
			vec4 v = texelFetch(image, ivec2(x, y), 0);
			if (v.a > 0.0)
			{
				n += 1.0;
				offset += vec3(v.r, v.b, v.g) - reference;
			}
		}
	if (n < 3.0)
		return;
	offset /= n;
	vec3 mean = reference + offset;
	float cII = 0.0, cIg = 0.0, cgg = 0.0, cIu = 0.0, cgu = 0.0, cuu = 0.0;
	for (int y = lo.y; y <= hi.y; ++y)
		for (int x = lo.x; x <= hi.x; ++x)
		{
			vec4 v = texelFetch(image, ivec2(x, y), 0);
			if (v.a > 0.0)
			{
				vec3 d = (vec3(v.r, v.b, v.g) - reference) - offset;
				cII += d.x * d.x;
				cIg += d.x * d.y;
				cgg += d.y * d.y;
				cIu += d.x * d.z;
				cgu += d.y * d.z;
				cuu += d.z * d.z;
			}
		}
	cII /= n; cIg /= n; cgg /= n; cIu /= n; cgu /= n; cuu /= n;
	if (cuu <= 1e-12)
		return;
	// The same share as the CPU's (sdk/reg/LC2.cpp), through correlations.
	float sI = sqrt(cII), sg = sqrt(cgg), su = sqrt(cuu);
	bool useI = sI > 1e-6 * abs(mean.x) && cII > 0.0;
	bool useG = sg > 1e-6 * abs(mean.y) && cgg > 0.0;
	float rIu = useI ? cIu / (sI * su) : 0.0;
	float rgu = useG ? cgu / (sg * su) : 0.0;
	float rIg = useI && useG ? cIg / (sI * sg) : 0.0;
	float independent = 1.0 - rIg * rIg;
	float explained = max(rIu * rIu, rgu * rgu);
	if (useI && useG && independent > 1e-3)
		explained = (rIu * rIu - 2.0 * rIg * rIu * rgu + rgu * rgu) / independent;
	result = vec4(clamp(explained, 0.0, 1.0), cuu, 0.0, 0.0);
}
)GLSL";

}    // namespace

SimilarityMeasureLC2_GPU::SimilarityMeasureLC2_GPU() = default;

SimilarityMeasureLC2_GPU::~SimilarityMeasureLC2_GPU() = default;

double SimilarityMeasureLC2_GPU::compute(const Samples& s) const
{
	return LC2::compute(s.patchSize, s.width, s.height, s.a, s.b, s.gradient, s.w, nullptr, nullptr);
}

std::unique_ptr<GlImage> SimilarityMeasureLC2_GPU::render(SharedImage& image) const
{
	if (image.descriptor().channels() < 4 || image.descriptor().slices() != 1)
		return nullptr;
	GlImage* input = image.gl();
	if (!input)
		return nullptr;
	if (!m_program)
	{
		static std::once_flag once;
		std::call_once(once, [] { GL::ShaderSources::add(kLc2ProgramName, kLc2Program); });
		m_program = std::make_unique<GL::ImageProgram>(kLc2ProgramName, "", false, GL::ImageProgram::Pixels);
	}
	auto values = std::make_unique<GlImage>(input->dimensions(), 2, kFloatType);
	m_program->enable();
	m_program->setArgument("image", input);
	m_program->setArgument("radius", std::max(0, m_patchSize / 2));
	m_program->compute(*values);
	m_program->unbindImages(true);
	GL::Program::disable();
	return values;
}

double SimilarityMeasureLC2_GPU::compute(SharedImage& image, double* weight, SharedImage* target) const
{
	if (weight)
		*weight = 0.0;
	std::unique_ptr<GlImage> values = render(image);
	if (!values)
		return 0.0;
	const Eigen::Vector3i size = values->dimensions();
	const std::size_t n = static_cast<std::size_t>(size.x()) * size.y();
	std::vector<float> pairs(n * 2);
	values->download(pairs.data());
	double S = 0.0, W = 0.0;
	std::vector<float> perPixel(target ? n : 0);
	for (std::size_t i = 0; i < n; ++i)
	{
		S += double(pairs[2 * i]) * pairs[2 * i + 1];
		W += pairs[2 * i + 1];
		if (target)
			perPixel[i] = pairs[2 * i];
	}
	if (target && target->descriptor().width() == size.x() && target->descriptor().height() == size.y() && target->gl())
	{
		target->gl()->upload(perPixel.data());
		target->setDirtyGl();
	}
	if (weight)
		*weight = W;
	return W > 0.0 ? S / W : 0.0;
}

std::unique_ptr<SharedImage> SimilarityMeasureLC2_GPU::computePerPixel(SharedImage& image) const
{
	const ImageDescriptor& d = image.descriptor();
	auto gl = std::make_shared<GlImage>(Eigen::Vector3i(d.width(), d.height(), 1), 1, kFloatType);
	gl->setSpacing(d.spacing(), d.isMetric());
	auto result = std::make_unique<SharedImage>(gl);
	result->setSpacing(d.spacing(), d.isMetric());
	compute(image, nullptr, result.get());
	return result;
}

}    // namespace Talvoren

/*
 * Scores how well an image's intensity and gradient magnitude together explain its ultrasound
 * channel, patch by patch, in two shader passes. The first pass leaves row sums in four textures
 * kept by the object. The second combines them down the columns and writes a share and a weight
 * per pixel. The image overload of compute drives both passes through render, downloads the pairs
 * and averages them, while computePerPixel wraps that overload to keep the map. Plain samples
 * bypass all of this and go to LC2::compute.
 */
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
// Both names serve twice, to register a source and to build its program in render, so the two uses
// must agree.
constexpr const char* kRowsProgramName = "TalvorenReg/LC2PatchRows.frag";
constexpr const char* kLc2ProgramName = "TalvorenReg/LC2PerPixel.frag";

// The patch's moments are box sums, taken along the rows here and down the
// columns by the fit below: two short passes instead of the whole patch for
// every pixel. Each row segment sums the differences to a value of its own
// (its centre's, else its first counted pixel's), and the fit moves them to
// the patch centre's: single precision keeps the small differences of a flat
// patch, not the rounding of its level, and a flat patch sums to exactly 0.
// Channels: intensity, gradient magnitude, ultrasound.
constexpr const char* kRowsProgram = R"GLSL(#version 450 core
in vec3 texCoord;
uniform sampler2D image;
uniform int radius;
layout(location = 0) out vec4 countAndSums;       // n, sums of the differences
layout(location = 1) out vec4 squares;            // II, gg, uu, Ig
layout(location = 2) out vec4 crossesAndLevel;    // Iu, gu, level of I and g
layout(location = 3) out vec4 level;              // level of u (one channel)

void main()
{
	ivec2 size = textureSize(image, 0);
	ivec2 p = ivec2(round(texCoord.xy));
	int lo = max(p.x - radius, 0), hi = min(p.x + radius, size.x - 1);
	vec4 centre = texelFetch(image, p, 0);
	bool haveReference = centre.a > 0.0;
	vec3 reference = vec3(centre.r, centre.b, centre.g);
	float n = 0.0;
	vec3 s = vec3(0.0), sq = vec3(0.0);
	float sIg = 0.0, sIu = 0.0, sgu = 0.0;
	for (int x = lo; x <= hi; ++x)
	{
		vec4 v = texelFetch(image, ivec2(x, p.y), 0);
		if (v.a > 0.0)
		{
			if (!haveReference)
			{
				reference = vec3(v.r, v.b, v.g);
				haveReference = true;
			}
			vec3 d = vec3(v.r, v.b, v.g) - reference;
			n += 1.0;
			s += d;
			sq += d * d;
			sIg += d.x * d.y;
			sIu += d.x * d.z;
			sgu += d.y * d.z;
		}
	}
	countAndSums = vec4(n, s);
	squares = vec4(sq, sIg);
	crossesAndLevel = vec4(sIu, sgu, reference.x, reference.y);
	level = vec4(reference.z, 0.0, 0.0, 0.0);
}
)GLSL";

// Moving a row to the centre's level needs only its sums. A row 5, 7 with level 5 has n 2, sum 2,
// squares 4; for a centre of 4 the shift is 1, giving sum 2 + 2 = 4 and squares 4 + 4 + 2 = 10,
// just as 1 + 3 and 1 + 9. The result is the share of ultrasound variance explained, then that
// variance as weight. Correlations 0.6 and 0.5 with rIg 0 explain 0.36 + 0.25 = 0.61. When
// intensity and gradient are nearly collinear the division would blow up, so the better single one
// counts.
constexpr const char* kLc2Program = R"GLSL(#version 450 core
in vec3 texCoord;
uniform sampler2D image;
uniform sampler2D countAndSums;
uniform sampler2D squares;
uniform sampler2D crossesAndLevel;
uniform sampler2D level;
uniform int radius;
layout(location = 0) out vec4 result;

void main()
{
	ivec2 size = textureSize(image, 0);
	ivec2 p = ivec2(round(texCoord.xy));
	result = vec4(0.0);
	vec4 centre = texelFetch(image, p, 0);
	if (centre.a <= 0.0)
		return;
	int lo = max(p.y - radius, 0), hi = min(p.y + radius, size.y - 1);
	vec3 reference = vec3(centre.r, centre.b, centre.g);    // intensity, gradient, ultrasound
	float n = 0.0;
	vec3 s = vec3(0.0), sq = vec3(0.0);
	float sIg = 0.0, sIu = 0.0, sgu = 0.0;
	for (int y = lo; y <= hi; ++y)
	{
		ivec2 q = ivec2(p.x, y);
		vec4 a = texelFetch(countAndSums, q, 0);
		if (a.x <= 0.0)
			continue;
		vec4 b = texelFetch(squares, q, 0);
		vec4 c = texelFetch(crossesAndLevel, q, 0);
		// The row's sums moved from its own level to the centre's.
		vec3 shift = vec3(c.z, c.w, texelFetch(level, q, 0).x) - reference;
		vec3 rowSum = a.yzw;
		n += a.x;
		s += rowSum + a.x * shift;
		sq += b.xyz + 2.0 * shift * rowSum + a.x * shift * shift;
		sIg += b.w + shift.y * rowSum.x + shift.x * rowSum.y + a.x * shift.x * shift.y;
		sIu += c.x + shift.z * rowSum.x + shift.x * rowSum.z + a.x * shift.x * shift.z;
		sgu += c.y + shift.z * rowSum.y + shift.y * rowSum.z + a.x * shift.y * shift.z;
	}
	if (n < 3.0)
		return;
	vec3 offset = s / n;
	vec3 mean = reference + offset;
	float cII = max(sq.x / n - offset.x * offset.x, 0.0);
	float cgg = max(sq.y / n - offset.y * offset.y, 0.0);
	float cuu = max(sq.z / n - offset.z * offset.z, 0.0);
	float cIg = sIg / n - offset.x * offset.y;
	float cIu = sIu / n - offset.x * offset.z;
	float cgu = sgu / n - offset.y * offset.z;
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

// Defined here, where GlImage and ImageProgram are complete types; the header only declares them,
// and the unique_ptr members need the full types to delete them.
SimilarityMeasureLC2_GPU::~SimilarityMeasureLC2_GPU() = default;

// The patch size comes from the samples here; the one given to setPatchSize affects only the image
// overload.
double SimilarityMeasureLC2_GPU::compute(const Samples& s) const
{
	return LC2::compute(s.patchSize, s.width, s.height, s.a, s.b, s.gradient, s.w, nullptr, nullptr);
}

// Const, yet it fills the mutable programs and row textures on first use, so one object must not
// run it from two threads at once. Null means nothing was computed.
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
		// The sources are registered once per process, however many objects exist, and before the
		// programs below are built from their names.
		std::call_once(once, [] {
			GL::ShaderSources::add(kRowsProgramName, kRowsProgram);
			GL::ShaderSources::add(kLc2ProgramName, kLc2Program);
		});
		m_rowsProgram = std::make_unique<GL::ImageProgram>(kRowsProgramName, "", false, GL::ImageProgram::Pixels);
		m_program = std::make_unique<GL::ImageProgram>(kLc2ProgramName, "", false, GL::ImageProgram::Pixels);
	}
	// Halving rounds down, so sizes 8 and 9 both give radius 4, a patch of 9 × 9. Size 1 gives
	// radius 0, where a patch holds one pixel, fewer than the three the fit needs, and every
	// weight is 0.
	const int radius = std::max(0, m_patchSize / 2);
	const Eigen::Vector3i size = input->dimensions();
	// Kept between calls: a registration asks for the same size frame after frame.
	if (!m_rows[0] || m_rows[0]->dimensions() != size)
		for (int i = 0; i < 4; ++i)
			m_rows[i] = std::make_unique<GlImage>(size, i == 3 ? 1 : 4, kFloatType);
	// The four textures are always replaced together, so the size of the first stands for all.
	GlImage& countAndSums = *m_rows[0];
	GlImage& squares = *m_rows[1];
	GlImage& crossesAndLevel = *m_rows[2];
	GlImage& level = *m_rows[3];
	m_rowsProgram->enable();
	m_rowsProgram->setArgument("image", input);
	m_rowsProgram->setArgument("radius", radius);
	// The targets are listed in the order of the shader's output locations 0 to 3; reordering one
	// side alone would mix up the moments.
	m_rowsProgram->compute({&countAndSums, &squares, &crossesAndLevel, &level});
	m_rowsProgram->unbindImages(true);

	// Made anew on each call, unlike the row textures, because the caller takes ownership of it.
	auto values = std::make_unique<GlImage>(size, 2, kFloatType);
	m_program->enable();
	m_program->setArgument("image", input);
	m_program->setArgument("countAndSums", &countAndSums);
	m_program->setArgument("squares", &squares);
	m_program->setArgument("crossesAndLevel", &crossesAndLevel);
	m_program->setArgument("level", &level);
	m_program->setArgument("radius", radius);
	m_program->compute(*values);
	m_program->unbindImages(true);
	GL::Program::disable();
	return values;
}

double SimilarityMeasureLC2_GPU::compute(SharedImage& image, double* weight, SharedImage* target) const
{
	// Cleared first, so that a failed render still leaves the caller a defined weight.
	if (weight)
		*weight = 0.0;
	std::unique_ptr<GlImage> values = render(image);
	if (!values)
		return 0.0;
	const Eigen::Vector3i size = values->dimensions();
	// Width times height covers the image, since render accepts a single slice only.
	const std::size_t n = static_cast<std::size_t>(size.x()) * size.y();
	std::vector<float> pairs(n * 2);
	values->download(pairs.data());
	double S = 0.0, W = 0.0;
	std::vector<float> perPixel(target ? n : 0);
	for (std::size_t i = 0; i < n; ++i)
	{
		// Pairs lie as value, weight. Values 0.8 and 0.2 with weights 4 and 1 sum to 3.4 over 5, a
		// mean of 0.68; pixels the shader skipped carry weight 0 and drop out by themselves.
		S += double(pairs[2 * i]) * pairs[2 * i + 1];
		W += pairs[2 * i + 1];
		if (target)
			perPixel[i] = pairs[2 * i];
	}
	// A target of another size is left untouched, and the mean is returned all the same.
	if (target && target->descriptor().width() == size.x() && target->descriptor().height() == size.y() && target->gl())
	{
		target->gl()->upload(perPixel.data());
		target->setDirtyGl();
	}
	if (weight)
		*weight = W;
	// With no weight at all, as for a flat ultrasound channel, the score is 0 instead of a
	// division by zero.
	return W > 0.0 ? S / W : 0.0;
}

std::unique_ptr<SharedImage> SimilarityMeasureLC2_GPU::computePerPixel(SharedImage& image) const
{
	const ImageDescriptor& d = image.descriptor();
	auto gl = std::make_shared<GlImage>(Eigen::Vector3i(d.width(), d.height(), 1), 1, kFloatType);
	gl->setSpacing(d.spacing(), d.isMetric());
	auto result = std::make_unique<SharedImage>(gl);
	result->setSpacing(d.spacing(), d.isMetric());
	// Only the map is wanted, so the mean is dropped; the target has the image's width and height,
	// as the size check in compute requires.
	compute(image, nullptr, result.get());
	return result;
}

}    // namespace Talvoren

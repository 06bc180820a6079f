#include "us/simulation/GlUltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Timer.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlDeformation.h"
#include "sdk/gl/GlFilterSet.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "us/deformation/SkinDistanceModel.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace Talvoren::US {

namespace {

constexpr const char* kVertexProgram = "TalvorenGL/FixedFunctionPipeline.vert";
constexpr const char* kExtractionProgram = "TalvorenUS/UltrasoundExtraction.frag";
constexpr const char* kSimulationProgram = "TalvorenUS/UltrasoundSimulation.frag";
constexpr const char* kCardiacProgram = "TalvorenUS/UltrasoundSimulationCardiac.frag";

// Frames are rendered once per optimiser step; a sweep this long is
// evaluated at its focus frame only until the user says otherwise.
constexpr int kMultiFrameLimit = 80;

/// What a texture of the pixel type reads for a stored value: the integer
/// types as normalised fixed point, the signed ones no lower than −1.
template <typename T>
float textureValue(T stored)
{
	if constexpr (std::is_same_v<T, std::uint8_t>)
		return float(stored) / 255.f;
	else if constexpr (std::is_same_v<T, std::int8_t>)
		return std::max(float(stored) / 127.f, -1.f);
	else if constexpr (std::is_same_v<T, std::uint16_t>)
		return float(stored) / 65535.f;
	else if constexpr (std::is_same_v<T, std::int16_t>)
		return std::max(float(stored) / 32767.f, -1.f);
	else
		return float(stored);
}

/// Calls f with the image's values as their stored type; false for a type
/// no texture of the extraction reads.
template <typename F>
bool withTypedValues(const MemImage& image, F&& f)
{
	const void* data = image.data();
	switch (image.descriptor().pixelType())
	{
		case UByte: f(static_cast<const std::uint8_t*>(data)); return true;
		case Byte: f(static_cast<const std::int8_t*>(data)); return true;
		case UShort: f(static_cast<const std::uint16_t*>(data)); return true;
		case Short: f(static_cast<const std::int16_t*>(data)); return true;
		case Float: f(static_cast<const float*>(data)); return true;
		case Double: f(static_cast<const double*>(data)); return true;
		default: return false;
	}
}

/// Whether `withTypedValues` reads the pixel type.
bool cpuReadable(int pixelType)
{
	return pixelType == UByte || pixelType == Byte || pixelType == UShort || pixelType == Short || pixelType == Float || pixelType == Double;
}

/// GLSL's mix.
inline float mixf(float a, float b, float t) { return a * (1.f - t) + b * t; }

}    // namespace

/// Per voxel the value as the volume's texture reads it and its central
/// differences along x, y and z (the next voxel's value less the previous
/// one's; 0 on the border voxels, which the interpolation then does not
/// reach): the extraction program's seven samples of a pixel, the value and
/// the two neighbours a voxel away on each axis, become one interpolation of
/// four values, as differences of interpolations at the same fractions are
/// the interpolation of the differences.
struct GlUltrasoundSimulation::CpuVolume
{
	const SharedImage* image = nullptr;
	const MemImage* mem = nullptr;
	int size[3] = {0, 0, 0};
	std::vector<float> voxels;
	// The real frames at the output's pixels, by frame, and what each was
	// taken from.
	std::vector<std::vector<float>> real;
	std::vector<const MemImage*> realSource;

	bool make(const SharedImage& source, const MemImage& values)
	{
		const ImageDescriptor& d = values.descriptor();
		const int nx = d.width(), ny = d.height(), nz = d.slices(), c = d.channels();
		if (nx < 1 || ny < 1 || nz < 1 || c < 1)
			return false;
		const std::size_t count = std::size_t(nx) * ny * nz;
		voxels.assign(count * 4, 0.f);
		const bool typed = withTypedValues(values, [&](const auto* stored) {
			for (std::size_t i = 0; i < count; ++i)
				voxels[i * 4] = textureValue(stored[i * std::size_t(c)]);
		});
		if (!typed)
			return false;
		const std::size_t strides[3] = {1, std::size_t(nx), std::size_t(nx) * ny};
		const int dims[3] = {nx, ny, nz};
#pragma omp parallel for schedule(static)
		for (int z = 0; z < nz; ++z)
			for (int y = 0; y < ny; ++y)
				for (int x = 0; x < nx; ++x)
				{
					const int at[3] = {x, y, z};
					const std::size_t i = std::size_t(z) * strides[2] + std::size_t(y) * strides[1] + std::size_t(x);
					for (int a = 0; a < 3; ++a)
						if (at[a] >= 1 && at[a] + 1 < dims[a])
							voxels[i * 4 + 1 + a] = voxels[(i + strides[a]) * 4] - voxels[(i - strides[a]) * 4];
				}
		image = &source;
		mem = &values;
		std::copy(dims, dims + 3, size);
		return true;
	}

	/// The program's `sampleVolume` at texture coordinate t.
	float sample(const float t[3]) const
	{
		int i0[3], i1[3];
		float f[3];
		for (int a = 0; a < 3; ++a)
		{
			const float p = std::clamp(t[a] * float(size[a]) - 0.5f, 0.f, float(size[a] - 1));
			i0[a] = int(std::floor(p));
			i1[a] = std::min(i0[a] + 1, size[a] - 1);
			f[a] = p - float(i0[a]);
		}
		auto v = [&](int x, int y, int z) { return voxels[((std::size_t(z) * size[1] + std::size_t(y)) * size[0] + std::size_t(x)) * 4]; };
		const float nearer = mixf(mixf(v(i0[0], i0[1], i0[2]), v(i1[0], i0[1], i0[2]), f[0]), mixf(v(i0[0], i1[1], i0[2]), v(i1[0], i1[1], i0[2]), f[0]), f[1]);
		const float farther = mixf(mixf(v(i0[0], i0[1], i1[2]), v(i1[0], i0[1], i1[2]), f[0]), mixf(v(i0[0], i1[1], i1[2]), v(i1[0], i1[1], i1[2]), f[0]), f[1]);
		return mixf(nearer, farther, f[2]);
	}

	/// The program's value and gradient magnitude at texture coordinate t
	/// (inside the volume).
	void sampleWithGradient(const float t[3], float& value, float& gradient) const
	{
		float p[3];
		bool interior = true;
		for (int a = 0; a < 3; ++a)
		{
			p[a] = t[a] * float(size[a]) - 0.5f;
			// The neighbours a voxel away are not clamped, and no border
			// voxel's difference is reached.
			interior = interior && p[a] >= 1.f && p[a] <= float(size[a] - 2);
		}
		if (!interior)
		{
			value = sample(t);
			float d[3];
			for (int a = 0; a < 3; ++a)
			{
				float up[3] = {t[0], t[1], t[2]}, down[3] = {t[0], t[1], t[2]};
				up[a] += 1.f / float(size[a]);
				down[a] -= 1.f / float(size[a]);
				d[a] = sample(up) - sample(down);
			}
			gradient = 0.5f * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
			return;
		}
		int i0[3], i1[3];
		float f[3];
		for (int a = 0; a < 3; ++a)
		{
			i0[a] = int(std::floor(p[a]));
			i1[a] = std::min(i0[a] + 1, size[a] - 1);
			f[a] = p[a] - float(i0[a]);
		}
		float out[4];
		const float* q[8];
		auto at = [&](int x, int y, int z) { return voxels.data() + ((std::size_t(z) * size[1] + std::size_t(y)) * size[0] + std::size_t(x)) * 4; };
		q[0] = at(i0[0], i0[1], i0[2]);
		q[1] = at(i1[0], i0[1], i0[2]);
		q[2] = at(i0[0], i1[1], i0[2]);
		q[3] = at(i1[0], i1[1], i0[2]);
		q[4] = at(i0[0], i0[1], i1[2]);
		q[5] = at(i1[0], i0[1], i1[2]);
		q[6] = at(i0[0], i1[1], i1[2]);
		q[7] = at(i1[0], i1[1], i1[2]);
		for (int k = 0; k < 4; ++k)
		{
			const float nearer = mixf(mixf(q[0][k], q[1][k], f[0]), mixf(q[2][k], q[3][k], f[0]), f[1]);
			const float farther = mixf(mixf(q[4][k], q[5][k], f[0]), mixf(q[6][k], q[7][k], f[0]), f[1]);
			out[k] = mixf(nearer, farther, f[2]);
		}
		value = out[0];
		gradient = 0.5f * std::sqrt(out[1] * out[1] + out[2] * out[2] + out[3] * out[3]);
	}
};

/// One thread's frame on the CPU: the channels rendered from the volume and
/// LC2's buffers.
struct CpuFrameBuffers
{
	std::vector<float> intensity, gradient;
	std::vector<std::uint8_t> valid;
	LC2::Workspace workspace;
};

GlUltrasoundSimulation::GlUltrasoundSimulation(SharedImageSet* volume_, UltrasoundSweep* sweep_, SharedImageSet* bloodVolume_)
    : volume(volume_)
    , sweep(sweep_)
    , bloodVolume(bloodVolume_)
    , m_similarity(std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, kLC2Mode))
{
	if (sweep)
		multiFrame = sweep->selection().size() < kMultiFrameLimit;
	if (bloodVolume && volume)
	{
		m_gradientFilter = std::make_unique<GlFilterSet>(volume, GlFilterSet::SmoothedGradient,
		                                                 std::make_unique<GlIntensityNormalizedSmoothedGradient>());
		updateGradient();
	}
}

void GlUltrasoundSimulation::updateGradient()
{
	m_gradientFilter->setHalfKernelSize(gradientHalfKernelSize);
	m_gradientFilter->setCreateNewOutput(true);
	m_gradientFilter->compute();
	m_gradientVolume = m_gradientFilter->takeOutput().extractFirstImage();
}

GlUltrasoundSimulation::~GlUltrasoundSimulation() = default;

void GlUltrasoundSimulation::setAttenuation(float value)
{
	if ((attenuation == 0.f) != (value == 0.f))
		m_program.reset();
	attenuation = value;
}

void GlUltrasoundSimulation::setDownsampling(int factor)
{
	const int f = std::max(1, factor);
	if (f == downsampling)
		return;
	m_output.reset();
	m_simulatedFrame.reset();
	m_lc2Image.reset();
	m_framebuffer.reset();
	m_similarity->setImage1(nullptr);
	downsampling = f;
}

void GlUltrasoundSimulation::setSimilarityMeasure(int mode) { m_similarity->setMode(mode); }

int GlUltrasoundSimulation::similarityMeasure() const { return m_similarity->mode(); }

SharedImage* GlUltrasoundSimulation::resultImage()
{
	if (LC2DebugOut)
	{
		updateLC2Image();
		return m_lc2Image.get();
	}
	if (simulationMode && !multiFrame && m_simulatedFrame)
		return m_simulatedFrame.get();
	return m_output.get();
}

bool GlUltrasoundSimulation::canEvaluate() const
{
	return m_program && m_program->isCompiled() && m_similarity->measure(false) != nullptr;
}

double GlUltrasoundSimulation::simulate()
{
	if (!volume || !sweep)
		return 0.0;
	if (!prepareTargets())
		return 0.0;

	const std::string text = defines();
	if (distanceTexture && !m_skinDistanceModel)
		m_skinDistanceModel = std::make_unique<SkinDistanceModel>(volume);
	bool changed = false;
	if (!m_program)
	{
		const char* fragment = bloodVolume ? kCardiacProgram : (attenuation == 0.f ? kExtractionProgram : kSimulationProgram);
		m_program = GL::Program::createVertexFragment(kVertexProgram, fragment, text, GL::NoCompilation);
		m_defines = text;
		m_deformationInclude = nullptr;
		m_fanInclude = nullptr;
		m_skinInclude = nullptr;
		changed = true;
	}
	if (text != m_defines)
	{
		m_program->setDefines(text, GL::NoCompilation);
		m_defines = text;
		changed = true;
	}
	// Includes: the skin distance, which takes the place of the volume's
	// deformation (the program compresses the tissue itself), and the fan of
	// the frames.
	if (m_skinDistanceModel.get() != m_skinInclude)
	{
		if (m_skinInclude)
			m_program->removeAbstractIncludeDefinition(*m_skinInclude, GL::NoCompilation);
		if (m_skinDistanceModel)
			m_program->addAbstractIncludeDefinition(*m_skinDistanceModel, GL::NoCompilation);
		m_skinInclude = m_skinDistanceModel.get();
		changed = true;
	}
	std::shared_ptr<Deformation> volumeDeformation = m_skinDistanceModel ? nullptr : volume->deformation(-1);
	const GL::AbstractInclude* deformationInclude = volumeDeformation ? volumeDeformation->glDeformation() : nullptr;
	if (deformationInclude != m_deformationInclude)
	{
		if (m_deformationInclude)
			m_program->removeAbstractIncludeDefinition(*m_deformationInclude, GL::NoCompilation);
		if (deformationInclude)
			m_program->addAbstractIncludeDefinition(*deformationInclude, GL::NoCompilation);
		m_deformationInclude = deformationInclude;
		changed = true;
	}
	if (m_fanMask.get() != m_fanInclude)
	{
		if (m_fanInclude)
			m_program->removeAbstractIncludeDefinition(*m_fanInclude, GL::NoCompilation);
		if (m_fanMask)
			m_program->addAbstractIncludeDefinition(*m_fanMask, GL::NoCompilation);
		m_fanInclude = m_fanMask.get();
		changed = true;
	}
	if (changed)
	{
		if (!m_program->compile())
			// Logged once per build: an optimiser would repeat it at every step.
			Log::logf(Log::Error, "", "GlUltrasoundSimulation: The program does not compile: {}", m_program->errorMessage());
	}
	if (!m_program->isCompiled())
		return 0.0;

	Timer timer;
	Selection selection = sweep->selection();
	if (selection.isNone())
		selection.setAll(sweep->size());

	double sum = 0.0;
	int count = 0;
	if (!multiFrame)
	{
		sum = renderFrame(selection.focus());
		count = 1;
	}
	else
	{
		// Thinning raises the skip, so that the frames stay spread over the
		// sweep; a negative cap means none.
		if (maxFrames > 0)
			while (selection.size() > maxFrames && selection.skip() + 1 < selection.range())
				selection.setFirstLastSkip(selection.firstSelected(), selection.range() - 1, selection.skip() + 1);
		int focus = selection.focus();
		const int first = selection.firstSelected();
		if (!selection.isSelected(focus))
		{
			const int skip = selection.skip();
			if (focus < first)
				focus = first;
			else if (focus >= selection.range())
				focus = selection.range();
			else
				focus = first + (skip + 1) * ((focus - first) / (skip + 1));
		}
		const bool onCpu = framesOnCpu();
		if (onCpu)
		{
			std::vector<int> frames;
			bool focusSelected = false;
			for (int i = 0; i < sweep->size(); ++i)
				if (selection.isSelected(i))
				{
					if (i == focus)
						focusSelected = true;
					else
						frames.push_back(i);
				}
			if (focusSelected)
				frames.push_back(focus);
			count = int(frames.size());
			sum = simulateFramesOnCpu(frames);
		}
		bool focusMet = false;
		for (int i = 0; i < sweep->size() && !onCpu; ++i)
		{
			if (selection.isSelected(i))
			{
				if (i == focus)
					focusMet = true;
				else
					sum += renderFrame(i);
				++count;
			}
			// Without a measure one frame shows what the volume looks like;
			// an export needs them all.
			if (count == 1 && !m_exportSet && !m_similarity->measure(false))
				break;
		}
		// The focus frame last, so that the output shows it.
		if (focusMet)
			sum += renderFrame(focus);
	}
	sum += evaluatePendingFrames();
	const double mean = count ? sum / count : 0.0;
	if (LC2DebugOut && multiFrame)
		updateLC2Image();
	const double ms = timer.getPassedMsAndReset();
	if (!simulationMode)
	{
		std::ostringstream status;
		status << "Similarity " << mean << ", " << count << (count == 1 ? " frame" : " frames") << ", time " << ms << " ms";
		statusText = status.str();
	}
	return mean;
}

bool GlUltrasoundSimulation::framesOnCpu() const
{
	if (!cpuFrames || !multiFrame || !simGPU || LC2DebugOut || simulationMode || m_exportSet || !volume || !sweep)
		return false;
	if (m_similarity->mode() != kLC2Mode || attenuation != 0.f || bloodVolume || distanceTexture)
		return false;
	// A gated, deformed or masked volume, and frames seen through their
	// deformation, are the GPU's.
	if (volume->size() != 1 || volume->deformation(-1) || volume->mask(-1) || volume->modality() == kUltrasound)
		return false;
	if (const Image* image = volume->img(-1); !image || !cpuReadable(image->descriptor().pixelType()))
		return false;
	for (int i = 0; i < sweep->size(); ++i)
		if (sweep->deformation(i))
			return false;
	return true;
}

void GlUltrasoundSimulation::holdVolumeCopy(bool hold)
{
	m_holdCpuVolume = hold;
	if (!hold)
		m_cpuVolume.reset();
}

double GlUltrasoundSimulation::simulateFramesOnCpu(const std::vector<int>& frames)
{
	const int n = int(frames.size());
	m_renderedFrames += n;
	SharedImage* volumeImage = volume->get(-1);
	const MemImage* volumeMem = volumeImage ? volumeImage->mem() : nullptr;
	if (!volumeMem || n == 0)
		return 0.0;
	if (!m_cpuVolume || m_cpuVolume->image != volumeImage || m_cpuVolume->mem != volumeMem)
	{
		m_cpuVolume = std::make_unique<CpuVolume>();
		if (!m_cpuVolume->make(*volumeImage, *volumeMem))
		{
			m_cpuVolume.reset();
			return 0.0;
		}
	}
	CpuVolume& cpuVolume = *m_cpuVolume;
	cpuVolume.real.resize(std::size_t(sweep->size()));
	cpuVolume.realSource.resize(std::size_t(sweep->size()), nullptr);

	const ImageDescriptor& outDesc = m_output->descriptor();
	const int w = outDesc.width(), h = outDesc.height();
	const std::size_t pixels = std::size_t(w) * h;
	// The fan at the output's pixels, as the program's mask include tests it.
	m_cpuFan.assign(pixels, 1);
	if (m_fanMask)
	{
		const FrameGeometry& geometry = m_fanMask->geometry();
		const Eigen::Vector3d spacing = outDesc.spacing();
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const Eigen::Vector2d p((x - 0.5 * (w - 1)) * spacing.x(), (y - 0.5 * (h - 1)) * spacing.y());
				m_cpuFan[std::size_t(y) * w + x] = geometry.contains(p) ? 1 : 0;
			}
	}

	// Everything a thread reads is fetched here: the frames' memory may be
	// made on first access, which is not for several threads at once.
	struct Frame
	{
		const MemImage* real = nullptr;
		Eigen::Vector3d origin, right, up;
	};
	std::vector<Frame> work(frames.size());
	const Eigen::Vector3d ext = volumeImage->descriptor().extent();
	const Eigen::Matrix4d worldToVolume = volume->matrix(-1).inverse();
	const double X = sweep->sizeX();
	const double Y = sweep->sizeY();
	for (int k = 0; k < n; ++k)
	{
		SharedImage* frameImage = sweep->get(frames[std::size_t(k)]);
		Frame& f = work[std::size_t(k)];
		f.real = frameImage ? frameImage->mem() : nullptr;
		// The frame's plane in the volume's texture coordinates, as the
		// GPU's quad spans it.
		const Eigen::Matrix4d R = worldToVolume * sweep->matrix(frames[std::size_t(k)]);
		const Eigen::Vector3d R0 = R.block<3, 1>(0, 0), R1 = R.block<3, 1>(0, 1), R3 = R.block<3, 1>(0, 3);
		f.origin = (R3 - 0.5 * X * R0 - 0.5 * Y * R1 + 0.5 * ext).cwiseQuotient(ext);
		f.right = (X * R0).cwiseQuotient(ext);
		f.up = (Y * R1).cwiseQuotient(ext);
	}

#ifdef _OPENMP
	const std::size_t threads = std::size_t(std::max(1, omp_get_max_threads()));
#else
	const std::size_t threads = 1;
#endif
	while (m_cpuBuffers.size() < threads)
		m_cpuBuffers.push_back(std::make_unique<CpuFrameBuffers>());
	std::vector<double> values(frames.size(), 0.0);
	std::vector<float> shown(pixels * 4, 0.f);
	const int radius = std::max(0, LC2PatchSize / 2);
	const unsigned char* fan = m_cpuFan.data();
	// One parallel region over the frames: each is far too small to keep
	// several threads busy on its own.
#pragma omp parallel num_threads(int(threads))
	{
#ifdef _OPENMP
		CpuFrameBuffers& b = *m_cpuBuffers[std::size_t(omp_get_thread_num())];
#else
		CpuFrameBuffers& b = *m_cpuBuffers[0];
#endif
		b.intensity.resize(pixels);
		b.gradient.resize(pixels);
		b.valid.resize(pixels);
#pragma omp for schedule(dynamic, 1)
		for (int k = 0; k < n; ++k)
		{
			const Frame& f = work[std::size_t(k)];
			if (!f.real)
				continue;
			const ImageDescriptor& rd = f.real->descriptor();
			const int W = rd.width(), H = rd.height(), C = rd.channels();
			// The real frame as the program's sampler reads it at the output's
			// pixel centres (clamped to the edge), kept with the volume's copy:
			// the frames do not change while it is.
			std::vector<float>& real = cpuVolume.real[std::size_t(frames[std::size_t(k)])];
			const MemImage*& realSource = cpuVolume.realSource[std::size_t(frames[std::size_t(k)])];
			bool typed = real.size() == pixels && realSource == f.real;
			if (!typed)
			{
				real.resize(pixels);
				realSource = f.real;
				typed = withTypedValues(*f.real, [&](const auto* stored) {
					auto texel = [&](int x, int y) {
						x = std::clamp(x, 0, W - 1);
						y = std::clamp(y, 0, H - 1);
						return textureValue(stored[(std::size_t(y) * W + std::size_t(x)) * std::size_t(C)]);
					};
					for (int y = 0; y < h; ++y)
					{
						const float sy = (float(y) + 0.5f) / float(h) * float(H) - 0.5f;
						const int y0 = int(std::floor(sy));
						const float fy = sy - float(y0);
						for (int x = 0; x < w; ++x)
						{
							const float sx = (float(x) + 0.5f) / float(w) * float(W) - 0.5f;
							const int x0 = int(std::floor(sx));
							const float fx = sx - float(x0);
							real[std::size_t(y) * w + x] =
							    mixf(mixf(texel(x0, y0), texel(x0 + 1, y0), fx), mixf(texel(x0, y0 + 1), texel(x0 + 1, y0 + 1), fx), fy);
						}
					}
				});
				if (!typed)
					realSource = nullptr;
			}
			if (!typed || W < 1 || H < 1)
				continue;
			for (int y = 0; y < h; ++y)
			{
				const Eigen::Vector3d row = f.origin + f.up * ((y + 0.5) / h);
				for (int x = 0; x < w; ++x)
				{
					const std::size_t i = std::size_t(y) * w + x;
					const Eigen::Vector3d tc = row + f.right * ((x + 0.5) / w);
					const float t[3] = {float(tc.x()), float(tc.y()), float(tc.z())};
					const bool inside = t[0] >= 0.f && t[1] >= 0.f && t[2] >= 0.f && t[0] <= 1.f && t[1] <= 1.f && t[2] <= 1.f;
					float value = 0.f, gradient = 0.f;
					if (inside && fan[i])
						cpuVolume.sampleWithGradient(t, value, gradient);
					else if (inside && k == n - 1)
					{
						// Outside the fan the program zeroes the value but
						// keeps the gradient it took; only the frame shown
						// needs it.
						float ignored = 0.f;
						cpuVolume.sampleWithGradient(t, ignored, gradient);
					}
					b.intensity[i] = value;
					b.gradient[i] = gradient;
					b.valid[i] = inside && fan[i] ? 1 : 0;
				}
			}
			LC2::Volume v;
			v.width = w;
			v.height = h;
			v.slices = 1;
			v.intensity = b.intensity.data();
			v.ultrasound = real.data();
			v.gradient = b.gradient.data();
			v.valid = b.valid.data();
			values[std::size_t(k)] = LC2::computeVolume(radius, v, b.workspace);
			if (k == n - 1)
				for (std::size_t i = 0; i < pixels; ++i)
				{
					shown[i * 4] = b.intensity[i];
					shown[i * 4 + 1] = real[i];
					shown[i * 4 + 2] = b.gradient[i];
					shown[i * 4 + 3] = b.valid[i];
				}
		}
	}
	if (!m_holdCpuVolume)
		m_cpuVolume.reset();
	// The output shows the last frame, as after the GPU's frame loop.
	if (GlImage* gl = m_output->gl(); gl && outDesc.channels() == 4)
	{
		gl->upload(shown.data());
		m_output->setDirtyGl();
	}
	// Added in frame order, so that the sum does not depend on the threads.
	double sum = 0.0;
	for (const double value : values)
		sum += value;
	return sum;
}

}    // namespace Talvoren::US

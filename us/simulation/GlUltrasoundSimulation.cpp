#include "us/simulation/GlUltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Timer.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlDeformation.h"
#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/gl/GlFilterSet.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/InvertDeformationAlgorithm.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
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
constexpr int kFloat = 5126;
constexpr int kUltrasound = 4;
constexpr int kLearnedMode = 7;
constexpr int kLC2Mode = 4;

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

std::string GlUltrasoundSimulation::defines() const
{
	std::string text = "#define USTEX\n";
	const int mode = m_similarity->mode();
	if (distanceTexture)
		text += "#define DIST\n";
	if (sweep->frameGeometry().asConvex())
		text += "#define CURVED\n";
	if (mode != kLC2Mode)
	{
		text += "#define SM\n";
		if (volume->modality() == kUltrasound || mode == kLearnedMode)
			text += "#define MONOMODAL\n";
	}
	if (mode == 0)
		text += "#define GOA\n";
	const bool simMode = simulationMode && !multiFrame && !LC2DebugOut;
	if (simMode)
		text += "#define SIMMODE\n";
	if (simMode && noiseAmp > 0.f)
		text += "#define NOISE\n";
	if (m_exportSet)
		text += "#define EXPORT_MODE\n";
	if (hounsfieldEchogenicity && volume->modality() == Data::CT)
		text += "#define HOUNSFIELD\n";
	return text;
}

bool GlUltrasoundSimulation::prepareTargets()
{
	// An empty sweep or volume, or frames smaller than the downsampling,
	// give nothing to draw into.
	if (sweep->size() == 0 || volume->size() == 0 || !sweep->get(0) || !volume->get(-1))
		return false;
	const int w = sweep->width() / downsampling;
	const int h = sweep->height() / downsampling;
	if (w < 1 || h < 1)
		return false;
	const int channels = m_similarity->mode() == kLearnedMode ? 1 : 4;
	if (m_output)
	{
		const ImageDescriptor& d = m_output->descriptor();
		if (d.width() != w || d.height() != h || d.channels() != channels)
		{
			m_output.reset();
			m_simulatedFrame.reset();
			m_framebuffer.reset();
			m_similarity->setImage1(nullptr);
		}
	}
	if (!m_output)
	{
		const ImageDescriptor& first = sweep->get(0)->descriptor();
		const Eigen::Vector3d spacing = first.spacing() * downsampling;
		auto gl = std::make_shared<GlImage>(Eigen::Vector3i(w, h, 1), channels, kFloat);
		gl->setSpacing(spacing, first.isMetric());
		m_output = std::make_unique<SharedImage>(gl);
		m_output->setSpacing(spacing, first.isMetric());
		// An ultrasound or masked volume leaves pixels at 0 that no tissue
		// shows; the mask tells the measures and the views.
		if (volume->modality() == kUltrasound || volume->mask(-1))
			m_output->setMask(std::make_shared<IntensityMask>(kFloat, 0.0));
		auto sim = std::make_shared<GlImage>(Eigen::Vector3i(w, h, 1), 1, kFloat);
		sim->setSpacing(spacing, first.isMetric());
		m_simulatedFrame = std::make_unique<SharedImage>(sim);
		m_simulatedFrame->setSpacing(spacing, first.isMetric());
		// The fan of the frames at the output's resolution: pixels outside it
		// are neither drawn nor weighed.
		m_fanMask.reset();
		try
		{
			m_fanMask = std::make_unique<FanMask>(sweep->frameGeometry());
		}
		catch (const std::exception&)
		{
			m_fanMask.reset();
		}
	}
	if (!m_framebuffer)
		m_framebuffer = std::make_unique<GL::Framebuffer>();
	if (!m_vertices)
		m_vertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
	return true;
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

double GlUltrasoundSimulation::renderFrame(int frame)
{
	SharedImage* frameImage = sweep->get(frame);
	if (!frameImage)
		return 0.0;
	++m_renderedFrames;
	if (bloodVolume && m_gradientFilter && gradientHalfKernelSize != (m_gradientFilter->filter()->kernelSize() - 1) / 2)
		updateGradient();
	const bool exporting = m_exportSet != nullptr;
	const bool secondTarget = !exporting && simulationMode && !multiFrame && !LC2DebugOut;
	GlImage* glOut = m_output->gl();
	const int w = glOut->dimensions().x();
	const int h = glOut->dimensions().y();

	// A gated sweep over several volumes renders each frame's phase.
	int phase = -1;
	if (volume->size() > 1)
		if (const GatingMetadata* gating = sweep->components().get<GatingMetadata>(); gating && gating->hasPhase(sweep->size()))
			phase = gating->referenceIndex(frame, volume->size());
	SharedImage* volumeImage = volume->get(phase);
	GlImage* volGl = volumeImage ? volumeImage->gl() : nullptr;
	if (!volGl)
		return 0.0;

	GL::StateGuard guard(2 | 8);
	auto bind = m_framebuffer->guardedBind();
	glDisable(GL_BLEND);
	if (exporting)
	{
		// The exported frame, its displacement field, and the four channels
		// that rows of the simulation read back (the exported frame has one).
		const int n = m_exportSet->size();
		const ImageDescriptor& frameDesc = sweep->get(n)->descriptor();
		auto exported = std::make_shared<GlImage>(Eigen::Vector3i(w, h, 1), 1, volGl->pixelType());
		exported->setSpacing(frameDesc.spacing(), true);
		auto exportedImage = std::make_shared<SharedImage>(exported);
		exportedImage->setSpacing(frameDesc.spacing(), true);
		m_exportSet->add(exportedImage);
		m_exportSet->setMatrix(sweep->matrix(n), n);
		auto field = std::make_shared<GlDenseDeformation>(w, h, 1);
		field->displacementField()->setSpacing(frameDesc.spacing(), true);
		m_exportSet->setDeformation(field, n);
		m_framebuffer->attach(*exported, 0);
		m_framebuffer->attach(*field->displacementField()->gl(), 1);
		m_framebuffer->attach(*glOut, 2);
		field->displacementField()->setDirtyGl();
	}
	else
	{
		m_framebuffer->attach(*glOut, 0);
		if (secondTarget)
			m_framebuffer->attach(*m_simulatedFrame->gl(), 1);
	}
	m_framebuffer->setDrawBuffers();
	glViewport(0, 0, w, h);

	GL::Sampler linear(GL_CLAMP_TO_EDGE, GL_LINEAR, GL_LINEAR);
	GL::Sampler nearest(GL_CLAMP_TO_EDGE, GL_NEAREST, GL_NEAREST);
	GL::Program& program = *m_program;
	program.enable();
	if (std::shared_ptr<Deformation> d = volume->deformation(-1); m_deformationInclude && d && d->glDeformation())
		d->glDeformation()->setIncludeArguments(program, volume->get(-1));
	program.setArgument("texDist", distanceTexture, &linear);
	if (bloodVolume)
	{
		// The blood and gradient images of the frame's phase.
		const int p = phase >= 0 ? phase : volume->focus();
		SharedImage* blood = bloodVolume->get(p);
		SharedImage* gradient = m_gradientVolume ? m_gradientVolume->get(p) : nullptr;
		program.setArgument("texBlood", blood ? blood->gl() : nullptr, &linear);
		program.setArgument("bloodSuppression", bloodSuppression);
		program.setArgument("texGradient", gradient ? gradient->gl() : nullptr, &linear);
	}
	if (m_fanMask)
	{
		m_fanMask->setIncludeArguments(program, "mask");
		// The fan test runs on the output's pixels, which are the frame's
		// pixels scaled by the downsampling.
		program.setArgument("maskImageSize", Eigen::Vector2f(float(w), float(h)));
		program.setArgument("maskSpacing", Eigen::Vector3f(m_output->descriptor().spacing().cast<float>()));
	}

	program.setArgument("texVol", volGl, &linear);
	program.setArgument("texUS", frameImage->gl(), &linear);
	if (attenuation != 0.f)
		program.setArgument("texSelf", glOut, &nearest);
	else if (bloodVolume)
		// The cardiac program declares the sampler whatever the attenuation;
		// it reads it only row by row, but its unit must hold a 2D texture.
		program.setArgument("texSelf", frameImage->gl(), &nearest);
	program.setArgument("textureToWorld", frameImage->textureToWorldMatrix());
	program.setArgument("step2D", Eigen::Vector2f(1.f / float(w), 1.f / float(h)));
	const Eigen::Vector3i volDims = volGl->dimensions();
	program.setArgument("step3D", Eigen::Vector3f(1.f / float(volDims.x()), 1.f / float(volDims.y()), 1.f / float(volDims.z())));
	program.setArgument("attenuation", attenuation);
	program.setArgument("gain", gain);
	// Hounsfield units grow with density, so a CT's intensity stands in for
	// acoustic impedance itself. Other volumes (MR, ultrasound, maps of
	// echogenicity) hold no impedance: their steps reflect as relative changes
	// of a background impedance a whole intensity range high, so that a dark
	// gel or vessel is no wall of vacuum.
	program.setArgument("impedanceOffset", volume->modality() == Data::CT ? 0.f : 1.f);
	if (m_defines.find("#define HOUNSFIELD") != std::string::npos)
	{
		// The texture reads stored / n for the normalised integer types;
		// the descriptor's shift and scale lead on to the original units.
		const ImageDescriptor& d = volumeImage->descriptor();
		double n = 1.0;
		switch (d.pixelType())
		{
			case UByte: n = 255.0; break;
			case Byte: n = 127.0; break;
			case UShort: n = 65535.0; break;
			case Short: n = 32767.0; break;
			default: break;
		}
		program.setArgument("hounsfieldScale", float(n / d.scale()));
		program.setArgument("hounsfieldShift", float(-d.shift()));
	}
	if (noiseAmp > 0.f)
	{
		program.setArgument("noiseAmp", noiseAmp);
		program.setArgument("noiseSize", noiseSize);
	}
	const bool sweepDeformed = sweep->deformation(-1) != nullptr;
	program.setArgument("deformation", sweepDeformed ? 0.f : deformation);
	program.setArgument("compression", sweepDeformed ? 0.f : compression);
	program.setArgument("u_projectionMatrix", GL::createOrtho(0.0, 1.0, 0.0, 1.0, -1.0, 1.0));

	// The frame's plane in the volume's texture coordinates. The volume's
	// matrix maps its image coordinates to the world, so the frame's pose is
	// taken into the volume through its inverse.
	const Eigen::Vector3d ext = volumeImage->descriptor().extent();
	const double X = sweep->sizeX();
	const double Y = sweep->sizeY();
	const Eigen::Matrix4d R = volume->matrix(phase).inverse() * sweep->matrix(frame);
	const Eigen::Vector3d R0 = R.block<3, 1>(0, 0), R1 = R.block<3, 1>(0, 1), R3 = R.block<3, 1>(0, 3);
	const Eigen::Vector3d o3 = (R3 - 0.5 * X * R0 - 0.5 * Y * R1 + 0.5 * ext).cwiseQuotient(ext);
	const Eigen::Vector3d r = (X * R0).cwiseQuotient(ext);
	const Eigen::Vector3d u = (Y * R1).cwiseQuotient(ext);
	program.setArgument("extRatio", float(ext.x() / Y));
	program.setArgument("right", Eigen::Vector3f((r.squaredNorm() > 0.0 ? r.normalized() : r).cast<float>()));
	program.setArgument("up", Eigen::Vector3f((u.squaredNorm() > 0.0 ? u.normalized() : u).cast<float>()));
	program.setArgument("upLen", float(u.norm()));
	program.setArgument("volumeExtent", Eigen::Vector3f(ext.cast<float>()));
	program.setArgument("rowDepth", float(Y / h));
	program.setArgument("rowStep", Eigen::Vector3f((u / h).cast<float>()));
	if (exporting)
		program.setArgument("volumeToFrame", Eigen::Matrix3f(R.topLeftCorner<3, 3>().inverse().cast<float>()));

	auto vertex = [](std::vector<float>& pos, std::vector<float>& tex, double x, double y, const Eigen::Vector3d& t) {
		pos.insert(pos.end(), {float(x), float(y)});
		tex.insert(tex.end(), {float(t.x()), float(t.y()), float(t.z())});
	};
	if (attenuation == 0.f)
	{
		std::vector<float> pos, tex;
		vertex(pos, tex, 0, 0, o3);
		vertex(pos, tex, 0, 1, o3 + u);
		vertex(pos, tex, 1, 1, o3 + r + u);
		vertex(pos, tex, 1, 0, o3 + r);
		m_vertices->setAttributes({{2, pos}, {3, tex}, {1, {}}});
		m_vertices->draw(GL_TRIANGLE_FAN);
	}
	else
	{
		// Row by row from the transducer down: each row reads the rows above
		// it, which the barrier makes visible to the next draw (a flush alone
		// does not).
		for (int k = 0; k < h; ++k)
		{
			const double t = (k + 0.5) / h;
			std::vector<float> pos, tex;
			vertex(pos, tex, 0, t, o3 + t * u);
			vertex(pos, tex, 1, t, o3 + r + t * u);
			m_vertices->setAttributes({{2, pos}, {3, tex}, {1, {}}});
			m_vertices->draw(GL_LINES);
			glTextureBarrier();
		}
	}
	GL::Program::disable();
	program.unbindImages(true);
	if (exporting)
		m_framebuffer->detach(2);
	if (exporting || secondTarget)
		m_framebuffer->detach(1);
	m_framebuffer->detach(0);
	m_output->setDirtyGl();
	if (exporting)
		return 0.0;
	if (secondTarget)
	{
		m_simulatedFrame->setDirtyGl();
		return 0.0;
	}
	return evaluateFrame(frame);
}

double GlUltrasoundSimulation::evaluateFrame(int frame)
{
	m_similarity->setPatchSize(LC2PatchSize, 1, 1);
	m_similarity->setUseGPU(simGPU);
	// The output carries the real frame in its second channel at its own
	// resolution, so the measure needs no second image.
	m_similarity->setImage1(m_output.get());
	m_similarity->setImage2(nullptr);
	const int mode = m_similarity->mode();
	// A sweep that carries a deformation is compared as the deformation
	// shows its frames: the transformer brings the real frame onto the
	// output's pixels through it.
	SharedImage* second = simGPU && mode != 0 ? sweep->get(frame) : nullptr;
	if (sweep->deformation(frame))
	{
		if (!m_transformer)
			m_transformer = std::make_unique<ImageTransformer>(m_output.get(), second);
		m_transformer->setImage1(m_output.get());
		m_transformer->setImage2(second);
	}
	else
		m_transformer.reset();
	if (multiFrame && !simGPU && !LC2DebugOut && (mode == 3 || mode == kLC2Mode))
	{
		// Evaluated together after the frame loop, in parallel on the CPU.
		// The copies are kept for the next loop: an optimiser renders the
		// same frames at every step.
		const ImageDescriptor& d = m_output->descriptor();
		if (m_pendingCount == m_pendingFrames.size())
			m_pendingFrames.emplace_back();
		std::unique_ptr<TypedImage<float>>& kept = m_pendingFrames[m_pendingCount];
		if (!kept || kept->descriptor().width() != d.width() || kept->descriptor().height() != d.height() ||
		    kept->descriptor().channels() != d.channels())
			kept = std::make_unique<TypedImage<float>>(ImageDescriptor(kFloat, d.width(), d.height(), 1, d.channels()));
		m_output->gl()->download(kept->pointer());
		++m_pendingCount;
		return 0.0;
	}
	return m_similarity->compute(m_transformer.get());
}

void GlUltrasoundSimulation::updateLC2Image()
{
	// Only the GPU LC2 measure has a value per pixel; with any other the
	// image made earlier stays.
	auto* lc2 = dynamic_cast<SimilarityMeasureLC2_GPU*>(m_similarity->measure(false));
	if (!lc2 || !m_output || m_output->descriptor().channels() < 4)
		return;
	lc2->setPatchSize(LC2PatchSize);
	const ImageDescriptor& d = m_output->descriptor();
	if (m_lc2Image && (m_lc2Image->descriptor().width() != d.width() || m_lc2Image->descriptor().height() != d.height()))
		m_lc2Image.reset();
	// Recomputed into the same image, so that a view showing it follows.
	if (!m_lc2Image)
		m_lc2Image = lc2->computePerPixel(*m_output);
	else
		lc2->compute(*m_output, nullptr, m_lc2Image.get());
}

double GlUltrasoundSimulation::evaluatePendingFrames()
{
	const int n = static_cast<int>(m_pendingCount);
	m_pendingCount = 0;
	if (n == 0)
		return 0.0;
	double result = 0.0;
	if (m_similarity->mode() == kLC2Mode)
	{
		// Each iteration reads only its own frame; the measure is a pure
		// function, so no measure object is shared between threads. The
		// frames' values are added in frame order, so that any number of
		// threads gives the same sum.
		std::vector<double> values(static_cast<size_t>(n), 0.0), weights(static_cast<size_t>(n), 0.0);
		const int patch = LC2PatchSize;
#pragma omp parallel for schedule(dynamic, 1)
		for (int i = 0; i < n; ++i)
		{
			double w = 0.0;
			const double v = LC2::compute(patch, *m_pendingFrames[static_cast<size_t>(i)], nullptr, &w);
			values[static_cast<size_t>(i)] = v * w;
			weights[static_cast<size_t>(i)] = w;
		}
		double S = 0.0, W = 0.0;
		for (int i = 0; i < n; ++i)
		{
			S += values[static_cast<size_t>(i)];
			W += weights[static_cast<size_t>(i)];
		}
		// `simulate` divides by the frame count: n S / W makes that S / W.
		result = W > 0.0 ? n * S / W : S;
	}
	else
	{
		// LCC: each frame gets a measure of its own; the values are summed
		// and `simulate` divides by the frame count.
		const int mode = m_similarity->mode();
		const int patch = m_similarity->patchSize();
		std::vector<double> values(static_cast<size_t>(n), 0.0);
#pragma omp parallel for schedule(dynamic, 1)
		for (int i = 0; i < n; ++i)
		{
			const std::unique_ptr<SimilarityMeasure> measure = SimilarityMeasure::create(mode);
			TypedImage<float>& frame = *m_pendingFrames[static_cast<size_t>(i)];
			const ImageDescriptor& d = frame.descriptor();
			const std::size_t count = static_cast<std::size_t>(d.width()) * d.height();
			// Each thread keeps its channels from one frame to the next.
			thread_local std::vector<float> channels[4];
			for (int k = 0; k < 4; ++k)
			{
				channels[k].resize(count);
				for (std::size_t p = 0; p < count; ++p)
					channels[k][p] = frame.pointer()[p * 4 + k];
			}
			SimilarityMeasure::Samples samples;
			samples.a = channels[0].data();
			samples.b = channels[1].data();
			samples.gradient = channels[2].data();
			samples.w = channels[3].data();
			samples.width = d.width();
			samples.height = d.height();
			samples.patchSize = patch;
			if (measure)
				values[static_cast<size_t>(i)] = measure->compute(samples);
		}
		// In frame order, whatever the threads.
		double sum = 0.0;
		for (const double value : values)
			sum += value;
		result = sum;
	}
	return result;
}

}    // namespace Talvoren::US

namespace Talvoren::US {

std::unique_ptr<SharedImageSet> GlUltrasoundSimulation::simulateSweep(bool invertDeformation)
{
	if (!sweep)
		return nullptr;
	if (!volume)
		return std::make_unique<SharedImageSet>();
	const bool savedMultiFrame = multiFrame;
	const int savedMaxFrames = maxFrames;
	const int savedDownsampling = downsampling;
	const Selection savedSelection = sweep->selection();

	// Full resolution, every frame in order; the last is the focus, so that
	// exported image i belongs to frame i.
	multiFrame = true;
	downsampling = 1;
	maxFrames = 0;
	const int n = sweep->size();
	Selection all;
	all.setAll(n);
	all.setFocus(n - 1);
	sweep->setSelection(all);

	// Every frame is rendered whether or not a measure exists: the frame loop
	// of `simulate` stops early only to evaluate, which export does not.
	m_exportSet = std::make_unique<SharedImageSet>();
	simulate();
	std::unique_ptr<SharedImageSet> exported = std::move(m_exportSet);

	// The fields are smoothed where they are.
	SharedImageSet fields;
	for (int i = 0; i < exported->size(); ++i)
		if (auto* dense = dynamic_cast<GlDenseDeformation*>(exported->deformation(i).get()))
			fields.add(std::shared_ptr<SharedImage>(exported->deformation(i), dense->displacementField()));
	if (fields.size() > 0)
	{
		GlFilterSet smoothing(&fields, GlFilterSet::Gaussian);
		smoothing.setCreateNewOutput(false);
		smoothing.setHalfKernelSize(10);
		smoothing.compute();
	}

	multiFrame = savedMultiFrame;
	maxFrames = savedMaxFrames;
	downsampling = savedDownsampling;
	sweep->setSelection(savedSelection);

	if (invertDeformation && exported->size() > 0)
	{
		Properties settings;
		settings.setParam("iterations", 50);
		bool inverted = false;
		AlgorithmUtils::execute<InvertDeformationAlgorithm>(DataList{exported.get(), sweep}, settings, nullptr, &inverted);
		if (!inverted)
		{
			Log::log(Log::Error, "GlUltrasoundSimulation", "The exported displacement fields could not be inverted; no sweep is handed out.");
			return nullptr;
		}
	}
	return exported;
}

}    // namespace Talvoren::US

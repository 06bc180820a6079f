#include "sdk/reg/SimilarityMeasureWrapper.h"

#include "sdk/gl/GlImage.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Talvoren {

namespace {

constexpr int kFloat = 5126;

template <typename T>
void similarityWrapperConvert(const void* data, std::vector<float>& values)
{
	const T* typed = static_cast<const T*>(data);
	for (std::size_t i = 0; i < values.size(); ++i)
		values[i] = static_cast<float>(typed[i]);
}

// The stored values of an image as floats, all channels interleaved, into
// `values`, from the GPU copy when that is the current one; false when they
// cannot be read.
bool similarityWrapperPixels(SharedImage& image, std::vector<float>& values)
{
	const ImageDescriptor& desc = image.descriptor();
	values.resize(static_cast<std::size_t>(desc.width()) * desc.height() * desc.slices() * desc.channels());
	if (desc.pixelType() == kFloat && image.hasGl() && image.isGlValid())
	{
		// Straight into the kept buffer: a frame's copy would be a fresh
		// large block on every evaluation.
		const GlImage* gl = image.gl();
		if (gl->byteSize() != values.size() * sizeof(float))
			return false;
		gl->download(values.data());
		return true;
	}
	const MemImage* mem = image.mem();
	if (!mem || mem->descriptor().pixelType() != desc.pixelType())
		return false;
	switch (desc.pixelType())
	{
		case Float: std::memcpy(values.data(), mem->data(), values.size() * sizeof(float)); return true;
		case UByte: similarityWrapperConvert<uint8_t>(mem->data(), values); return true;
		case Byte: similarityWrapperConvert<int8_t>(mem->data(), values); return true;
		case UShort: similarityWrapperConvert<uint16_t>(mem->data(), values); return true;
		case Short: similarityWrapperConvert<int16_t>(mem->data(), values); return true;
		case UInt: similarityWrapperConvert<uint32_t>(mem->data(), values); return true;
		case Int: similarityWrapperConvert<int32_t>(mem->data(), values); return true;
		case Double: similarityWrapperConvert<double>(mem->data(), values); return true;
		default: return false;
	}
}

// Buffers of one thread's comparisons, kept between calls: images of a
// megabyte or more would otherwise be mapped, cleared and unmapped anew on
// every call, which costs more than the comparison itself.
struct SimilarityWrapperScratch
{
	std::vector<float> pixels1, pixels2, a, b, gradient, weights;
};

SimilarityWrapperScratch& similarityWrapperScratch()
{
	thread_local SimilarityWrapperScratch scratch;
	return scratch;
}

// Sets the weight of every pixel outside the image's mask to 0; `pixels`
// holds every pixel's channels, the first of which value masks look at.
void similarityWrapperApplyMask(const SharedImage& image, const std::vector<float>& pixels, int channels, std::vector<float>& weights)
{
	const Mask* mask = image.mask().get();
	if (!mask)
		return;
	const std::size_t stride = static_cast<std::size_t>(channels);
	// A marker value needs no call per pixel: the first channel is compared
	// with it as the mask compares, in float precision.
	if (const auto* marker = dynamic_cast<const IntensityMask*>(mask))
	{
		const float value = static_cast<float>(marker->marker());
		const std::size_t n = weights.size();
		if (std::isnan(value))
		{
			for (std::size_t i = 0; i < n; ++i)
				if (std::isnan(pixels[i * stride]))
					weights[i] = 0.f;
		}
		else
			for (std::size_t i = 0; i < n; ++i)
				if (pixels[i * stride] == value)
					weights[i] = 0.f;
		return;
	}
	const ImageDescriptor& desc = image.descriptor();
	const bool needsValue = mask->requiresPixelValue();
	std::size_t i = 0;
	for (int z = 0; z < desc.slices(); ++z)
		for (int y = 0; y < desc.height(); ++y)
			for (int x = 0; x < desc.width(); ++x, ++i)
			{
				if (weights[i] <= 0.f)
					continue;
				Eigen::Vector4f value = Eigen::Vector4f::Zero();
				if (needsValue)
					for (int c = 0; c < std::min(channels, 4); ++c)
						value[c] = pixels[i * stride + static_cast<std::size_t>(c)];
				if (mask->maskValue(Eigen::Vector3i(x, y, z), value) == 0)
					weights[i] = 0.f;
			}
}

}    // namespace

SimilarityMeasureWrapper::SimilarityMeasureWrapper(SharedImage* image1, SharedImage* image2, int mode)
    : m_image1(image1)
    , m_image2(image2)
{
	setMode(mode);
}

SimilarityMeasureWrapper::~SimilarityMeasureWrapper() = default;

void SimilarityMeasureWrapper::setMode(int mode)
{
	m_mode = mode;
	m_measure = SimilarityMeasure::create(mode);
}

void SimilarityMeasureWrapper::setPatchSize(int x, int /*y*/, int /*z*/) { m_patchSize = std::max(1, x); }

SimilarityMeasure* SimilarityMeasureWrapper::measure(bool /*create*/) const { return m_measure.get(); }

void SimilarityMeasureWrapper::configure(const Properties* properties)
{
	if (!properties)
		return;
	for (const char* key : {"mode", "patchSize"})
		if (properties->paramText(key) && !properties->paramValue<int>(key))
			Log::logf(Log::Warning, "SimilarityMeasureWrapper", "The setting \"{}\" is no whole number; it is left at its value.", key);
	// A mode that names no measure would leave nothing to compute, and every
	// comparison would score 0 without a word: refuse it, keep the measure.
	if (auto mode = properties->paramValue<int>("mode"))
	{
		if (SimilarityMeasure::create(*mode))
			setMode(*mode);
		else
			SettingRefusals::refuse("SimilarityMeasureWrapper", "mode", std::to_string(*mode),
			                        fmt::format("it names no similarity measure (0 SAD, 1 SSD, 2 NCC, 3 LCC, 4 LC2, 5 NMI, 6 joint entropy); keeping {}", m_mode),
			                        SettingRefusals::AnyData);
	}
	if (auto patch = properties->paramValue<int>("patchSize"))
	{
		if (*patch >= 1)
			setPatchSize(*patch);
		else
			SettingRefusals::refuse("SimilarityMeasureWrapper", "patchSize", std::to_string(*patch),
			                        fmt::format("a patch is at least 1 pixel wide; keeping {}", m_patchSize), SettingRefusals::AnyData);
	}
	properties->param("useMask1", m_useMask1);
	properties->param("useMask2", m_useMask2);
}

void SimilarityMeasureWrapper::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("mode", m_mode);
	properties->setParam("patchSize", m_patchSize);
	properties->setParam("useMask1", m_useMask1);
	properties->setParam("useMask2", m_useMask2);
}

double SimilarityMeasureWrapper::compute(ImageTransformer* transformer, int* pixelCount) const
{
	if (pixelCount)
		*pixelCount = 0;
	if (!m_measure || !m_image1)
		return 0.0;
	const ImageDescriptor& d1 = m_image1->descriptor();
	// LC2 of an image that carries its pairs, on the GPU when allowed; the
	// GPU sums no pixel count, so a caller that asks for one gets the CPU.
	if (auto* gpu = dynamic_cast<SimilarityMeasureLC2_GPU*>(m_measure.get());
	    gpu && m_useGPU && !pixelCount && !m_image2 && !transformer && d1.channels() >= 4 && d1.pixelType() == kFloat && m_image1->hasGl() &&
	    m_image1->isGlValid())
	{
		gpu->setPatchSize(m_patchSize);
		return gpu->compute(*m_image1);
	}
	return computeOnCpu(m_image1, m_image2, transformer, pixelCount);
}

double SimilarityMeasureWrapper::compute(SharedImage* image1, SharedImage* image2, int* pixelCount) const
{
	if (pixelCount)
		*pixelCount = 0;
	if (!m_measure || !image1)
		return 0.0;
	return computeOnCpu(image1, image2, nullptr, pixelCount);
}

bool SimilarityMeasureWrapper::readsGpuCopy(const SharedImage& image)
{
	return image.descriptor().pixelType() == kFloat && image.hasGl() && image.isGlValid();
}

bool SimilarityMeasureWrapper::readsMemoryOnly(const SharedImage& image)
{
	return image.isMemValid() && !readsGpuCopy(image);
}

double SimilarityMeasureWrapper::computeOnCpu(SharedImage* image1, SharedImage* image2, ImageTransformer* transformer, int* pixelCount) const
{
	const ImageDescriptor& d1 = image1->descriptor();
	SimilarityWrapperScratch& scratch = similarityWrapperScratch();
	std::vector<float>& p1 = scratch.pixels1;
	if (!similarityWrapperPixels(*image1, p1))
		return 0.0;
	const int c1 = d1.channels();
	const std::size_t n = static_cast<std::size_t>(d1.width()) * d1.height() * d1.slices();
	// One channel needs no copy: the pixels are the values compared.
	auto channel = [n](const std::vector<float>& pixels, int channels, int c, std::vector<float>& out) -> const float* {
		if (channels == 1)
			return pixels.data();
		out.resize(n);
		for (std::size_t i = 0; i < n; ++i)
			out[i] = pixels[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
		return out.data();
	};
	const float* a = channel(p1, c1, 0, scratch.a);
	const float* b = nullptr;
	const float* g = nullptr;
	std::vector<float>& w = scratch.weights;
	w.assign(n, 1.f);

	const bool pairedSecond = image2 && image2->descriptor().width() == d1.width() &&
	                          image2->descriptor().height() == d1.height() && image2->descriptor().slices() == d1.slices();
	std::vector<float>& p2 = scratch.pixels2;
	if (pairedSecond)
	{
		if (!similarityWrapperPixels(*image2, p2))
			return 0.0;
		b = channel(p2, image2->descriptor().channels(), 0, scratch.b);
	}
	else
	{
		if (c1 < 2)
			return 0.0;
		b = channel(p1, c1, 1, scratch.b);
	}
	// Through a transformer, the second image as its deformation shows it
	// takes the place of the pairs' second value.
	if (GlImage* moved = transformer && transformer->image2() ? transformer->transformed() : nullptr)
	{
		if (moved->byteSize() == n * sizeof(float))
		{
			scratch.b.resize(n);
			moved->download(scratch.b.data());
			b = scratch.b.data();
		}
	}
	if (c1 >= 4)
	{
		scratch.gradient.resize(n);
		for (std::size_t i = 0; i < n; ++i)
		{
			scratch.gradient[i] = p1[i * c1 + 2];
			w[i] = p1[i * c1 + 3];
		}
		g = scratch.gradient.data();
	}
	if (m_useMask1)
		similarityWrapperApplyMask(*image1, p1, c1, w);
	if (m_useMask2 && pairedSecond)
		similarityWrapperApplyMask(*image2, p2, image2->descriptor().channels(), w);
	if (pixelCount)
		*pixelCount = static_cast<int>(std::count_if(w.begin(), w.end(), [](float v) { return v > 0.f; }));
	SimilarityMeasure::Samples samples;
	samples.a = a;
	samples.b = b;
	samples.gradient = g;
	samples.w = w.data();
	samples.width = d1.width();
	samples.height = d1.height() * d1.slices();
	samples.patchSize = m_patchSize;
	return m_measure->compute(samples);
}

}    // namespace Talvoren

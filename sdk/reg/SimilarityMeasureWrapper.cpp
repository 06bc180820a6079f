#include "sdk/reg/SimilarityMeasureWrapper.h"

#include "sdk/gl/GlImage.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"

#include <algorithm>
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

// The stored values of an image as floats, all channels interleaved, from the
// GPU copy when that is the current one; empty when they cannot be read.
std::vector<float> similarityWrapperPixels(SharedImage& image)
{
	const ImageDescriptor& desc = image.descriptor();
	std::vector<float> values(static_cast<std::size_t>(desc.width()) * desc.height() * desc.slices() * desc.channels());
	if (desc.pixelType() == kFloat && image.hasGl() && image.isGlValid())
	{
		const std::vector<unsigned char> bytes = image.gl()->download();
		if (bytes.size() != values.size() * sizeof(float))
			return {};
		std::memcpy(values.data(), bytes.data(), bytes.size());
		return values;
	}
	const MemImage* mem = image.mem();
	if (!mem || mem->descriptor().pixelType() != desc.pixelType())
		return {};
	switch (desc.pixelType())
	{
		case Float: std::memcpy(values.data(), mem->data(), values.size() * sizeof(float)); return values;
		case UByte: similarityWrapperConvert<uint8_t>(mem->data(), values); return values;
		case Byte: similarityWrapperConvert<int8_t>(mem->data(), values); return values;
		case UShort: similarityWrapperConvert<uint16_t>(mem->data(), values); return values;
		case Short: similarityWrapperConvert<int16_t>(mem->data(), values); return values;
		case UInt: similarityWrapperConvert<uint32_t>(mem->data(), values); return values;
		case Int: similarityWrapperConvert<int32_t>(mem->data(), values); return values;
		case Double: similarityWrapperConvert<double>(mem->data(), values); return values;
		default: return {};
	}
}

// Sets the weight of every pixel outside the image's mask to 0; `first` is
// the first channel of every pixel, which value masks look at.
void similarityWrapperApplyMask(const SharedImage& image, const std::vector<float>& pixels, int channels, std::vector<float>& weights)
{
	const Mask* mask = image.mask().get();
	if (!mask)
		return;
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
						value[c] = pixels[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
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
	if (auto mode = properties->paramValue<int>("mode"))
		setMode(*mode);
	if (auto patch = properties->paramValue<int>("patchSize"))
		setPatchSize(*patch);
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
	const std::vector<float> p1 = similarityWrapperPixels(*m_image1);
	if (p1.empty())
		return 0.0;
	const int c1 = d1.channels();
	const std::size_t n = static_cast<std::size_t>(d1.width()) * d1.height() * d1.slices();
	std::vector<float> a(n), b(n), g, w(n, 1.f);
	for (std::size_t i = 0; i < n; ++i)
		a[i] = p1[i * c1];

	const bool pairedSecond = m_image2 && m_image2->descriptor().width() == d1.width() &&
	                          m_image2->descriptor().height() == d1.height() && m_image2->descriptor().slices() == d1.slices();
	std::vector<float> p2;
	if (pairedSecond)
	{
		p2 = similarityWrapperPixels(*m_image2);
		if (p2.empty())
			return 0.0;
		const int c2 = m_image2->descriptor().channels();
		for (std::size_t i = 0; i < n; ++i)
			b[i] = p2[i * c2];
	}
	else
	{
		if (c1 < 2)
			return 0.0;
		for (std::size_t i = 0; i < n; ++i)
			b[i] = p1[i * c1 + 1];
	}
	// Through a transformer, the second image as its deformation shows it
	// takes the place of the pairs' second value.
	if (GlImage* moved = transformer && transformer->image2() ? transformer->transformed() : nullptr)
	{
		const std::vector<unsigned char> bytes = moved->download();
		if (bytes.size() == n * sizeof(float))
			std::memcpy(b.data(), bytes.data(), bytes.size());
	}
	if (c1 >= 4)
	{
		g.resize(n);
		for (std::size_t i = 0; i < n; ++i)
		{
			g[i] = p1[i * c1 + 2];
			w[i] = p1[i * c1 + 3];
		}
	}
	if (m_useMask1)
		similarityWrapperApplyMask(*m_image1, p1, c1, w);
	if (m_useMask2 && pairedSecond)
		similarityWrapperApplyMask(*m_image2, p2, m_image2->descriptor().channels(), w);
	if (pixelCount)
		*pixelCount = static_cast<int>(std::count_if(w.begin(), w.end(), [](float v) { return v > 0.f; }));
	SimilarityMeasure::Samples samples;
	samples.a = a.data();
	samples.b = b.data();
	samples.gradient = g.empty() ? nullptr : g.data();
	samples.w = w.data();
	samples.width = d1.width();
	samples.height = d1.height() * d1.slices();
	samples.patchSize = m_patchSize;
	return m_measure->compute(samples);
}

}    // namespace Talvoren

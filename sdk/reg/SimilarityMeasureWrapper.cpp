#include "sdk/reg/SimilarityMeasureWrapper.h"

#include "sdk/gl/GlImage.h"
#include "sdk/lib/ImageDescriptor.h"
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

// The float pixels of an image, from the GPU copy when that is the current
// one; empty for any other pixel type.
std::vector<float> floatPixels(SharedImage& image)
{
	const ImageDescriptor& desc = image.descriptor();
	if (desc.pixelType() != kFloat)
		return {};
	std::vector<float> values(static_cast<std::size_t>(desc.width()) * desc.height() * desc.slices() * desc.channels());
	if (image.hasGl() && image.isGlValid())
	{
		const std::vector<unsigned char> bytes = image.gl()->download();
		if (bytes.size() != values.size() * sizeof(float))
			return {};
		std::memcpy(values.data(), bytes.data(), bytes.size());
		return values;
	}
	const MemImage* mem = image.mem();
	if (!mem)
		return {};
	std::memcpy(values.data(), mem->data(), values.size() * sizeof(float));
	return values;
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

double SimilarityMeasureWrapper::compute(ImageTransformer* transformer) const
{
	if (!m_measure || !m_image1)
		return 0.0;
	const ImageDescriptor& d1 = m_image1->descriptor();
	// LC2 of an image that carries its pairs, on the GPU when allowed.
	if (auto* gpu = dynamic_cast<SimilarityMeasureLC2_GPU*>(m_measure.get());
	    gpu && m_useGPU && !m_image2 && !transformer && d1.channels() >= 4 && d1.pixelType() == kFloat && m_image1->hasGl() && m_image1->isGlValid())
	{
		gpu->setPatchSize(m_patchSize);
		return gpu->compute(*m_image1);
	}
	const std::vector<float> p1 = floatPixels(*m_image1);
	if (p1.empty())
		return 0.0;
	const int c1 = d1.channels();
	const std::size_t n = static_cast<std::size_t>(d1.width()) * d1.height() * d1.slices();
	std::vector<float> a(n), b(n), g, w(n, 1.f);
	for (std::size_t i = 0; i < n; ++i)
		a[i] = p1[i * c1];

	const bool pairedSecond = m_image2 && m_image2->descriptor().width() == d1.width() &&
	                          m_image2->descriptor().height() == d1.height() && m_image2->descriptor().slices() == d1.slices();
	if (pairedSecond)
	{
		const std::vector<float> p2 = floatPixels(*m_image2);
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

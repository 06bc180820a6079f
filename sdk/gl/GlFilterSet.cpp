/*
 * Runs a GPU filter over the images of a set, one apply call per image. The filters share a
 * Gaussian that is made on first use and gets its kernel size anew before each run, so a changed
 * half kernel size takes effect at the next image. When new output is asked for, compute gathers
 * the results with their spacing and matrices, and takeOutput hands them over afterwards;
 * otherwise the images themselves are changed.
 */
#include "sdk/gl/GlFilterSet.h"

#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSmoothingFilter.h"
#include "sdk/gl/NormalisedRange.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Talvoren {

namespace {

// The intensity span of an image as its texture reads it.
float textureRange(SharedImage& image)
{
	const MemImage* mem = image.mem();
	if (!mem)
		return 0.f;
	// Starting from reversed infinities lets the first number set both ends. A NaN changes
	// neither, as its comparisons are false.
	double lo = std::numeric_limits<double>::infinity(), hi = -lo;
	for (int z = 0; z < mem->slices(); ++z)
		for (int y = 0; y < mem->height(); ++y)
			for (int x = 0; x < mem->width(); ++x)
			{
				const double v = mem->valueAsDouble(x, y, z);
				lo = std::min(lo, v);
				hi = std::max(hi, v);
			}
	// Also true when no pixel set the bounds. The caller turns a range of 0 into a gradient of
	// zeros.
	if (!(hi > lo))
		return 0.f;
	const unsigned type = mem->descriptor().pixelType();
	// The span has to be in the units the shader reads, since the gradient of texture values is
	// divided by it.
	return float(GL::toNormalised(type, hi) - GL::toNormalised(type, lo));
}

}    // namespace

GlFilter::~GlFilter() = default;

void GlFilter::setHalfKernelSize(int half) { m_halfKernelSize = std::clamp(half, 0, maxHalfKernelSize); }

GlSmoothingFilter& GlFilter::smoothing() const
{
	if (!m_smoothing)
		m_smoothing = std::make_unique<GlSmoothingFilter>();
	// A half size of 2 gives 5 taps and sigma 1; a half size of 0 gives 1 tap and sigma 0.5.
	m_smoothing->setKernelSize(kernelSize(), std::max(0.5, 0.5 * m_halfKernelSize));
	return *m_smoothing;
}

std::unique_ptr<GlImage> GlGaussianFilter::apply(SharedImage& image, bool inPlace) const
{
	GlImage* gl = image.gl();
	if (!gl)
		throw std::runtime_error("The Gaussian filter needs an image on the GPU.");
	if (inPlace)
	{
		smoothing().compute(*gl, *gl);
		image.setDirtyGl();
		return nullptr;
	}
	// The result is a float image even when the input holds integers.
	auto result = std::make_unique<GlImage>(gl->dimensions(), gl->channels(), Float);
	smoothing().compute(*gl, *result);
	return result;
}

GlIntensityNormalizedSmoothedGradient::GlIntensityNormalizedSmoothedGradient() = default;
GlIntensityNormalizedSmoothedGradient::~GlIntensityNormalizedSmoothedGradient() = default;

std::unique_ptr<GlImage> GlIntensityNormalizedSmoothedGradient::apply(SharedImage& image, bool /*inPlace*/) const
{
	GlImage* gl = image.gl();
	if (!gl)
		throw std::runtime_error("The gradient filter needs an image on the GPU.");
	const float range = textureRange(image);
	// The first channel smoothed, then differentiated per millimetre.
	GlImage smoothed(gl->dimensions(), 1, Float);
	smoothing().compute(*gl, smoothed);
	// GlGradient divides by its input's spacing, so the temporary image needs the original's
	// before compute runs.
	smoothed.setSpacing(image.descriptor().spacing(), image.descriptor().isMetric());
	auto result = std::make_unique<GlImage>(gl->dimensions(), 4, Float);
	if (!m_gradient)
		m_gradient = std::make_unique<GlGradient>();
	// A range of 0.25 gives a scale of 4; a range of 0 gives 0 instead of a division by zero.
	m_gradient->setScale(range > 0.f ? 1.f / range : 0.f);
	m_gradient->compute(smoothed, *result);
	return result;
}

GlFilterSet::GlFilterSet(SharedImageSet* input, int kind, std::unique_ptr<GlFilter> filter)
    : m_input(input)
    , m_filter(std::move(filter))
{
	// The kind matters only when no filter was handed over, so an unknown kind throws only then.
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
	// Dropped before anything else, so results of an earlier run cannot be taken after this one,
	// even when there is no input.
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
	// The list stays empty when nothing was computed into a new set.
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren

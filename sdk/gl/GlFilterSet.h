#pragma once

#include "sdk/lib/OwningDataList.h"

#include <memory>
#include <vector>

namespace Talvoren {

class GlGradient;
class GlImage;
class GlSmoothingFilter;
class SharedImage;
class SharedImageSet;

/// One GPU filter over one image, run by `GlFilterSet` on every image of a set.
class GlFilter
{
public:
	virtual ~GlFilter();

	/// Half the kernel's width in pixels, 0 to `maxHalfKernelSize` (values
	/// outside are taken as the nearest bound).
	void setHalfKernelSize(int half);
	int halfKernelSize() const { return m_halfKernelSize; }
	/// 2 · half + 1.
	int kernelSize() const { return 2 * m_halfKernelSize + 1; }
	/// The 63 taps of the platform's separable filters.
	static constexpr int maxHalfKernelSize = 31;

	/// Filters `image` (normalised texture values for 8- and 16-bit types)
	/// into a new float image of the same size, or in place when `inPlace`
	/// (the result is then returned as null). Needs the GL context current.
	virtual std::unique_ptr<GlImage> apply(SharedImage& image, bool inPlace) const = 0;

protected:
	/// The platform's Gaussian (`GlSmoothingFilter`) of this half kernel size,
	/// sigma = half kernel size / 2 pixels (at least 0.5). Made on first use
	/// and kept while the filter lives (a filter set runs it on every image).
	GlSmoothingFilter& smoothing() const;

	int m_halfKernelSize = 2;

private:
	mutable std::unique_ptr<GlSmoothingFilter> m_smoothing;
};

/// Gaussian smoothing, separable (`GlSmoothingFilter`), sigma = half kernel
/// size / 2 pixels (at least 0.5); the border pixels repeat outwards.
/// Channels are smoothed independently; the result keeps the input's
/// channel count.
class GlGaussianFilter : public GlFilter
{
public:
	std::unique_ptr<GlImage> apply(SharedImage& image, bool inPlace) const override;
};

/// The gradient (`GlGradient`) of a volume after Gaussian smoothing,
/// computed on its intensities normalised to 0 ... 1 by the image's minimum
/// and maximum: four float channels, x, y, z of the gradient per millimetre
/// and its length. A constant image gives zeros. Never in place.
class GlIntensityNormalizedSmoothedGradient : public GlFilter
{
public:
	GlIntensityNormalizedSmoothedGradient();
	~GlIntensityNormalizedSmoothedGradient() override;

	std::unique_ptr<GlImage> apply(SharedImage& image, bool inPlace) const override;

private:
	mutable std::unique_ptr<GlGradient> m_gradient;
};

/// Runs one filter over every image of a set: kind 1 Gaussian smoothing
/// (`GlGaussianFilter`), kind 14 the smoothed gradient
/// (`GlIntensityNormalizedSmoothedGradient`), or the filter handed over.
///
/// With `setCreateNewOutput(true)` each result is a new image gathered in a
/// new set that `takeOutput` hands over (same spacing and poses); with it
/// off the images are filtered where they are and nothing is handed over.
class GlFilterSet
{
public:
	enum Kind : int
	{
		Gaussian = 1,
		SmoothedGradient = 14
	};

	/// `filter` replaces the kind's own filter when given. The set is not owned.
	GlFilterSet(SharedImageSet* input, int kind, std::unique_ptr<GlFilter> filter = nullptr);
	~GlFilterSet();

	GlFilter* filter() const { return m_filter.get(); }
	void setHalfKernelSize(int half) { m_filter->setHalfKernelSize(half); }
	void setCreateNewOutput(bool on) { m_createNewOutput = on; }
	bool createNewOutput() const { return m_createNewOutput; }

	/// Needs the GL context current.
	void compute();
	OwningDataList takeOutput();

private:
	SharedImageSet* m_input;
	std::unique_ptr<GlFilter> m_filter;
	bool m_createNewOutput = false;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren

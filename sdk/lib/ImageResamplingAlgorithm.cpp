/*
 * Resampling runs in three stages: resampledSize turns a spacing into a pixel grid, sampleAxis
 * works out for one axis which input pixels each output pixel reads, and resampleValues blends
 * them. The helper resampled ties the last two together and creates the output image. compute
 * checks the whole set first and then replaces frames in the set or in a clone of it, while
 * processImage handles a single frame and returns a new one. createResampledToSpacing uses the
 * same helpers for a mask, with the nearest pixel. The spacing setters store what they are given
 * unchecked, so the spacing has to be validated before resampled is called.
 */
#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {

namespace {

/// No resampled image holds more values than this (2^28), so that a tiny
/// spacing cannot ask for gigabytes.
constexpr uint64_t maximumResampledValues = uint64_t(1) << 28;

/// Where each output pixel of one axis reads the input: the two neighbouring
/// pixel centres and the weight of the second.
struct AxisSamples
{
	std::vector<int> first, second;
	std::vector<double> weight;
};

// The scale is the number of input pixels per output step. For 4 input pixels, 2 output pixels and
// a scale of 2, output 0 has offset -0.5 and reads x = -1 + 1.5 = 0.5, so pixels 0 and 1 at weight
// 0.5; output 1 reads x = 2.5, so pixels 2 and 3.
AxisSamples sampleAxis(int outputSize, int inputSize, double scale, InterpolationMode mode)
{
	AxisSamples a;
	a.first.resize(static_cast<size_t>(outputSize));
	a.second.resize(a.first.size());
	a.weight.resize(a.first.size());
	for (int i = 0; i < outputSize; ++i)
	{
		// Both images are centred on the same point. The centre is taken as it
		// is: with a huge spacing the scale is infinite, and 0 · ∞ is no index.
		const double offset = i - 0.5 * (outputSize - 1);
		// Clamping repeats the border pixel instead of reading outside the image. Going from 2 to
		// 4 pixels at scale 0.5, output 0 lands at -0.75 + 0.5 = -0.25 and is moved to 0.
		const double x = std::clamp((offset == 0.0 ? 0.0 : offset * scale) + 0.5 * (inputSize - 1), 0.0, double(inputSize - 1));
		const size_t k = static_cast<size_t>(i);
		if (mode == Nearest)
		{
			// Both neighbours are the same pixel and the second has weight 0, so the blending code
			// needs no separate branch for this mode. A position halfway between two pixels rounds
			// up, 0.5 to pixel 1.
			a.first[k] = a.second[k] = std::min(static_cast<int>(std::lround(x)), inputSize - 1);
			a.weight[k] = 0.0;
			continue;
		}
		a.first[k] = std::min(static_cast<int>(x), inputSize - 1);
		// At the last pixel the second neighbour would lie outside, so it repeats the first. The
		// weight there is 0, because x is at most inputSize - 1.
		a.second[k] = std::min(a.first[k] + 1, inputSize - 1);
		a.weight[k] = x - a.first[k];
	}
	return a;
}

// Whether a value with a non-zero weight in the interpolation is 0.
template <typename T>
bool resamplingReadsZero(const TypedImage<T>& in, int x0, int x1, double fx, int y0, int y1, double fy, int z0, int z1, double fz, int c)
{
	const int xs[2] = {x0, x1}, ys[2] = {y0, y1}, zs[2] = {z0, z1};
	const double wx[2] = {1 - fx, fx}, wy[2] = {1 - fy, fy}, wz[2] = {1 - fz, fz};
	// A zero neighbour counts only if it contributes: with fx = 0 the pixel at x1 is ignored, even
	// if it is 0.
	for (int k = 0; k < 2; ++k)
		for (int j = 0; j < 2; ++j)
			for (int i = 0; i < 2; ++i)
				if (wx[i] > 0.0 && wy[j] > 0.0 && wz[k] > 0.0 && in.at(xs[i], ys[j], zs[k], c) == T{})
					return true;
	return false;
}

// Blends along x, then y, then z, for each channel on its own. The three tables must have been
// built for the sizes of out and in, since their indices are used without further checks.
template <typename T>
void resampleValues(const TypedImage<T>& in, TypedImage<T>& out, const AxisSamples& ax, const AxisSamples& ay, const AxisSamples& az,
	bool keepZeros)
{
	const int channels = in.channels();
	for (int z = 0; z < out.slices(); ++z)
	{
		const size_t kz = static_cast<size_t>(z);
		const int z0 = az.first[kz], z1 = az.second[kz];
		const double fz = az.weight[kz];
		for (int y = 0; y < out.height(); ++y)
		{
			const size_t ky = static_cast<size_t>(y);
			const int y0 = ay.first[ky], y1 = ay.second[ky];
			const double fy = ay.weight[ky];
			for (int x = 0; x < out.width(); ++x)
			{
				const size_t kx = static_cast<size_t>(x);
				const int x0 = ax.first[kx], x1 = ax.second[kx];
				const double fx = ax.weight[kx];
				for (int c = 0; c < channels; ++c)
				{
					auto plane = [&](int zz) {
						const double top = in.at(x0, y0, zz, c) * (1 - fx) + in.at(x1, y0, zz, c) * fx;
						const double bottom = in.at(x0, y1, zz, c) * (1 - fx) + in.at(x1, y1, zz, c) * fx;
						return top * (1 - fy) + bottom * fy;
					};
					// With weight 0 the second plane adds nothing and is not read. This is the
					// case for single slices and for nearest-pixel sampling.
					const double value = fz > 0.0 ? plane(z0) * (1 - fz) + plane(z1) * fz : plane(z0);
					if (keepZeros && resamplingReadsZero(in, x0, x1, fx, y0, y1, fy, z0, z1, fz, c))
					{
						out.at(x, y, z, c) = T{};
						continue;
					}
					out.at(x, y, z, c) = TypedImage<T>::convert(value);
				}
			}
		}
	}
}

/// The size of an image resampled to the spacing, or nothing when an axis
/// would exceed the largest size an image may have.
std::optional<Eigen::Vector3i> resampledSize(const ImageDescriptor& d, const Eigen::Vector3d& spacing)
{
	// Single images keep their one slice and its thickness.
	const int axes = d.slices() > 1 ? 3 : 2;
	Eigen::Vector3i size = d.dimensions();
	uint64_t values = static_cast<uint64_t>(d.channels());
	for (int a = 0; a < 3; ++a)
	{
		if (a < axes)
		{
			// An extent of 100 at a spacing of 0.3 gives 333.33, which is rounded to 333 pixels.
			const double n = std::round(d.extent()[a] / spacing[a]);
			// Written as a negation so that NaN is refused as well. The test must come before the
			// cast, since a double beyond the int range has no defined conversion; 2^28 still
			// fits.
			if (!(n <= maximumResampledValues))
				return std::nullopt;
			// A spacing more than twice the extent rounds to 0, but an image keeps at least one
			// pixel per axis.
			size[a] = std::max(1, static_cast<int>(n));
		}
		// Testing the product after each axis keeps it from wrapping: both factors fit an int, so
		// it stays below 2^62.
		values *= static_cast<uint64_t>(size[a]);
		if (values > maximumResampledValues)
			return std::nullopt;
	}
	return size;
}

// The size must come from resampledSize for the same spacing, which must be positive and finite.
// With keepExtent the rounding is absorbed by the spacing: an extent of 100 over 333 pixels gives
// about 0.3003 instead of the requested 0.3.
std::shared_ptr<MemImage> resampled(const MemImage& in, const Eigen::Vector3i& size, const Eigen::Vector3d& spacing, bool keepExtent,
	InterpolationMode mode, bool keepZeros = false)
{
	const ImageDescriptor& d = in.descriptor();
	const Eigen::Vector3d extent = d.extent();
	Eigen::Vector3d outSpacing = d.spacing();
	for (int a = 0; a < (d.slices() > 1 ? 3 : 2); ++a)
		outSpacing[a] = keepExtent ? extent[a] / size[a] : spacing[a];
	// Starting from a copy carries the pixel type and channel count over; the casts further down
	// depend on both images having the same pixel type.
	ImageDescriptor out = d;
	out.setDimensions(size);
	out.setSpacing(outSpacing, d.isMetric());
	std::shared_ptr<MemImage> result = MemImage::create(out);
	const AxisSamples ax = sampleAxis(size.x(), d.width(), outSpacing.x() / d.spacing().x(), mode);
	const AxisSamples ay = sampleAxis(size.y(), d.height(), outSpacing.y() / d.spacing().y(), mode);
	// A single slice keeps its size and spacing, so the scale is 1 and the table reads slice 0
	// with weight 0.
	const AxisSamples az = sampleAxis(size.z(), d.slices(), outSpacing.z() / d.spacing().z(), mode);
	dispatchPixelType(d.pixelType(), [&](auto value) {
		using T = decltype(value);
		resampleValues(static_cast<const TypedImage<T>&>(in), static_cast<TypedImage<T>&>(*result), ax, ay, az, keepZeros);
	});
	return result;
}

}    // namespace

// m_images is a reference and needs a set to refer to, so an empty one is owned here. m_noImages
// must stay declared before m_images, because members are initialised in declaration order.
ImageResamplingAlgorithm::ImageResamplingAlgorithm()
	: m_noImages(std::make_unique<SharedImageSet>())
	, m_images(*m_noImages)
{
}

// Only a reference is kept, so the set must outlive the algorithm.
ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet& images)
	: m_images(images)
{
}

ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

// With a null algorithm pointer this only answers whether the data fits. Otherwise the caller
// receives a new object that refers to the set in the list.
bool ImageResamplingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage();
	if (!set || set->empty())
		return false;
	if (algorithm)
		*algorithm = new ImageResamplingAlgorithm(*set);
	return true;
}

void ImageResamplingAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	// One number gives every axis the same spacing, as older settings wrote it.
	Eigen::Vector3d spacing = m_spacing;
	double same = 0.0;
	bool read = properties->param("targetSpacing", same);
	if (read)
		spacing.setConstant(same);
	else
		read = properties->param("targetSpacing", spacing);
	// A key that is present but reads neither as one number nor as three is refused. An absent key
	// leaves the spacing as it is.
	if (!read && properties->contains("targetSpacing"))
		SettingRefusals::refuse("ImageResampling", "targetSpacing", properties->paramText("targetSpacing").value_or(""),
			"it must be one number or three numbers (millimetres per axis)", SettingRefusals::AnyData);
	if (read)
	{
		// The values were read into a local copy, so a refused one leaves m_spacing untouched. The
		// finite test is needed because infinity passes the comparison with 0.
		if ((spacing.array() > 0.0).all() && spacing.allFinite())
			m_spacing = spacing;
		else
			SettingRefusals::refuse("ImageResampling", "targetSpacing", properties->paramText("targetSpacing").value_or(""),
				"every spacing must be a finite number greater than 0", SettingRefusals::AnyData);
	}
	properties->param("createNew", m_createNew);
}

void ImageResamplingAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	// Equal axes are written as one number and others as three; configure reads both forms back.
	if ((m_spacing.array() == m_spacing.x()).all())
		properties->setParam("targetSpacing", m_spacing.x());
	else
		properties->setParam("targetSpacing", m_spacing);
	properties->setParam("createNew", m_createNew);
}

bool ImageResamplingAlgorithm::setTargetMinSpacing(double spacing)
{
	const Image* focus = m_images.empty() ? nullptr : m_images.img(-1);
	if (!focus || !(spacing > 0.0) || !std::isfinite(spacing))
		return false;
	const Eigen::Vector3d current = focus->descriptor().spacing();
	const int axes = focus->descriptor().slices() > 1 ? 3 : 2;
	// A spacing within a relative 1e-9 of the target is the target already.
	bool reduce = false;
	// Starts from the spacing of the focus image so that coarser axes keep theirs: 0.1, 0.1, 0.5
	// with a minimum of 0.2 becomes 0.2, 0.2, 0.5.
	Eigen::Vector3d target = current;
	for (int a = 0; a < axes; ++a)
		if (current[a] < spacing * (1.0 - 1e-9))
		{
			target[a] = spacing;
			reduce = true;
		}
	if (reduce)
		m_spacing = target;
	return reduce;
}

// The nearest pixel is used so that output values are values of the mask; a linear blend of labels
// 1 and 3 could produce 2, a different label.
std::unique_ptr<TypedImage<uint8_t>> createResampledToSpacing(const TypedImage<uint8_t>& mask, const Eigen::Vector3d& spacing)
{
	if (!(spacing.array() > 0.0).all() || !spacing.allFinite())
		return nullptr;
	const std::optional<Eigen::Vector3i> size = resampledSize(mask.descriptor(), spacing);
	if (!size)
		return nullptr;
	std::shared_ptr<MemImage> out = resampled(mask, *size, spacing, false, Nearest);
	auto* typed = dynamic_cast<TypedImage<uint8_t>*>(out.get());
	if (!typed)
		return nullptr;
	// A shared_ptr cannot give up its object, so the pixels are cloned to hand the caller sole
	// ownership.
	return std::unique_ptr<TypedImage<uint8_t>>(static_cast<TypedImage<uint8_t>*>(typed->clone().release()));
}

// Reports the first frame that fails and passes over null images. compute relies on an empty
// answer before it takes the sizes.
std::string ImageResamplingAlgorithm::resamplingProblem(const SharedImageSet& images, const Eigen::Vector3d& spacing)
{
	if (!(spacing.array() > 0.0).all() || !spacing.allFinite())
		return fmt::format("the target spacing must be positive, not {} {} {}", spacing.x(), spacing.y(), spacing.z());
	for (int i = 0; i < images.size(); ++i)
		if (const Image* image = images.img(i); image && !resampledSize(image->descriptor(), spacing))
			return fmt::format("frame {} ({}) at the spacing {} {} {} would hold more than {} values", i, image->descriptor().toString(),
				spacing.x(), spacing.y(), spacing.z(), maximumResampledValues);
	return {};
}

void ImageResamplingAlgorithm::compute()
{
	m_output.reset();
	// Every size is known to be sound before any frame changes.
	if (const std::string why = resamplingProblem(m_images, m_spacing); !why.empty())
	{
		Log::logf(Log::Error, "", "Image resampling: {}; nothing was changed.", why);
		setStatus(InvalidInput);
		return;
	}
	std::vector<Eigen::Vector3i> sizes(static_cast<size_t>(m_images.size()), Eigen::Vector3i::Ones());
	for (int i = 0; i < m_images.size(); ++i)
		if (const Image* image = m_images.img(i))
			sizes[static_cast<size_t>(i)] = *resampledSize(image->descriptor(), m_spacing);
	std::unique_ptr<SharedImageSet> copy = m_createNew ? m_images.clone() : nullptr;
	// Without a copy the frames of the input set itself are replaced, and m_output stays null.
	SharedImageSet& set = copy ? *copy : m_images;
	for (int i = 0; i < set.size(); ++i)
		if (const MemImage* mem = set.mem(i))
			set.replace(i, resampled(*mem, sizes[static_cast<size_t>(i)], m_spacing, m_keepExtent, m_interpolation, m_keepZeroValues));
	m_output = std::move(copy);
	setStatus(Success);
}

SequentialImageProcessor::Result ImageResamplingAlgorithm::processImage(const SharedImage& image, const DataComponentList& components) const
{
	const MemImage* mem = image.mem();
	if (!mem)
	{
		Log::log(Log::Error, "", "Image resampling: the frame has no pixels in memory.");
		return {nullptr, DataComponentList()};
	}
	// The spacing is tested here again because compute's check does not run on this path. The sign
	// test comes first, so resampledSize never divides by zero.
	const std::optional<Eigen::Vector3i> size =
		(m_spacing.array() > 0.0).all() && m_spacing.allFinite() ? resampledSize(mem->descriptor(), m_spacing) : std::nullopt;
	if (!size)
	{
		Log::logf(Log::Error, "", "Image resampling: the frame ({}) cannot be resampled to the spacing {} {} {}.", mem->descriptor().toString(),
			m_spacing.x(), m_spacing.y(), m_spacing.z());
		return {nullptr, DataComponentList()};
	}
	auto out = std::make_shared<SharedImage>(resampled(*mem, *size, m_spacing, m_keepExtent, m_interpolation));
	out->setMatrix(image.matrix());
	Result result{std::move(out), DataComponentList()};
	result.second.copyFrom(components);
	return result;
}

// Ownership passes to the list. The list is empty after an in-place run or a failed one.
OwningDataList ImageResamplingAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren

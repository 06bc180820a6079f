/*
 * Scores how closely a picture resembles a stored reference inside a rectangle. match rejects
 * other layouts, takes the rectangle from comparedBox and the row step from rowStride, and lets
 * correlate work on the actual pixel type. Only the first region takes part in the score; the
 * others are stored, cloned and compared for equality.
 */
#include "sdk/lib/ImageTemplate.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Talvoren {

namespace {

/// Sums of the compared values of the two pictures, for the correlation.
template <typename A>
struct Sums
{
	A x = 0, y = 0, xx = 0, yy = 0, xy = 0;
	std::uint64_t n = 0;
};

// Gathers the sums in one pass over the chosen rows and derives the correlation from them. Both
// images must share one layout, because a single index addresses both buffers.
template <typename T>
double correlate(const MemImage& reference, const MemImage& image, const Eigen::Vector4i& box, int stride)
{
	// 8-bit values sum exactly in integers; the products of the sums need 128 bits for 4K screens.
	constexpr bool exact = std::is_integral_v<T> && sizeof(T) == 1;
	using Accumulator = std::conditional_t<exact, std::int64_t, double>;
	const auto* a = static_cast<const T*>(reference.data());
	const auto* b = static_cast<const T*>(image.data());
	const std::size_t channels = static_cast<std::size_t>(reference.channels());
	const std::size_t rowValues = static_cast<std::size_t>(box[2] - box[0]) * channels;
	Sums<Accumulator> s;
	bool identical = true;
	for (int z = 0; z < reference.slices(); ++z)
		for (int y = box[1]; y < box[3]; y += stride)
		{
			const std::size_t start = reference.index(box[0], y, z);
			const T* ra = a + start;
			const T* rb = b + start;
			// Bytes are compared only until the first difference, since after that the answer is
			// settled.
			if (identical && std::memcmp(ra, rb, rowValues * sizeof(T)) != 0)
				identical = false;
			Accumulator x = 0, yv = 0, xx = 0, yy = 0, xy = 0;
			for (std::size_t i = 0; i < rowValues; ++i)
			{
				const Accumulator va = static_cast<Accumulator>(ra[i]);
				const Accumulator vb = static_cast<Accumulator>(rb[i]);
				x += va;
				yv += vb;
				xx += va * va;
				yy += vb * vb;
				xy += va * vb;
			}
			s.x += x;
			s.y += yv;
			s.xx += xx;
			s.yy += yy;
			s.xy += xy;
			s.n += rowValues;
		}
	// Comes before the variance test, so that two equal flat regions give 1 and not 0.
	if (identical)
		return 1.0;
	double covariance = 0.0, varianceA = 0.0, varianceB = 0.0;
	if constexpr (exact)
	{
		// A 3840 × 2160 picture with 3 channels has about 24.9 million values. Their squares sum
		// to at most 1.6e12, and times n that is 4e19, beyond the 9.2e18 a 64-bit integer holds.
		const auto n = static_cast<__int128>(s.n);
		covariance = static_cast<double>(n * s.xy - static_cast<__int128>(s.x) * s.y);
		varianceA = static_cast<double>(n * s.xx - static_cast<__int128>(s.x) * s.x);
		varianceB = static_cast<double>(n * s.yy - static_cast<__int128>(s.y) * s.y);
	}
	else
	{
		const double n = static_cast<double>(s.n);
		covariance = n * s.xy - s.x * s.y;
		varianceA = n * s.xx - s.x * s.x;
		varianceB = n * s.yy - s.y * s.y;
	}
	if (!(varianceA > 0.0) || !(varianceB > 0.0))
		return 0.0;    // a flat region correlates with nothing but itself
	// The sums are all scaled by n squared, which cancels here. Values 1, 2 against 3, 5 give a
	// covariance of 26 - 24 = 2 and variances of 1 and 4, so r = 2 / 2 = 1, which the clamp below
	// lowers to just under 1.
	const double r = covariance / std::sqrt(varianceA * varianceB);
	if (!std::isfinite(r))
		return 0.0;
	// Only identical values may claim exactly 1.0: callers take it as "the same picture".
	return std::clamp(r, -1.0, std::nextafter(1.0, 0.0));
}

}    // namespace

ImageTemplate::ImageTemplate(std::unique_ptr<MemImage> reference, int metric, double parameter)
    : m_reference(std::move(reference))
    , m_metric(metric)
    , m_parameter(parameter)
{
	if (!m_reference)
		throw std::invalid_argument("An image template needs a reference image.");
}

ImageTemplate::~ImageTemplate() = default;

void ImageTemplate::addRegion(Region region) { m_regions.push_back(std::move(region)); }

bool ImageTemplate::setRegionBox(int i, const Eigen::Vector2i& topLeft, const Eigen::Vector2i& bottomRight)
{
	if (i < 0 || i >= static_cast<int>(m_regions.size()))
		return false;
	m_regions[static_cast<std::size_t>(i)].topLeft = topLeft;
	m_regions[static_cast<std::size_t>(i)].bottomRight = bottomRight;
	return true;
}

// The corners may be given in any order. In a picture 100 wide, x values of 120 and 40 give the
// range 40 to 100.
Eigen::Vector4i ImageTemplate::comparedBox(int i, int width, int height) const
{
	const Eigen::Vector4i whole(0, 0, width, height);
	if (i < 0 || i >= static_cast<int>(m_regions.size()))
		return whole;
	const Region& r = m_regions[static_cast<std::size_t>(i)];
	const int x0 = std::clamp(std::min(r.topLeft.x(), r.bottomRight.x()), 0, width);
	const int x1 = std::clamp(std::max(r.topLeft.x(), r.bottomRight.x()), 0, width);
	const int y0 = std::clamp(std::min(r.topLeft.y(), r.bottomRight.y()), 0, height);
	const int y1 = std::clamp(std::max(r.topLeft.y(), r.bottomRight.y()), 0, height);
	if (x1 <= x0 || y1 <= y0)
		return whole;
	return {x0, y0, x1, y1};
}

int ImageTemplate::rowStride() const
{
	if (!std::isfinite(m_parameter) || m_parameter <= 0.0 || m_parameter >= 1.0)
		return 1;
	// A parameter of 0.6 gives 1.67, rounded to every second row, while 0.7 gives 1.43 and so
	// every row. The upper limit keeps the cast within int for tiny parameters.
	return static_cast<int>(std::max(1.0, std::min(std::round(1.0 / m_parameter), 1e6)));
}

double ImageTemplate::match(const MemImage& image) const
{
	if (m_metric != NormalisedCrossCorrelation)
		return 0.0;
	const MemImage& reference = *m_reference;
	// correlate reads both buffers with the reference's type and offsets, so a picture of another
	// layout must not get past this test.
	if (!reference.descriptor().isPixelBufferCompatible(image.descriptor()) || reference.size() == 0)
		return 0.0;
	const Eigen::Vector4i box = comparedBox(0, reference.width(), reference.height());
	double result = 0.0;
	dispatchPixelType(reference.type(), [&](auto value) { result = correlate<decltype(value)>(reference, image, box, rowStride()); });
	return result;
}

std::unique_ptr<ImageTemplate> ImageTemplate::clone() const
{
	// The constructor takes no regions, so they are copied separately. The reference is cloned
	// because each template owns its own.
	auto copy = std::make_unique<ImageTemplate>(m_reference->clone(), m_metric, m_parameter);
	copy->m_regions = m_regions;
	return copy;
}

bool ImageTemplate::operator==(const ImageTemplate& other) const
{
	if (m_metric != other.m_metric || m_parameter != other.m_parameter || m_regions != other.m_regions)
		return false;
	const MemImage& a = *m_reference;
	const MemImage& b = *other.m_reference;
	// The descriptors are compared first, so byteSize holds for both buffers by the time memcmp
	// reads them.
	return a.descriptor() == b.descriptor() && std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

}    // namespace Talvoren

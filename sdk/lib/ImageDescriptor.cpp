/*
 * Holds the layout of an image and does the arithmetic on it. Counts build on each other, from
 * pixels to values to bytes, and stop at the largest number instead of wrapping. Conversions link
 * pixel, image and texture coordinates, with the image origin at the centre of the grid; the
 * matrices take their offsets from the point conversions, so both agree. Comparisons cover the
 * buffer layout, chosen fields within a tolerance, or exact equality.
 */
#include "sdk/lib/ImageDescriptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Talvoren {

std::string_view pixelTypeName(int type)
{
	switch (type)
	{
		case Byte: return "int8";
		case UByte: return "uint8";
		case Short: return "int16";
		case UShort: return "uint16";
		case Int: return "int32";
		case UInt: return "uint32";
		case Float: return "float";
		case Double: return "double";
		default: return "unknown";
	}
}

ImageDescriptor::ImageDescriptor(int pixelType, const Eigen::Vector3i& dimensions, int channels)
	: m_pixelType(pixelType)
	, m_dimensions(dimensions)
	, m_channels(channels)
{
}

ImageDescriptor::ImageDescriptor(int pixelType, int width, int height, int slices, int channels)
	: ImageDescriptor(pixelType, Eigen::Vector3i(width, height, slices), channels)
{
}

// Constructors and the size and channel setters store what they are given, so this is where bad
// values show.
bool ImageDescriptor::isValid() const
{
	return (m_dimensions.array() > 0).all() && m_channels > 0 && isKnownPixelType(m_pixelType);
}

void ImageDescriptor::setDimensions(const Eigen::Vector3i& dimensions) { m_dimensions = dimensions; }

void ImageDescriptor::setChannels(int channels) { m_channels = channels; }

namespace {

// A wrapped product could look like a small, plausible size; the maximum cannot. A later factor of
// 0 still gives 0.
uint64_t saturatingProduct(uint64_t a, uint64_t b)
{
	uint64_t r = 0;
	return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}    // namespace

uint64_t ImageDescriptor::numberOfPixels() const
{
	// Without this check, a negative size would turn into a huge unsigned number.
	if ((m_dimensions.array() <= 0).any())
		return 0;
	return saturatingProduct(saturatingProduct(static_cast<uint64_t>(m_dimensions[0]), static_cast<uint64_t>(m_dimensions[1])),
							 static_cast<uint64_t>(m_dimensions[2]));
}

uint64_t ImageDescriptor::numberOfValues() const { return saturatingProduct(numberOfPixels(), static_cast<uint64_t>(std::max(m_channels, 0))); }

uint64_t ImageDescriptor::byteSize() const { return saturatingProduct(numberOfValues(), typeSize()); }

void ImageDescriptor::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
{
	m_spacing = spacing;
	m_isMetric = isMetric;
}

Eigen::Vector3d ImageDescriptor::extent() const { return m_dimensions.cast<double>().cwiseProduct(m_spacing); }

Eigen::Vector3d ImageDescriptor::pixelToImage(const Eigen::Vector3d& pixel) const
{
	// Whole pixel coordinates are pixel centres, hence the minus one. With width 4 and spacing 0.5
	// the centre is 1.5, so pixel 0 lies at -0.75 and pixel 3 at 0.75, while the extent is 2.
	const Eigen::Vector3d centre = (m_dimensions.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
	return (pixel - centre).cwiseProduct(m_spacing);
}

Eigen::Vector3d ImageDescriptor::imageToPixel(const Eigen::Vector3d& image) const
{
	const Eigen::Vector3d centre = (m_dimensions.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
	// The division needs a spacing other than 0 on every axis.
	return image.cwiseQuotient(m_spacing) + centre;
}

Eigen::Matrix4d ImageDescriptor::pixelToImageMatrix() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = m_spacing.asDiagonal();
	// The offset is where pixel (0, 0, 0) lands, which makes the matrix equal to pixelToImage.
	m.topRightCorner<3, 1>() = pixelToImage(Eigen::Vector3d::Zero());
	return m;
}

Eigen::Matrix4d ImageDescriptor::imageToPixelMatrix() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = m_spacing.cwiseInverse().asDiagonal();
	m.topRightCorner<3, 1>() = imageToPixel(Eigen::Vector3d::Zero());
	return m;
}

Eigen::Matrix4d ImageDescriptor::textureToImageMatrix() const
{
	// Texture coordinate t in [0, 1] covers pixel coordinates -0.5 ... dims - 0.5.
	Eigen::Matrix4d textureToPixel = Eigen::Matrix4d::Identity();
	textureToPixel.topLeftCorner<3, 3>() = m_dimensions.cast<double>().asDiagonal();
	textureToPixel.topRightCorner<3, 1>().setConstant(-0.5);
	// The right factor applies first. With width 4 and spacing 0.5, texture 0 becomes pixel -0.5
	// and then -1, and texture 1 becomes 3.5 and then 1: the outer edges of the image.
	return pixelToImageMatrix() * textureToPixel;
}

Eigen::Matrix4d ImageDescriptor::imageToTextureMatrix() const
{
	Eigen::Matrix4d pixelToTexture = Eigen::Matrix4d::Identity();
	pixelToTexture.topLeftCorner<3, 3>() = m_dimensions.cast<double>().cwiseInverse().asDiagonal();
	// This is (pixel + 0.5) / size: with width 4, pixel 0 maps to 0.125. A size of 0 would divide
	// by zero.
	pixelToTexture.topRightCorner<3, 1>() = 0.5 * m_dimensions.cast<double>().cwiseInverse();
	return pixelToTexture * imageToPixelMatrix();
}

void ImageDescriptor::setShiftScale(double shift, double scale)
{
	// Checked before anything is stored, so a throw leaves the old mapping in place.
	if (scale == 0.0 || !std::isfinite(scale) || !std::isfinite(shift))
		throw std::invalid_argument(fmt::format("ImageDescriptor::setShiftScale: the value scale must be finite and not 0 (given shift {}, scale {}).", shift, scale));
	m_shift = shift;
	m_scale = scale;
}

namespace {

// The tolerance is absolute for magnitudes up to 1 and relative above: at 0.01, the values 200 and
// 201 are equal because 1 is below 2.01. NaN equals nothing.
bool approxEqual(double a, double b, double tolerance)
{
	return std::abs(a - b) <= tolerance * std::max({1.0, std::abs(a), std::abs(b)});
}

}    // namespace

// Only fields named in the flags count, so flags of 0 make any two descriptors match. The
// tolerance applies to spacing and value mapping alone.
bool ImageDescriptor::isApprox(const ImageDescriptor& other, int flags, double tolerance) const
{
	if ((flags & CompareSize) && (width() != other.width() || height() != other.height()))
		return false;
	if ((flags & CompareSlices) && slices() != other.slices())
		return false;
	if ((flags & CompareChannels) && m_channels != other.m_channels)
		return false;
	if ((flags & ComparePixelType) && m_pixelType != other.m_pixelType)
		return false;
	if ((flags & CompareMetric) && m_isMetric != other.m_isMetric)
		return false;
	if (flags & CompareSpacing)
	{
		for (int i = 0; i < 3; ++i)
			if (!approxEqual(m_spacing[i], other.m_spacing[i], tolerance))
				return false;
	}
	if ((flags & CompareValueMapping) && (!approxEqual(m_shift, other.m_shift, tolerance) || !approxEqual(m_scale, other.m_scale, tolerance)))
		return false;
	return true;
}

bool ImageDescriptor::isPixelBufferCompatible(const ImageDescriptor& other) const
{
	// Spacing and value mapping are left out because they change how pixels are read, not how many
	// bytes they take.
	return m_dimensions == other.m_dimensions && m_channels == other.m_channels && m_pixelType == other.m_pixelType;
}

bool ImageDescriptor::operator==(const ImageDescriptor& other) const
{
	// Floating-point fields are compared exactly, so a tiny rounding difference makes two
	// descriptors unequal.
	return m_pixelType == other.m_pixelType && m_dimensions == other.m_dimensions && m_channels == other.m_channels &&
		   m_spacing == other.m_spacing && m_isMetric == other.m_isMetric && m_shift == other.m_shift && m_scale == other.m_scale;
}

std::string ImageDescriptor::toString() const
{
	// Shift and scale are not printed, so unequal descriptors can give the same text.
	return fmt::format("{}x{}x{} {} x{}, spacing {} {} {} {}", width(), height(), slices(), pixelTypeName(m_pixelType), m_channels, m_spacing[0],
					   m_spacing[1], m_spacing[2], m_isMetric ? "mm" : "(not metric)");
}

}    // namespace Talvoren

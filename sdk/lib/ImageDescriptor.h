#pragma once

#include "sdk/lib/PixelType.h"

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace Talvoren {

class Properties;

/// The layout of an image: size in pixels, channels, pixel type, spacing and
/// the mapping between stored values and the values they stand for.
///
/// Pixel coordinates put the centre of pixel (0, 0, 0) at (0, 0, 0); image
/// coordinates are millimetres with the origin at the image centre:
/// image = (pixel - (dims - 1) / 2) * spacing.
class ImageDescriptor
{
public:
	/// Flags of `isApprox`: which properties two descriptors must share.
	enum Comparison : int
	{
		CompareSize = 1,            ///< width and height
		CompareChannels = 2,
		ComparePixelType = 4,
		CompareValueMapping = 8,    ///< shift and scale of the stored values
		CompareMetric = 16,
		CompareSpacing = 32,
		CompareSlices = 64,
		CompareAll = 127
	};

	/// An invalid descriptor (no pixels, unknown type).
	ImageDescriptor() = default;
	ImageDescriptor(int pixelType, const Eigen::Vector3i& dimensions, int channels = 1);
	ImageDescriptor(int pixelType, int width, int height, int slices = 1, int channels = 1);

	/// Sizes positive, channels positive and the pixel type known.
	bool isValid() const;

	int width() const { return m_dimensions[0]; }
	int height() const { return m_dimensions[1]; }
	int slices() const { return m_dimensions[2]; }
	const Eigen::Vector3i& dimensions() const { return m_dimensions; }
	void setDimensions(const Eigen::Vector3i& dimensions);
	/// 3 with more than one slice, else 2.
	int dimension() const { return m_dimensions[2] > 1 ? 3 : 2; }

	int channels() const { return m_channels; }
	void setChannels(int channels);

	int pixelType() const { return m_pixelType; }
	void setPixelType(int pixelType) { m_pixelType = pixelType; }
	/// Bytes of one value (one channel of one pixel).
	size_t typeSize() const { return pixelTypeSize(m_pixelType); }
	/// Bytes of one pixel with all its channels.
	size_t pixelSize() const { return typeSize() * static_cast<size_t>(std::max(m_channels, 0)); }

	/// Pixels in the image (width * height * slices), 0 when invalid. The
	/// counts below saturate at the largest 64-bit value instead of wrapping,
	/// so an absurd size from a file can never look small.
	uint64_t numberOfPixels() const;
	/// Values in the image (pixels * channels).
	uint64_t numberOfValues() const;
	/// Bytes of the pixel buffer.
	uint64_t byteSize() const;

	const Eigen::Vector3d& spacing() const { return m_spacing; }
	/// Spacing in millimetres per pixel; `isMetric` tells whether it is a
	/// real physical size or only an aspect.
	void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
	bool isMetric() const { return m_isMetric; }
	void setMetric(bool isMetric) { m_isMetric = isMetric; }

	/// Physical size: dimensions * spacing.
	Eigen::Vector3d extent() const;

	/// Converts a position in pixel coordinates into image coordinates.
	Eigen::Vector3d pixelToImage(const Eigen::Vector3d& pixel) const;
	/// Converts a position in image coordinates into pixel coordinates.
	Eigen::Vector3d imageToPixel(const Eigen::Vector3d& image) const;
	/// The homogeneous matrices of the two conversions above.
	Eigen::Matrix4d pixelToImageMatrix() const;
	Eigen::Matrix4d imageToPixelMatrix() const;
	/// Texture coordinates (0 at the outer edge of the first pixel, 1 at the
	/// outer edge of the last, per axis) to image coordinates, and back. GPU
	/// programs that sample an image by its millimetres use them.
	Eigen::Matrix4d textureToImageMatrix() const;
	Eigen::Matrix4d imageToTextureMatrix() const;

	/// The value a stored value stands for: stored / scale - shift.
	double storageToOriginal(double stored) const { return stored / m_scale - m_shift; }
	/// The stored value of an original value: (original + shift) * scale.
	double originalToStorage(double original) const { return (original + m_shift) * m_scale; }
	double shift() const { return m_shift; }
	double scale() const { return m_scale; }
	/// Sets the value mapping; a scale of 0 is refused with std::invalid_argument.
	void setShiftScale(double shift, double scale);

	/// Whether the properties named by the flags agree; doubles (spacing,
	/// shift, scale) within a relative tolerance.
	bool isApprox(const ImageDescriptor& other, int flags = CompareAll, double tolerance = 1e-6) const;
	/// Same size, slices, channels and pixel type: the pixel buffers can be
	/// copied one onto the other.
	bool isPixelBufferCompatible(const ImageDescriptor& other) const;

	bool operator==(const ImageDescriptor& other) const;
	bool operator!=(const ImageDescriptor& other) const { return !(*this == other); }

	/// Writes the descriptor as parameters of a property tree.
	void configuration(Properties* p) const;
	/// Reads what `configuration` wrote; missing keys keep their values.
	/// A read that would give negative sizes or a zero scale is refused
	/// whole (false, nothing changed).
	bool configure(const Properties* p);

	/// "64x48x1 uint8 x1, spacing 0.5 0.5 1 mm", for messages.
	std::string toString() const;

private:
	int m_pixelType = PixelTypeUnknown;
	Eigen::Vector3i m_dimensions = Eigen::Vector3i::Zero();
	int m_channels = 1;
	Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
	bool m_isMetric = true;
	double m_shift = 0.0;
	double m_scale = 1.0;
};

}    // namespace Talvoren

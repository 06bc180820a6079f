#pragma once

#include "sdk/lib/Image.h"

#include <memory>

namespace Talvoren {

/// An image in CPU memory: one contiguous buffer of values, channels
/// interleaved, x fastest, then y, then slices.
///
/// The concrete class is `TypedImage<T>` for the value type; `create` picks it
/// from a descriptor's pixel type.
class MemImage : public Image
{
public:
	/// A new image of the descriptor, filled with zeros. Throws
	/// std::invalid_argument for an invalid descriptor or one too large to
	/// address.
	static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);
	/// A new image of the descriptor whose values are left unset, for a
	/// writer that fills every one of them before anything reads the image (a
	/// file reader, a download from the GPU): zero-filling a large image that
	/// is overwritten at once costs a pass over every page. Throws
	/// std::invalid_argument as `create` does.
	static std::unique_ptr<MemImage> createUnfilled(const ImageDescriptor& descriptor);

	/// A deep copy with the same descriptor and values.
	virtual std::unique_ptr<MemImage> clone() const = 0;

	virtual void* data() = 0;
	virtual const void* data() const = 0;
	uint64_t byteSize() const { return m_descriptor.byteSize(); }

	/// Whether the buffer belongs to the image (false for an image that
	/// wraps memory owned elsewhere).
	virtual bool ownsMemory() const = 0;

	/// Linear index of a value; no bounds check.
	uint64_t index(int x, int y, int z = 0, int channel = 0) const
	{
		return ((static_cast<uint64_t>(z) * static_cast<uint64_t>(height()) + static_cast<uint64_t>(y)) * static_cast<uint64_t>(width()) +
				static_cast<uint64_t>(x)) *
				   static_cast<uint64_t>(channels()) +
			   static_cast<uint64_t>(channel);
	}
	bool contains(int x, int y, int z = 0, int channel = 0) const
	{
		return x >= 0 && y >= 0 && z >= 0 && channel >= 0 && x < width() && y < height() && z < slices() && channel < channels();
	}

	/// A stored value as double; 0 outside the image.
	virtual double valueAsDouble(int x, int y, int z = 0, int channel = 0) const = 0;
	/// Stores a value converted to the pixel type (rounded and clamped for
	/// integer types); outside the image nothing happens.
	virtual void setValueFromDouble(double value, int x, int y, int z = 0, int channel = 0) = 0;

	/// The trilinear blend of the eight pixels around a continuous position in
	/// pixel coordinates (pixel centres at integers). Positions outside are
	/// clamped onto the outermost pixel centres; a neighbour of weight 0 is not
	/// read, so an exact hit gives the stored value.
	double interpolatedValue(const Eigen::Vector3d& position, int channel = 0) const;

	/// Copies the pixels of another image with a compatible buffer
	/// (`isPixelBufferCompatible`); returns false and changes nothing otherwise.
	bool copyPixelsFrom(const MemImage& other);

protected:
	explicit MemImage(const ImageDescriptor& descriptor) : Image(descriptor) {}
};

}    // namespace Talvoren

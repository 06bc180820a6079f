#pragma once

#include "sdk/lib/MemImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Talvoren {

/// A memory image with values of type T (int8_t, uint8_t, int16_t, uint16_t,
/// int32_t, uint32_t, float or double).
template <typename T>
class TypedImage : public MemImage
{
public:
	using value_type = T;

	/// A zero-filled image; the descriptor's pixel type is set to T's.
	explicit TypedImage(ImageDescriptor descriptor) : MemImage(withType(descriptor))
	{
		checkDescriptor(m_descriptor);
		m_storage.assign(static_cast<size_t>(m_descriptor.numberOfValues()), T{});
		m_data = m_storage.data();
	}

	/// An image over memory owned elsewhere, which must outlive it and hold
	/// at least `descriptor.numberOfValues()` values.
	TypedImage(ImageDescriptor descriptor, T* external) : MemImage(withType(descriptor)), m_data(external)
	{
		checkDescriptor(m_descriptor);
		if (!external)
			throw std::invalid_argument("TypedImage: wrapping memory needs a non-null pointer.");
	}

	/// A deep copy owns its values even when the original wraps memory.
	TypedImage(const TypedImage& other) : MemImage(other.m_descriptor)
	{
		m_storage.assign(other.m_data, other.m_data + static_cast<size_t>(other.m_descriptor.numberOfValues()));
		m_data = m_storage.data();
	}
	TypedImage& operator=(const TypedImage&) = delete;

	/// A new image of `dims` pixels and `channels` channels filled with
	/// zeros, or null when a size is not positive or the image is too large
	/// to hold.
	static std::unique_ptr<TypedImage> zeros(const Eigen::Vector3i& dims, int channels)
	{
		if ((dims.array() <= 0).any() || channels <= 0)
			return nullptr;
		try
		{
			return std::make_unique<TypedImage>(ImageDescriptor(Utils::pixelTypeId<T>(), dims, channels));
		}
		catch (const std::exception&)
		{
			return nullptr;
		}
	}
	/// A new image of `dims` pixels and `channels` channels whose values the
	/// caller fills; null as for `zeros`.
	static std::unique_ptr<TypedImage> create(const Eigen::Vector3i& dims, int channels) { return zeros(dims, channels); }

	std::unique_ptr<MemImage> clone() const override { return std::make_unique<TypedImage>(*this); }

	void* data() override { return m_data; }
	const void* data() const override { return m_data; }
	bool ownsMemory() const override { return !m_storage.empty() || m_descriptor.numberOfValues() == 0; }

	T* pointer() { return m_data; }
	const T* pointer() const { return m_data; }
	T* begin() { return m_data; }
	T* end() { return m_data + m_descriptor.numberOfValues(); }
	const T* begin() const { return m_data; }
	const T* end() const { return m_data + m_descriptor.numberOfValues(); }

	/// Reference to one value; no bounds check.
	T& at(int x, int y, int z = 0, int channel = 0) { return m_data[index(x, y, z, channel)]; }
	const T& at(int x, int y, int z = 0, int channel = 0) const { return m_data[index(x, y, z, channel)]; }

	/// One value; T{} outside the image.
	T value(int x, int y, int z = 0, int channel = 0) const { return contains(x, y, z, channel) ? at(x, y, z, channel) : T{}; }
	/// Stores one value; outside the image nothing happens.
	void setValue(T value, int x, int y, int z = 0, int channel = 0)
	{
		if (contains(x, y, z, channel))
			at(x, y, z, channel) = value;
	}

	void fill(T value) { std::fill(begin(), end(), value); }

	double valueAsDouble(int x, int y, int z = 0, int channel = 0) const override { return static_cast<double>(value(x, y, z, channel)); }
	void setValueFromDouble(double v, int x, int y, int z = 0, int channel = 0) override { setValue(convert(v), x, y, z, channel); }

	/// Converts a double to T: rounded and clamped for integer types, NaN to 0.
	static T convert(double v)
	{
		if constexpr (std::is_floating_point_v<T>)
			return static_cast<T>(v);
		else
		{
			if (std::isnan(v))
				return T{};
			const double r = std::round(v);
			if (r <= static_cast<double>(std::numeric_limits<T>::lowest()))
				return std::numeric_limits<T>::lowest();
			if (r >= static_cast<double>(std::numeric_limits<T>::max()))
				return std::numeric_limits<T>::max();
			return static_cast<T>(r);
		}
	}

private:
	static ImageDescriptor withType(ImageDescriptor d)
	{
		d.setPixelType(Utils::pixelTypeId<T>());
		return d;
	}

	static void checkDescriptor(const ImageDescriptor& d)
	{
		if ((d.dimensions().array() <= 0).any() || d.channels() <= 0)
			throw std::invalid_argument("TypedImage: an image needs positive sizes and channels, got " + d.toString() + ".");
		if (d.byteSize() > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 2)
			throw std::invalid_argument("TypedImage: the image " + d.toString() + " is too large to hold in memory.");
	}

	std::vector<T> m_storage;
	T* m_data = nullptr;
};

}    // namespace Talvoren

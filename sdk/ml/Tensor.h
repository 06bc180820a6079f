#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Talvoren::ML {

/// A dense array of 32-bit floats with a shape, stored row-major (the last
/// axis fastest): what goes into and comes out of an inference engine, and
/// the content of a tensor element of a data item.
///
/// Images become tensors of shape (1, channels, height, width), volumes
/// (1, channels, slices, height, width).
class Tensor
{
public:
	/// An empty tensor: one axis of length 0.
	Tensor() = default;
	/// A zero-filled tensor. Throws std::invalid_argument for a negative axis
	/// or more values than `maximumValues`.
	explicit Tensor(std::vector<int64_t> shape);
	/// A tensor over the given values, whose count must match the shape
	/// (std::invalid_argument otherwise).
	Tensor(std::vector<int64_t> shape, std::vector<float> values);

	/// No tensor holds more values than this (2^31), so that every count fits
	/// the engines' index types.
	static constexpr int64_t maximumValues = int64_t(1) << 31;

	const std::vector<int64_t>& shape() const { return m_shape; }
	int rank() const { return static_cast<int>(m_shape.size()); }
	/// The size along an axis; 0 past the last axis.
	int64_t size(int axis) const;
	bool empty() const { return m_values.empty(); }
	size_t numberOfValues() const { return m_values.size(); }

	float* data() { return m_values.data(); }
	const float* data() const { return m_values.data(); }
	const std::vector<float>& values() const { return m_values; }

	/// "(1, 3, 64, 48)", for messages.
	std::string shapeText() const;

	/// The number of values of a shape, or -1 when an axis is negative or the
	/// count exceeds `maximumValues`.
	static int64_t countValues(const std::vector<int64_t>& shape);

private:
	std::vector<int64_t> m_shape{0};
	std::vector<float> m_values;
};

}    // namespace Talvoren::ML

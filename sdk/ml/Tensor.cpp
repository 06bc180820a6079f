/*
 * Counts the values a shape holds and builds tensors whose values match their shape. Both
 * constructors put the shape through countValues and throw when it refuses or the count differs.
 */
#include "sdk/ml/Tensor.h"

#include <stdexcept>

namespace Talvoren::ML {

int64_t Tensor::countValues(const std::vector<int64_t>& shape)
{
	int64_t count = 1;
	for (int64_t axis : shape)
	{
		if (axis < 0)
			return -1;
		if (axis == 0)
			return 0;
		// Dividing first keeps the product from overflowing: for (65536, 65536) the second axis
		// allows 2^31 / 65536 = 32768, less than the count of 65536, so the answer is -1. The zero
		// axis had to leave earlier, as the divisor.
		if (count > maximumValues / axis)
			return -1;
		count *= axis;
	}
	return count;
}

Tensor::Tensor(std::vector<int64_t> shape)
	: m_shape(std::move(shape))
{
	const int64_t count = countValues(m_shape);
	if (count < 0)
		throw std::invalid_argument("Tensor: the shape " + shapeText() + " has a negative axis or too many values.");
	m_values.assign(static_cast<size_t>(count), 0.0f);
}

Tensor::Tensor(std::vector<int64_t> shape, std::vector<float> values)
	: m_shape(std::move(shape))
	, m_values(std::move(values))
{
	const int64_t count = countValues(m_shape);
	if (count < 0 || static_cast<uint64_t>(count) != m_values.size())
		throw std::invalid_argument("Tensor: " + std::to_string(m_values.size()) + " values do not fill the shape " + shapeText() + ".");
}

int64_t Tensor::size(int axis) const
{
	return axis >= 0 && axis < rank() ? m_shape[static_cast<size_t>(axis)] : 0;
}

std::string Tensor::shapeText() const
{
	std::string text = "(";
	for (size_t i = 0; i < m_shape.size(); ++i)
		text += (i ? ", " : "") + std::to_string(m_shape[i]);
	return text + ")";
}

}    // namespace Talvoren::ML

#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <limits>

namespace Talvoren::Geometry {

/// An axis-aligned box in `Dim` dimensions, given by its lower and upper corner.
///
/// A default-constructed box is empty: it contains nothing and its corners are
/// +inf and -inf, so that the first `addPoint` makes it that point. An empty
/// box reports a zero extent and a zero centre (never infinities or NaNs that
/// would spread through callers' arithmetic). A box holding one point is not
/// empty; its extent is zero.
template <int Dim>
class AlignedBoxOf
{
public:
	using Vector = Eigen::Matrix<double, Dim, 1>;

	AlignedBoxOf() { clear(); }
	/// The box spanned by two corners (in any order per axis).
	AlignedBoxOf(const Vector& a, const Vector& b)
		: m_lower(a.cwiseMin(b))
		, m_upper(a.cwiseMax(b))
	{
	}

	void clear()
	{
		m_lower.setConstant(std::numeric_limits<double>::infinity());
		m_upper.setConstant(-std::numeric_limits<double>::infinity());
	}

	bool isEmpty() const { return (m_lower.array() > m_upper.array()).any(); }

	/// Grows the box to hold the point; NaN coordinates are ignored.
	AlignedBoxOf& addPoint(const Vector& point)
	{
		if (point.hasNaN())
			return *this;
		m_lower = m_lower.cwiseMin(point);
		m_upper = m_upper.cwiseMax(point);
		return *this;
	}
	AlignedBoxOf& extend(const Vector& point) { return addPoint(point); }
	/// Grows the box to hold another box; an empty one changes nothing.
	AlignedBoxOf& extend(const AlignedBoxOf& other)
	{
		if (other.isEmpty())
			return *this;
		m_lower = m_lower.cwiseMin(other.m_lower);
		m_upper = m_upper.cwiseMax(other.m_upper);
		return *this;
	}

	/// True when the point lies inside or on the border.
	bool contains(const Vector& point) const
	{
		return !isEmpty() && (point.array() >= m_lower.array()).all() && (point.array() <= m_upper.array()).all();
	}
	bool contains(const AlignedBoxOf& other) const { return !other.isEmpty() && contains(other.m_lower) && contains(other.m_upper); }
	/// True when the boxes share at least a point (touching counts).
	bool intersects(const AlignedBoxOf& other) const
	{
		return !isEmpty() && !other.isEmpty() && (m_lower.array() <= other.m_upper.array()).all() &&
			   (other.m_lower.array() <= m_upper.array()).all();
	}
	/// The common part; empty when the boxes do not meet.
	AlignedBoxOf intersection(const AlignedBoxOf& other) const
	{
		if (!intersects(other))
			return {};
		AlignedBoxOf box;
		box.m_lower = m_lower.cwiseMax(other.m_lower);
		box.m_upper = m_upper.cwiseMin(other.m_upper);
		return box;
	}

	const Vector& lowerCorner() const { return m_lower; }
	const Vector& upperCorner() const { return m_upper; }
	/// Mid-point of the corners; zero for an empty box.
	Vector center() const { return isEmpty() ? Vector::Zero().eval() : ((m_lower + m_upper) * 0.5).eval(); }
	/// Upper minus lower corner; zero for an empty box.
	Vector extent() const { return isEmpty() ? Vector::Zero().eval() : (m_upper - m_lower).eval(); }
	Vector size() const { return extent(); }
	/// Product of the extents; zero for an empty box.
	double volume() const { return extent().prod(); }

	/// The 2^Dim corners, bit k of the index choosing the upper value on axis k.
	Vector corner(int index) const
	{
		Vector c;
		for (int k = 0; k < Dim; ++k)
			c[k] = (index >> k) & 1 ? m_upper[k] : m_lower[k];
		return c;
	}

	/// Grows every side by `margin` (shrinks for a negative margin; a box shrunk
	/// past itself becomes empty).
	AlignedBoxOf expanded(double margin) const
	{
		if (isEmpty())
			return *this;
		AlignedBoxOf box;
		box.m_lower = m_lower.array() - margin;
		box.m_upper = m_upper.array() + margin;
		if (box.isEmpty())
			box.clear();
		return box;
	}

	/// The box around this box's corners after a homogeneous transform
	/// ((Dim+1) x (Dim+1)); an empty box stays empty.
	AlignedBoxOf transformed(const Eigen::Matrix<double, Dim + 1, Dim + 1>& matrix) const
	{
		AlignedBoxOf box;
		if (isEmpty())
			return box;
		for (int i = 0; i < (1 << Dim); ++i)
			box.addPoint(matrix.template topLeftCorner<Dim, Dim>() * corner(i) + matrix.template topRightCorner<Dim, 1>());
		return box;
	}

	/// Equal when both are empty or both corners are equal.
	friend bool operator==(const AlignedBoxOf& a, const AlignedBoxOf& b)
	{
		if (a.isEmpty() || b.isEmpty())
			return a.isEmpty() == b.isEmpty();
		return a.m_lower == b.m_lower && a.m_upper == b.m_upper;
	}

private:
	Vector m_lower;
	Vector m_upper;
};

/// A 3D box (millimetres or pixels, as the caller's coordinates).
using AlignedBox = AlignedBoxOf<3>;
/// A 2D rectangle, e.g. a detection's box in pixels.
using AlignedRectangle2D = AlignedBoxOf<2>;

}    // namespace Talvoren::Geometry

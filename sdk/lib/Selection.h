#pragma once

#include <vector>

namespace Talvoren {

class Properties;

/// A set of selected element indices (frames of an image set) with a focus
/// element, the one shown and worked on when a single one is needed.
///
/// Indices are kept sorted and unique. The selection does not know how many
/// elements its owner has; the owner clamps the focus into range.
class Selection
{
public:
	/// What `isSelected` answers while nothing is selected.
	enum NonePolicy : int
	{
		EmptyIsNone = 0,     ///< no element counts as selected
		EmptyIsFocus = 1,    ///< only the focus element counts
		EmptyIsAll = 2       ///< every element counts
	};

	Selection() = default;
	explicit Selection(std::vector<int> indices, int focus = -1);

	/// Elements 0 ... count - 1.
	static Selection fromAll(int count);
	/// Elements first, first + skip + 1, ... up to last (inclusive).
	static Selection fromFirstLastSkip(int first, int last, int skip);

	void setAll(int count);
	void setSingle(int index);
	void setFirstLastSkip(int first, int last, int skip);
	void setSelected(int index, bool selected);
	void clear();

	bool isSelected(int index, NonePolicy policy = EmptyIsNone) const;
	bool isNone() const { return m_indices.empty(); }
	/// Number of selected elements.
	int size() const { return static_cast<int>(m_indices.size()); }
	/// The smallest selected index, or -1 when nothing is selected.
	int firstSelected() const { return m_indices.empty() ? -1 : m_indices.front(); }
	/// The largest selected index, or -1 when nothing is selected.
	int lastSelected() const { return m_indices.empty() ? -1 : m_indices.back(); }
	/// One past the largest selected index: 0 when nothing is selected.
	int range() const { return m_indices.empty() ? 0 : m_indices.back() + 1; }
	/// The step between selected indices minus one when they are evenly
	/// spaced (0 for one or no index and for uneven spacing).
	int skip() const;
	const std::vector<int>& selectedIndices() const { return m_indices; }

	/// The focus element: the one set, else the first selected, else 0.
	int focus() const;
	/// Whether a focus was set explicitly.
	bool hasFocus() const { return m_focus >= 0; }
	/// Sets the focus; a negative index returns to the default.
	void setFocus(int index) { m_focus = index < 0 ? -1 : index; }

	/// Removes an element: it leaves the selection and later indices (and
	/// the focus) move down by one.
	void removeElement(int index);
	/// Inserts an element before `index`: later indices move up by one.
	void insertElement(int index, bool selected);
	/// Drops indices at or beyond `count` and a focus beyond it.
	void restrictTo(int count);

	bool operator==(const Selection& other) const { return m_indices == other.m_indices && m_focus == other.m_focus; }
	bool operator!=(const Selection& other) const { return !(*this == other); }

	/// Writes "indices" (and "focus" when set).
	void configuration(Properties* p) const;
	/// Reads what `configuration` wrote; negative indices are dropped.
	void configure(const Properties* p);

private:
	std::vector<int> m_indices;
	int m_focus = -1;
};

}    // namespace Talvoren

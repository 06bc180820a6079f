/*
 * Keeps selected indices in a sorted list without duplicates, beside a separate focus that is -1
 * when unset. The binary searches and the first and last index queries depend on that order, so
 * every edit preserves it. When the owner adds or removes elements, insertElement and
 * removeElement renumber both indices and focus.
 */
#include "sdk/lib/Selection.h"

#include "sdk/core/Properties.h"

#include <algorithm>

namespace Talvoren {

Selection::Selection(std::vector<int> indices, int focus) : m_indices(std::move(indices)), m_focus(focus < 0 ? -1 : focus)
{
	std::erase_if(m_indices, [](int i) { return i < 0; });
	// Sorting comes first because unique drops only equal neighbours: {3, -1, 1, 3} becomes {1,
	// 3}.
	std::sort(m_indices.begin(), m_indices.end());
	m_indices.erase(std::unique(m_indices.begin(), m_indices.end()), m_indices.end());
}

Selection Selection::fromAll(int count)
{
	Selection s;
	s.setAll(count);
	return s;
}

Selection Selection::fromFirstLastSkip(int first, int last, int skip)
{
	Selection s;
	s.setFirstLastSkip(first, last, skip);
	return s;
}

void Selection::setAll(int count)
{
	m_indices.clear();
	for (int i = 0; i < count; ++i)
		m_indices.push_back(i);
}

void Selection::setSingle(int index)
{
	m_indices.clear();
	if (index >= 0)
		m_indices.push_back(index);
}

void Selection::setFirstLastSkip(int first, int last, int skip)
{
	m_indices.clear();
	first = std::max(first, 0);
	// First 2, last 9 and skip 2 give step 3 and select 2, 5, 8. A last below first selects
	// nothing.
	const long step = static_cast<long>(std::max(skip, 0)) + 1;
	for (long i = first; i <= last; i += step)
		m_indices.push_back(static_cast<int>(i));
}

void Selection::setSelected(int index, bool selected)
{
	if (index < 0)
		return;
	auto it = std::lower_bound(m_indices.begin(), m_indices.end(), index);
	const bool present = it != m_indices.end() && *it == index;
	if (selected && !present)
		m_indices.insert(it, index);
	else if (!selected && present)
		m_indices.erase(it);
}

void Selection::clear() { m_indices.clear(); }

bool Selection::isSelected(int index, NonePolicy policy) const
{
	if (index < 0)
		return false;
	// The policy matters only for an empty selection; without a set focus, EmptyIsFocus accepts
	// index 0.
	if (m_indices.empty())
	{
		switch (policy)
		{
			case EmptyIsAll: return true;
			case EmptyIsFocus: return index == focus();
			default: return false;
		}
	}
	return std::binary_search(m_indices.begin(), m_indices.end(), index);
}

int Selection::skip() const
{
	if (m_indices.size() < 2)
		return 0;
	// {0, 3, 6} gives 2, while {0, 3, 7} gives 0.
	const int step = m_indices[1] - m_indices[0];
	for (size_t i = 2; i < m_indices.size(); ++i)
		if (m_indices[i] - m_indices[i - 1] != step)
			return 0;
	return step - 1;
}

int Selection::focus() const
{
	if (m_focus >= 0)
		return m_focus;
	return m_indices.empty() ? 0 : m_indices.front();
}

void Selection::removeElement(int index)
{
	if (index < 0)
		return;
	// Removing 4 from {1, 4, 6} with focus 4 leaves {1, 5} and no set focus, so focus() answers 1.
	std::erase(m_indices, index);
	for (int& i : m_indices)
		if (i > index)
			--i;
	if (m_focus > index)
		--m_focus;
	else if (m_focus == index)
		m_focus = -1;
}

void Selection::insertElement(int index, bool selected)
{
	if (index < 0)
		return;
	for (int& i : m_indices)
		if (i >= index)
			++i;
	if (m_focus >= index)
		++m_focus;
	// Selecting comes after the shift, or the new index would be moved up too: inserting 4 into
	// {1, 4} gives {1, 4, 5}.
	if (selected)
		setSelected(index, true);
}

void Selection::restrictTo(int count)
{
	std::erase_if(m_indices, [count](int i) { return i >= count; });
	if (m_focus >= count)
		m_focus = -1;
}

void Selection::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("indices", m_indices);
	if (m_focus >= 0)
		p->setParam("focus", m_focus);
}

void Selection::configure(const Properties* p)
{
	if (!p)
		return;
	std::vector<int> indices;
	// The constructor restores order and uniqueness of what was read; a missing entry keeps the
	// present value.
	if (p->param("indices", indices))
		*this = Selection(std::move(indices), m_focus);
	int focus = -1;
	if (p->param("focus", focus))
		setFocus(focus);
}

}    // namespace Talvoren

/*
 * Arranges label-field pairs in one or two columns and answers Qt's size questions from the same
 * code that places the items. `arrange` does both jobs: `heightForWidth` runs it to measure and
 * `setGeometry` runs it to place, so both come to the same height for the same width. Both work on
 * what `shown` returns and on column widths computed afresh on each call. Changes to the pair list
 * end in `invalidate`, so that Qt asks again for sizes it has cached.
 */
#include "sdk/gui/FieldPairsLayout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace Talvoren {

namespace {

// A non-negative spacing on the layout wins for both directions. Otherwise the parent's style
// decides, and 6 pixels stand in when there is no parent or the style answers with a negative
// value.
int styleSpacing(const QLayout& layout, QStyle::PixelMetric metric)
{
	if (layout.spacing() >= 0)
		return layout.spacing();
	const QWidget* parent = layout.parentWidget();
	const int spacing = parent ? parent->style()->pixelMetric(metric, nullptr, parent) : -1;
	return spacing >= 0 ? spacing : 6;
}

/// The item's height in a row of that height: no more than it takes.
int heightIn(const QLayoutItem& item, int row)
{
	// The minimum counts in case an item's maximum lies below it. In a row of 30 an item with a
	// maximum of 24 gets 24, and `arrange` centres it 3 pixels down.
	return std::min(row, std::max(item.maximumSize().height(), item.minimumSize().height()));
}

}    // namespace

FieldPairsLayout::FieldPairsLayout(QWidget* parent)
	: QLayout(parent)
{
}

FieldPairsLayout::~FieldPairsLayout()
{
	// The layout owns its items, so they are deleted here; deleting a QWidgetItem leaves its
	// widget alive. The loop ends because `takeAt(0)` removes what it returns.
	while (QLayoutItem* item = takeAt(0))
		delete item;
}

void FieldPairsLayout::addPair(QWidget* label, QWidget* field)
{
	Pair pair;
	if (label)
	{
		addChildWidget(label);
		pair.label = new QWidgetItem(label);
	}
	addChildWidget(field);
	pair.field = new QWidgetItem(field);
	m_pairs.push_back(pair);
	invalidate();
}

void FieldPairsLayout::addPair(QWidget* label, QLayout* field)
{
	Pair pair;
	if (label)
	{
		addChildWidget(label);
		pair.label = new QWidgetItem(label);
	}
	// A nested layout is itself a layout item, so no QWidgetItem wraps it.
	addChildLayout(field);
	pair.field = field;
	m_pairs.push_back(pair);
	invalidate();
}

void FieldPairsLayout::addItem(QLayoutItem* item)
{
	// Added as a plain layout item: a field without a label.
	m_pairs.push_back(Pair{nullptr, item});
	invalidate();
}

int FieldPairsLayout::count() const
{
	int n = 0;
	for (const Pair& pair : m_pairs)
		n += (pair.label ? 1 : 0) + (pair.field ? 1 : 0);
	return n;
}

QLayoutItem* FieldPairsLayout::itemAt(int index) const
{
	// Walks label, then field, pair by pair, and skips null slots, so the indexes agree with
	// `count` and `takeAt`. Hidden items count too. If the first pair has no label, index 1 is the
	// second pair's label.
	for (const Pair& pair : m_pairs)
		for (QLayoutItem* item : {pair.label, pair.field})
			if (item && index-- == 0)
				return item;
	return nullptr;
}

QLayoutItem* FieldPairsLayout::takeAt(int index)
{
	for (auto it = m_pairs.begin(); it != m_pairs.end(); ++it)
		for (QLayoutItem** item : {&it->label, &it->field})
			if (*item && index-- == 0)
			{
				QLayoutItem* taken = *item;
				*item = nullptr;
				// A pair goes once both slots are empty; one left with just a label stays, and
				// `shown` passes over it. Erasing invalidates the iterator, so the function must
				// return without another step of the loop.
				if (!it->label && !it->field)
					m_pairs.erase(it);
				invalidate();
				return taken;
			}
	return nullptr;
}

std::vector<const FieldPairsLayout::Pair*> FieldPairsLayout::shown() const
{
	// The pointers lead into `m_pairs` and hold until that vector changes, so the list is for
	// immediate use.
	std::vector<const Pair*> pairs;
	for (const Pair& pair : m_pairs)
		if (pair.field && !pair.field->isEmpty())
			pairs.push_back(&pair);
	return pairs;
}

int FieldPairsLayout::labelWidth() const
{
	int width = 0;
	for (const Pair* pair : shown())
		if (pair->label && !pair->label->isEmpty())
			width = std::max(width, pair->label->sizeHint().width());
	return width;
}

int FieldPairsLayout::fieldWidth(bool minimum) const
{
	int width = 0;
	for (const Pair* pair : shown())
		width = std::max(width, minimum ? pair->field->minimumSize().width() : pair->field->sizeHint().width());
	return width;
}

int FieldPairsLayout::columnGap() const
{
	return 2 * styleSpacing(*this, QStyle::PM_LayoutHorizontalSpacing);
}

int FieldPairsLayout::twoToARowWidth() const
{
	const int label = labelWidth();
	// Field minimums count here, not hints. With labels of 80, a spacing of 6 and a field minimum
	// of 100 a pair takes 186; two pairs and a gap of 12 make 384, plus the margins.
	const int pair = label + (label > 0 ? styleSpacing(*this, QStyle::PM_LayoutHorizontalSpacing) : 0) + fieldWidth(true);
	const QMargins margins = contentsMargins();
	return 2 * pair + columnGap() + margins.left() + margins.right();
}

QSize FieldPairsLayout::sizeHint() const
{
	const int label = labelWidth();
	const int pair = label + (label > 0 ? styleSpacing(*this, QStyle::PM_LayoutHorizontalSpacing) : 0) + fieldWidth(false);
	const QMargins margins = contentsMargins();
	const int width = (shown().size() > 1 ? 2 * pair + columnGap() : pair) + margins.left() + margins.right();
	// Field hints may be narrower than field minimums, so the height is measured at a width that
	// surely holds two pairs to a row.
	return {width, heightForWidth(std::max(width, twoToARowWidth()))};
}

QSize FieldPairsLayout::minimumSize() const
{
	const int label = labelWidth();
	const QMargins margins = contentsMargins();
	const int width = label + (label > 0 ? styleSpacing(*this, QStyle::PM_LayoutHorizontalSpacing) : 0) + fieldWidth(true) + margins.left() +
	                  margins.right();
	// The height at the widest: a narrower width asks more through heightForWidth.
	return {width, heightForWidth(std::max(width, twoToARowWidth()))};
}

int FieldPairsLayout::heightForWidth(int width) const
{
	return arrange(QRect(0, 0, width, 0), false);
}

void FieldPairsLayout::setGeometry(const QRect& rect)
{
	QLayout::setGeometry(rect);
	arrange(rect, true);
}

int FieldPairsLayout::arrange(const QRect& rect, bool apply) const
{
	const QRect area = rect.marginsRemoved(contentsMargins());
	const std::vector<const Pair*> pairs = shown();
	const int horizontal = styleSpacing(*this, QStyle::PM_LayoutHorizontalSpacing);
	const int vertical = styleSpacing(*this, QStyle::PM_LayoutVerticalSpacing);
	const int label = labelWidth();
	const int beside = label > 0 ? label + horizontal : 0;
	const int gap = columnGap();
	// Compared with the full rectangle, since `twoToARowWidth` includes the margins.
	const bool two = pairs.size() > 1 && rect.width() >= twoToARowWidth();
	const int perRow = two ? 2 : 1;
	// At 384 without margins, (384 - 12) / 2 gives 186, just what the pair above needs. An odd
	// pixel stays free at the right.
	const int pairWidth = two ? (area.width() - gap) / 2 : area.width();
	// Measuring a width that Qt is merely considering must not change what `twoToARow` reports.
	if (apply)
		m_twoToARow = two;

	int y = area.top();
	for (size_t first = 0; first < pairs.size(); first += size_t(perRow))
	{
		const size_t end = std::min(pairs.size(), first + size_t(perRow));
		int row = 0;
		for (size_t i = first; i < end; ++i)
		{
			row = std::max(row, pairs[i]->field->sizeHint().height());
			if (pairs[i]->label && !pairs[i]->label->isEmpty())
				row = std::max(row, pairs[i]->label->sizeHint().height());
		}
		if (first > 0)
			y += vertical;
		if (apply)
			for (size_t i = first; i < end; ++i)
			{
				const int x = area.left() + int(i - first) * (pairWidth + gap);
				if (QLayoutItem* name = pairs[i]->label)
				{
					const int h = heightIn(*name, row);
					name->setGeometry(QRect(x, y + (row - h) / 2, label, h));
				}
				QLayoutItem* field = pairs[i]->field;
				const int h = heightIn(*field, row);
				// The field starts after the common label column even without a label of its own,
				// which keeps the fields aligned. Its width stops at 0 when the label column takes
				// all the room.
				field->setGeometry(QRect(x + beside, y + (row - h) / 2, std::max(pairWidth - beside, 0), h));
			}
		y += row;
	}
	return y - area.top() + contentsMargins().top() + contentsMargins().bottom();
}

}    // namespace Talvoren

/*
 * Places items from left to right at their size hints and starts a new row when the next one does
 * not fit. `arrange` holds the wrapping rule for both measuring (`heightForWidth`) and placing
 * (`setGeometry`), so the two agree for a given width. Hidden items stay in the list and keep
 * their index, but take neither room nor a gap.
 */
#include "sdk/gui/FlowLayout.h"

#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace Talvoren {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
	: QLayout(parent), m_horizontalSpacing(horizontalSpacing), m_verticalSpacing(verticalSpacing)
{
}

FlowLayout::~FlowLayout()
{
	while (QLayoutItem* item = takeAt(0))
		delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
	m_items.push_back(item);
	invalidate();
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
	return index >= 0 && index < count() ? m_items[size_t(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index)
{
	if (index < 0 || index >= count())
		return nullptr;
	QLayoutItem* item = m_items[size_t(index)];
	m_items.erase(m_items.begin() + index);
	invalidate();
	return item;
}

// A negative constructor value means that the parent's style decides, with 6 pixels as the last
// resort.
int FlowLayout::horizontalGap() const
{
	if (m_horizontalSpacing >= 0)
		return m_horizontalSpacing;
	const QWidget* parent = parentWidget();
	const int gap = parent ? parent->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, parent) : -1;
	return gap >= 0 ? gap : 6;
}

int FlowLayout::verticalGap() const
{
	if (m_verticalSpacing >= 0)
		return m_verticalSpacing;
	const QWidget* parent = parentWidget();
	const int gap = parent ? parent->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, parent) : -1;
	return gap >= 0 ? gap : 6;
}

QSize FlowLayout::sizeHint() const
{
	int width = 0;
	int height = 0;
	int shown = 0;
	for (const QLayoutItem* item : m_items)
		if (!item->isEmpty())
		{
			// The gap goes before an item that has a shown one ahead of it, so n items get n - 1
			// gaps: widths 40, 40 and 20 with a gap of 6 make 112.
			width += item->sizeHint().width() + (shown++ > 0 ? horizontalGap() : 0);
			height = std::max(height, item->sizeHint().height());
		}
	const QMargins margins = contentsMargins();
	return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

QSize FlowLayout::minimumSize() const
{
	int width = 0;
	// Size hints count here, not minimum sizes, because `arrange` never shrinks an item below its
	// hint.
	for (const QLayoutItem* item : m_items)
		if (!item->isEmpty())
			width = std::max(width, item->sizeHint().width());
	const QMargins margins = contentsMargins();
	// The height of one row: a narrower width asks more through heightForWidth.
	return {width + margins.left() + margins.right(), sizeHint().height()};
}

int FlowLayout::heightForWidth(int width) const
{
	return arrange(QRect(0, 0, width, 0), false);
}

void FlowLayout::setGeometry(const QRect& rect)
{
	QLayout::setGeometry(rect);
	arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const
{
	const QRect area = rect.marginsRemoved(contentsMargins());
	int x = area.left();
	int y = area.top();
	int row = 0;
	int rows = 0;
	for (QLayoutItem* item : m_items)
	{
		if (item->isEmpty())
			continue;
		// `QRect::right()` is left + width - 1, hence the + 1 in the test below. At a width of 100
		// with a gap of 6, items of 40, 40 and 20 start at 0, 46 and 92; the third would end at
		// 112, so it wraps. An item wider than the area stays at the start of its row and reaches
		// past the edge.
		const QSize size = item->sizeHint();
		// A new row when the item would reach past the right edge, unless it starts the row.
		if (x > area.left() && x + size.width() > area.right() + 1)
		{
			x = area.left();
			y += row + verticalGap();
			row = 0;
		}
		if (x == area.left())
			++rows;
		if (apply)
			item->setGeometry(QRect(QPoint(x, y), size));
		x += size.width() + horizontalGap();
		row = std::max(row, size.height());
	}
	// `rows` describes the placed layout, so a mere measurement leaves it alone.
	if (apply)
		m_rows = rows;
	const QMargins margins = contentsMargins();
	return y + row - area.top() + margins.top() + margins.bottom();
}

}    // namespace Talvoren

/*
 * Measures and paints the text around the box that the style draws. heightForWidth and paintEvent
 * share textRect and kFlags, so lines break alike when measured and when drawn.
 */
#include "sdk/gui/WrappingCheckBox.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace Talvoren {

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
	: QCheckBox(text, parent)
{
	// A button's policy keeps it at its size hint: this one may shrink to
	// its minimum and take more lines, and so more height.
	QSizePolicy policy = sizePolicy();
	policy.setHorizontalPolicy(QSizePolicy::Preferred);
	policy.setVerticalPolicy(QSizePolicy::Preferred);
	policy.setHeightForWidth(true);
	setSizePolicy(policy);
}

QRect WrappingCheckBox::textRect(const QRect& box) const
{
	QStyleOptionButton option;
	initStyleOption(&option);
	option.rect = box;
	return style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
}

QSize WrappingCheckBox::minimumSizeHint() const
{
	const QSize line = QCheckBox::sizeHint();
	// Beside the box, room for the longest word.
	int word = 0;
	for (const QString& part : text().split(' ', Qt::SkipEmptyParts))
		word = std::max(word, fontMetrics().horizontalAdvance(part));
	const QRect text = textRect(QRect(QPoint(0, 0), line));
	return {std::min(line.width(), text.left() + word + (line.width() - text.right() - 1)), line.height()};
}

int WrappingCheckBox::heightForWidth(int width) const
{
	const QSize line = QCheckBox::sizeHint();
	const QRect room = textRect(QRect(0, 0, width, line.height()));
	// The huge height leaves only the width to limit the text. Below, one line's height in the
	// hint gives way to that of all lines: 24 - 16 + 48 = 56.
	const int lines = fontMetrics().boundingRect(QRect(0, 0, std::max(room.width(), 1), 1 << 20), kFlags, text()).height();
	return std::max(line.height(), line.height() - fontMetrics().height() + lines);
}

void WrappingCheckBox::paintEvent(QPaintEvent*)
{
	QStylePainter painter(this);
	QStyleOptionButton option;
	initStyleOption(&option);
	const QString label = option.text;
	// The style would draw the text without wrapping, so it gets none.
	option.text.clear();
	painter.drawControl(QStyle::CE_CheckBox, option);
	option.text = label;
	style()->drawItemText(&painter, textRect(rect()), Qt::AlignLeft | Qt::AlignVCenter | kFlags, palette(), isEnabled(), label,
		QPalette::WindowText);
}

}    // namespace Talvoren

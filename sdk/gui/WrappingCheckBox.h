#pragma once

#include <QCheckBox>

namespace Talvoren {

/// A check box whose text wraps at word breaks when its column is narrower
/// than the text is long: a long text then asks for no wider a column than
/// its longest word. Its size hint is the text on one line; the height
/// follows the width (`heightForWidth`). Clicking the text toggles it, as
/// a plain check box's text does.
class WrappingCheckBox : public QCheckBox
{
	Q_OBJECT

public:
	explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

	QSize minimumSizeHint() const override;
	bool hasHeightForWidth() const override { return true; }
	int heightForWidth(int width) const override;

protected:
	void paintEvent(QPaintEvent* event) override;
	bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
	/// Where the text goes in a box of that size.
	QRect textRect(const QRect& box) const;
	static constexpr int kFlags = Qt::TextWordWrap | Qt::TextShowMnemonic;
};

}    // namespace Talvoren

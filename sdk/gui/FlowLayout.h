#pragma once

#include <QLayout>

#include <vector>

namespace Talvoren {

/// Items side by side in rows, as many to a row as the width takes, each
/// at its size hint: a row of buttons that wraps in a narrow column rather
/// than widen it. Its size hint is every item in one row, its minimum the
/// widest item; the height follows the width (`heightForWidth`).
class FlowLayout : public QLayout
{
	Q_OBJECT

public:
	explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = -1, int verticalSpacing = -1);
	~FlowLayout() override;

	/// The number of rows the last geometry set needed.
	int rows() const { return m_rows; }

	void addItem(QLayoutItem* item) override;
	QLayoutItem* itemAt(int index) const override;
	QLayoutItem* takeAt(int index) override;
	int count() const override { return int(m_items.size()); }
	QSize sizeHint() const override;
	QSize minimumSize() const override;
	Qt::Orientations expandingDirections() const override { return {}; }
	bool hasHeightForWidth() const override { return true; }
	int heightForWidth(int width) const override;
	void setGeometry(const QRect& rect) override;

private:
	int horizontalGap() const;
	int verticalGap() const;
	/// Lays the items out in the rectangle (or only measures); the height used.
	int arrange(const QRect& rect, bool apply) const;

	std::vector<QLayoutItem*> m_items;
	int m_horizontalSpacing;
	int m_verticalSpacing;
	mutable int m_rows = 0;
};

}    // namespace Talvoren

#pragma once

#include <QLayout>

#include <vector>

namespace Talvoren {

/// Label-field pairs, two to a row while the width gives each field at
/// least its minimum beside its label, one to a row below that: a panel
/// that lays its fields out with it fits a narrow column without cutting a
/// field and uses a wide one without growing tall. Its size hint is the
/// width of two to a row, its minimum that of one to a row; the height
/// follows the width (`heightForWidth`), as a scroll area asks. Labels
/// take one column width, the widest label's; a pair whose field is hidden
/// takes no place.
class FieldPairsLayout : public QLayout
{
	Q_OBJECT

public:
	explicit FieldPairsLayout(QWidget* parent = nullptr);
	~FieldPairsLayout() override;

	/// Appends a pair; the label may be null (the field then starts at the
	/// fields' column). The layout takes the widgets into its parent.
	void addPair(QWidget* label, QWidget* field);
	/// Appends a pair whose field is a layout (a combo box with a spin box beside it).
	void addPair(QWidget* label, QLayout* field);

	/// Whether the last geometry set put two pairs to a row.
	bool twoToARow() const { return m_twoToARow; }
	/// The narrowest width that still puts two pairs to a row.
	int twoToARowWidth() const;

	void addItem(QLayoutItem* item) override;
	QLayoutItem* itemAt(int index) const override;
	QLayoutItem* takeAt(int index) override;
	int count() const override;
	QSize sizeHint() const override;
	QSize minimumSize() const override;
	Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
	bool hasHeightForWidth() const override { return true; }
	int heightForWidth(int width) const override;
	void setGeometry(const QRect& rect) override;

private:
	struct Pair
	{
		QLayoutItem* label = nullptr;
		QLayoutItem* field = nullptr;
	};
	/// The shown pairs.
	std::vector<const Pair*> shown() const;
	int labelWidth() const;
	int fieldWidth(bool minimum) const;
	int columnGap() const;
	/// Lays the pairs out in the rectangle (or only measures); the height used.
	int arrange(const QRect& rect, bool apply) const;

	std::vector<Pair> m_pairs;
	mutable bool m_twoToARow = false;
};

}    // namespace Talvoren

// The layouts that let a panel fit a narrow column: label-field pairs that
// stack, a row of buttons that wraps, a check box whose text wraps.
#include "sdk/gui/FieldPairsLayout.h"
#include "sdk/gui/FlowLayout.h"
#include "sdk/gui/WrappingCheckBox.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace Talvoren {
namespace {

/// Lays the widget out at the width (its height as it asks for that width).
void layOut(QWidget& widget, int width)
{
	// A layout whose height depends on its width is asked for the height at exactly this width;
	// the size hint would give the height for another width and hide the effect of stacking or
	// wrapping.
	widget.resize(width, widget.layout()->hasHeightForWidth() ? widget.layout()->totalHeightForWidth(width) : widget.sizeHint().height());
	// Applies the layout at once instead of waiting for a posted request, so that geometry can be
	// read directly after this function.
	widget.layout()->activate();
	QApplication::processEvents();
}

/// No two of the widgets overlap, and each lies inside the parent.
void expectApartAndInside(const std::vector<QWidget*>& widgets, const QWidget& parent)
{
	// Geometry is relative to a widget's parent, so the widgets must be direct children of the one
	// passed in. Starting the inner loop at i + 1 compares each pair once.
	for (size_t i = 0; i < widgets.size(); ++i)
	{
		// A hidden widget takes no part in the layout and may keep an old geometry, so it must not
		// count as leaving or overlapping.
		if (widgets[i]->isHidden())
			continue;
		EXPECT_TRUE(parent.rect().contains(widgets[i]->geometry())) << widgets[i]->objectName().toStdString() << " leaves its parent";
		for (size_t j = i + 1; j < widgets.size(); ++j)
			if (!widgets[j]->isHidden())
				EXPECT_FALSE(widgets[i]->geometry().intersects(widgets[j]->geometry()))
				    << widgets[i]->objectName().toStdString() << " overlaps " << widgets[j]->objectName().toStdString();
	}
}

TEST(NarrowColumnLayout, FieldPairsGoTwoToARowWhereTheyFitAndOneToARowBelow)
{
	Talvoren::Test::guiApplication();
	QWidget panel;
	auto* outer = new QVBoxLayout(&panel);
	auto* pairs = new FieldPairsLayout;
	outer->addLayout(pairs);
	std::vector<QWidget*> widgets;
	for (const char* name : {"similarity:", "frames:", "use sweeps:", "min. overlap:", "multi-mode:"})
	{
		auto* label = new QLabel(name, &panel);
		label->setObjectName(QString(name) + " label");
		auto* field = new QComboBox(&panel);
		field->setObjectName(name);
		field->addItem("Successive Pairs");
		pairs->addPair(label, field);
		// Labels get the even places and fields the odd ones: pair k is at 2k and 2k + 1, so "use
		// sweeps:", pair 2, has its label at 4 and its field at 5. The indices below rely on this.
		widgets.push_back(label);
		widgets.push_back(field);
	}
	// A hidden field takes no place, nor does its label.
	widgets[9]->hide();
	widgets[8]->hide();
	panel.show();

	// The width at which the layout changes over must lie above its minimum and no higher than its
	// preferred width. The panel itself must be able to shrink below it, or the stacked form would
	// never be reached.
	const int twoToARow = pairs->twoToARowWidth();
	EXPECT_GT(twoToARow, pairs->minimumSize().width());
	EXPECT_GE(pairs->sizeHint().width(), twoToARow);
	EXPECT_GE(panel.minimumSizeHint().width(), pairs->minimumSize().width());
	EXPECT_LT(panel.minimumSizeHint().width(), twoToARow) << "the panel cannot get narrower than two to a row";

	// The extra 40 pixels leave room for the margins of the outer layout, so that the pairs still
	// get the width they need for two to a row.
	layOut(panel, twoToARow + 40);
	ASSERT_TRUE(pairs->twoToARow());
	expectApartAndInside(widgets, panel);
	// "frames:" beside "similarity:", "min. overlap:" beside "use sweeps:".
	EXPECT_EQ(widgets[1]->geometry().center().y(), widgets[3]->geometry().center().y());
	// QRect's right() is the last column inside the rectangle, so a greater x means that the next
	// field starts beyond it.
	EXPECT_GT(widgets[3]->x(), widgets[1]->geometry().right());
	EXPECT_GT(widgets[5]->y(), widgets[1]->geometry().bottom());
	const int wideHeight = panel.height();

	layOut(panel, panel.minimumSizeHint().width());
	ASSERT_FALSE(pairs->twoToARow());
	expectApartAndInside(widgets, panel);
	// Visits the fields at 3, 5 and 7 and compares each with the field of the pair above, two
	// places back. The hidden pair at 8 and 9 is left out.
	for (size_t i = 3; i < 8; i += 2)
	{
		EXPECT_GT(widgets[i]->y(), widgets[i - 2]->geometry().bottom()) << "the fields do not stack";
		EXPECT_EQ(widgets[i]->x(), widgets[1]->x()) << "the fields do not start in one column";
		EXPECT_GE(widgets[i]->width(), widgets[i]->minimumSizeHint().width()) << "a field is cut";
	}
	EXPECT_GT(panel.height(), wideHeight) << "stacked pairs need more height, which the panel asks for";
}

TEST(NarrowColumnLayout, ButtonsWrapAndACheckBoxWrapsItsTextInANarrowColumn)
{
	Talvoren::Test::guiApplication();
	QWidget panel;
	auto* outer = new QVBoxLayout(&panel);
	auto* flow = new FlowLayout(nullptr, 10);
	outer->addLayout(flow);
	std::vector<QWidget*> widgets;
	for (const char* name : {"Show", "Ruler", "Link MPRs", "Center", "Probe"})
	{
		auto* button = new QToolButton(&panel);
		button->setText(name);
		button->setObjectName(name);
		flow->addWidget(button);
		widgets.push_back(button);
	}
	auto* box = new WrappingCheckBox("Show internal calibration to image center", &panel);
	box->setObjectName("box");
	outer->addWidget(box);
	// The check box joins the list, so the checks on overlap and cut widgets cover it along with
	// the buttons.
	widgets.push_back(box);
	panel.show();

	layOut(panel, panel.sizeHint().width());
	EXPECT_EQ(flow->rows(), 1);
	expectApartAndInside(widgets, panel);
	// Measured while the panel has its preferred width, as the height to compare with after the
	// text has wrapped.
	const int oneLine = box->height();

	const int narrow = panel.minimumSizeHint().width();
	// An ordinary check box with the same text gives the width of a single line. The panel's
	// minimum must be below it, or the narrow layout would not make the text wrap.
	EXPECT_LT(narrow, QCheckBox("Show internal calibration to image center").sizeHint().width()) << "the check box keeps its one-line width";
	layOut(panel, narrow);
	// Five buttons on at least three rows, so the row breaks more than once.
	EXPECT_GE(flow->rows(), 3);
	expectApartAndInside(widgets, panel);
	for (QWidget* button : widgets)
		EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->objectName().toStdString() << " is cut";
	EXPECT_GT(box->height(), oneLine) << "the text did not take more lines";
	// Wrapping affects only the display; no line breaks find their way into the text.
	EXPECT_EQ(box->text(), "Show internal calibration to image center");

	// Its text toggles it, on whichever line it is clicked.
	EXPECT_FALSE(box->isChecked());
	box->click();
	EXPECT_TRUE(box->isChecked());
}

}    // namespace
}    // namespace Talvoren

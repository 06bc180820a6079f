/*
 * Lays out a display beside a scrolling column of panels and tears both down while the data model
 * still exists.
 */
#include "sdk/gui/PlainMainWindow.h"

#include "sdk/gui/DisplayWidgetMulti.h"

#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

namespace Talvoren {

PlainMainWindow::PlainMainWindow(QWidget* parent)
    : MainWindowBase(parent)
{
	auto* splitter = new QSplitter(this);
	m_display = new GUI::DisplayWidgetMulti(splitter);
	splitter->addWidget(m_display);
	auto* scroll = new QScrollArea(splitter);
	scroll->setWidgetResizable(true);
	auto* column = new QWidget(scroll);
	m_panels = new QVBoxLayout(column);
	m_panels->addStretch(1);
	scroll->setWidget(column);
	splitter->addWidget(scroll);
	splitter->setStretchFactor(0, 3);
	splitter->setStretchFactor(1, 1);
	setCentralWidget(splitter);
	connectDataModel();
}

PlainMainWindow::~PlainMainWindow()
{
	// Panels refer to views and data, views to data: they go in that order.
	closeAll();
	// Deleted by hand, because the base class would delete its child widgets only after the member
	// m_model is gone.
	delete takeCentralWidget();
	m_model.clear();
}

// The column ends in a stretch, so inserting at count − 1 keeps panels above it in call order: the
// first goes to 0, the second to 1.
void PlainMainWindow::placeController(QWidget* panel) { m_panels->insertWidget(m_panels->count() - 1, panel); }

}    // namespace Talvoren

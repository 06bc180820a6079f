#pragma once

#include "sdk/gui/DataModel.h"
#include "sdk/gui/MainWindowBase.h"

class QVBoxLayout;

namespace Talvoren {

/// The main window without menus: a display widget with its default view
/// group beside a column of panels, over its own data model. What panel
/// tests run in, and the core of the desktop application.
class PlainMainWindow : public MainWindowBase
{
	Q_OBJECT

public:
	explicit PlainMainWindow(QWidget* parent = nullptr);
	~PlainMainWindow() override;

	DataModel& dataModel() override { return m_model; }
	GUI::DisplayWidgetMulti& display() override { return *m_display; }

protected:
	void placeController(QWidget* panel) override;

private:
	DataModel m_model;
	GUI::DisplayWidgetMulti* m_display;
	QVBoxLayout* m_panels;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/Signal.h"

#include <QWidget>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;

namespace Talvoren {

class DisplayOptions3d;

namespace GUI {
class DisplayBase;
}

/// The editor of a data object's 3D display options: the window as window
/// and level, or as its lowest and highest value (`setShowMinMax`), the
/// inversion and the opacity. Edits go straight into the options; the
/// display, when given, is refreshed. The options must outlive the widget
/// or be replaced (setDataOptions) before they go.
class DisplayOptions3dWidget : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	explicit DisplayOptions3dWidget(GUI::DisplayBase* display = nullptr, QWidget* parent = nullptr);
	~DisplayOptions3dWidget() override;

	DisplayOptions3d* dataOptions() const { return m_options; }
	/// Null leaves the form disabled.
	void setDataOptions(DisplayOptions3d* options);

	bool showMinMax() const { return m_showMinMax; }
	/// Shows the window's lowest and highest value instead of window and level.
	void setShowMinMax(bool show);

	/// Window and level, or minimum and maximum.
	QDoubleSpinBox* firstBox() const { return m_first; }
	QDoubleSpinBox* secondBox() const { return m_second; }
	QCheckBox* invertBox() const { return m_invert; }
	QDoubleSpinBox* alphaBox() const { return m_alpha; }

public slots:
	void updateGUI();

private:
	void apply();

	DisplayOptions3d* m_options = nullptr;
	GUI::DisplayBase* m_display;
	std::shared_ptr<SignalConnection> m_connection;
	bool m_showMinMax = false;
	QLabel* m_firstLabel;
	QLabel* m_secondLabel;
	QDoubleSpinBox* m_first;
	QDoubleSpinBox* m_second;
	QCheckBox* m_invert;
	QDoubleSpinBox* m_alpha;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/Signal.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;

namespace Talvoren {

class DisplayOptions2d;

namespace GUI {
class DisplayBase;
}

/// The editor of a data object's 2D display options (window, level,
/// inversion, gamma, opacity, interpolation, lookup). Edits go straight into
/// the options, whose change signal makes the views draw again; the display,
/// when given, is refreshed too. Changes made elsewhere show up in the form
/// without being written back. The options must outlive the widget or be
/// replaced (setOptions) before they go.
class DisplayOptions2dWidget : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	explicit DisplayOptions2dWidget(DisplayOptions2d* options = nullptr, GUI::DisplayBase* display = nullptr, QWidget* parent = nullptr);
	~DisplayOptions2dWidget() override;

	DisplayOptions2d* options() const { return m_options; }
	void setOptions(DisplayOptions2d* options);

	QDoubleSpinBox* windowBox() const { return m_window; }
	QDoubleSpinBox* levelBox() const { return m_level; }
	QCheckBox* invertBox() const { return m_invert; }
	QComboBox* lookupBox() const { return m_lookup; }

public slots:
	/// Shows the options' values.
	void updateGUI();

private:
	void apply();

	DisplayOptions2d* m_options = nullptr;
	GUI::DisplayBase* m_display;
	std::shared_ptr<SignalConnection> m_connection;
	QDoubleSpinBox* m_window;
	QDoubleSpinBox* m_level;
	QCheckBox* m_invert;
	QDoubleSpinBox* m_gamma;
	QDoubleSpinBox* m_alpha;
	QComboBox* m_interpolation;
	QComboBox* m_lookup;
};

}    // namespace Talvoren

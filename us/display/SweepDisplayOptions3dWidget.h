#pragma once

#include <QWidget>

class QComboBox;

namespace Talvoren {
class DisplayOptions3dWidget;
namespace GUI {
class DisplayBase;
}
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// How a sweep is drawn in 3D views: the render mode, and the platform's
/// editor of the sweep's 3D options, which only the transfer-function mode uses.
class SweepDisplayOptions3dWidget : public QWidget
{
public:
	SweepDisplayOptions3dWidget(UltrasoundSweep& sweep, GUI::DisplayBase& display, QWidget* parent = nullptr);
	~SweepDisplayOptions3dWidget() override;

	QComboBox* renderModeBox() const { return m_mode; }
	DisplayOptions3dWidget* options3dWidget() const { return m_options3d; }

private:
	void onModeChosen(int index);

	UltrasoundSweep& m_sweep;
	GUI::DisplayBase& m_display;
	QComboBox* m_mode;
	DisplayOptions3dWidget* m_options3d;
};

}    // namespace Talvoren::US

#pragma once

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QSpinBox>

#include <functional>
#include <memory>

class QGroupBox;
class QIcon;
class QString;

namespace Talvoren {
class Configurable;
class SignalConnection;
class SignalReceiver;
}    // namespace Talvoren

namespace Talvoren::QtHelpers {

/// Sets a widget's value without emitting its change signals, for panels that
/// show a value derived from another one without reacting to it again.
inline void setSilent(QSpinBox* box, int value)
{
	const QSignalBlocker blocker(box);
	box->setValue(value);
}

inline void setSilent(QDoubleSpinBox* box, double value)
{
	const QSignalBlocker blocker(box);
	box->setValue(value);
}

inline void setSilent(QAbstractButton* button, bool checked)
{
	const QSignalBlocker blocker(button);
	button->setChecked(checked);
}

inline void setSilent(QComboBox* box, int index)
{
	const QSignalBlocker blocker(box);
	box->setCurrentIndex(index);
}

inline void setSilent(QAbstractSlider* slider, int value)
{
	const QSignalBlocker blocker(slider);
	slider->setValue(value);
}

/// Points an editor at settings (or none): ends the previous connection,
/// connects the settings' changes to `refresh` under the receiver, enables
/// the editor exactly when there are settings, and refreshes it once.
void watchSettings(QWidget* editor, SignalReceiver* receiver, Configurable* settings, std::shared_ptr<SignalConnection>& connection,
                   const std::function<void()>& refresh);

/// Makes a group box fold away: a check box in its title shows or hides
/// everything inside it. Starts expanded.
void makeExpandable(QGroupBox* box);

/// An icon with pictures at 16, 24, 32 and 48 pixels from a picture file
/// name: looked up among the platform's resources ("Icons/NAME"), then
/// Qt's resources (":/icons/NAME") and as a file; a picture that cannot be
/// had gives a plain square with the name's first letter, so a missing
/// icon never leaves a button blank. Drawings (".svg") are drawn at each
/// size (through Qt's SVG image-format plugin).
QIcon generateMultiSizeIcon(const QString& fileName);

}    // namespace Talvoren::QtHelpers

#pragma once

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QSignalBlocker>
#include <QSpinBox>

#include <functional>
#include <memory>

class QGroupBox;
class QIcon;
class QSettings;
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

/// Keeps the wheel from changing the combo boxes and spin boxes under `root`
/// (those there now and those added later) unless they have keyboard focus:
/// they take focus only by click or tab, and a wheel over one that lacks it
/// goes on to the widget behind, so that scrolling a column of panels never
/// changes a setting the user merely passed over.
void ignoreWheelUnlessFocused(QWidget* root);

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

/// The application's Qt settings, where panels remember folders and file
/// names: an INI file at SettingsMigration::qtSettingsFile() (the one Qt
/// itself would use for the application, or $TALVOREN_QT_SETTINGS_FILE).
std::unique_ptr<QSettings> applicationSettings();

/// Asks for one existing file and remembers it under `settingsKey` in the
/// application's settings: the next dialog of that key opens in the file's
/// folder with the file preselected (`defaultPath` is used until something
/// was remembered). The dialog is Qt's own, never the desktop's, so it
/// looks alike everywhere and tests can answer it. `extra` (may be null)
/// goes below the dialog's fields. Returns the absolute path, or a null
/// text when the user cancelled (nothing is remembered then).
QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption = {}, const QString& filter = {},
	QString* selectedFilter = nullptr, const QString& defaultPath = {}, QWidget* extra = nullptr, QFileDialog::Options options = {});

}    // namespace Talvoren::QtHelpers

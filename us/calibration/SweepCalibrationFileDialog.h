#pragma once

#include "sdk/core/Path.h"
#include "us/calibration/SweepCalibrationData.h"

#include <QDialog>

class QPushButton;
class QDialogButtonBox;
class QLabel;

namespace Talvoren::US {

class SweepCalibrationDataWidget;

/// "Edit Sweep Calibration File": the calibrations of one calibration file,
/// to rename, remove and edit, with a second file to merge in. Nothing is
/// written until "Save", which rewrites the file in its canonical form;
/// "Cancel" leaves it byte for byte. A save that fails says so and keeps
/// the dialog open with the edits, so nothing is lost. A file with parts
/// that could not be read is shown with a note naming them and is never
/// saved over. Return applies a field's edit and nothing else.
class SweepCalibrationFileDialog : public QDialog
{
public:
	/// Edits `data` (a copy, owned by the dialog), read from `path`.
	SweepCalibrationFileDialog(SweepCalibrationData data, Filesystem::Path path, QWidget* parent = nullptr);
	~SweepCalibrationFileDialog() override;

	/// Reads the file and runs the dialog modally; false when the file could
	/// not be read (logged) and no dialog was shown.
	static bool editFile(const Filesystem::Path& path, QWidget* parent = nullptr);

	SweepCalibrationData& calibrationData() { return m_data; }
	SweepCalibrationDataWidget* dataWidget() const { return m_widget; }
	QPushButton* mergeButton() const { return m_merge; }
	QDialogButtonBox* buttonBox() const { return m_buttons; }
	/// The note naming the parts that could not be read; null when there are none.
	QLabel* unreadNote() const { return m_unreadNote; }

	/// Asks for a calibration file and adds its calibrations under keys not
	/// yet present.
	void merge();
	/// Writes the file; on failure (or over parts it could not read) shows
	/// why and keeps the dialog open.
	void save();

protected:
	void keyPressEvent(QKeyEvent* event) override;

private:
	SweepCalibrationData m_data;
	Filesystem::Path m_path;
	SweepCalibrationDataWidget* m_widget = nullptr;
	QPushButton* m_merge = nullptr;
	QDialogButtonBox* m_buttons = nullptr;
	QLabel* m_unreadNote = nullptr;
};

}    // namespace Talvoren::US

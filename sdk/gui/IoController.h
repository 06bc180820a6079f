#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"

#include <string>

class QLineEdit;
class QToolButton;

namespace Talvoren {

class IoAlgorithm;

/// The generic panel of an I/O algorithm: the generic panel with a location
/// field and a "Browse..." button (a file dialog) above the form, and a
/// button that reads "Load" or "Save" by the algorithm's mode. The flags mean
/// what they mean for the generic panel.
///
/// Where the algorithm has settings outside its parameters (an importer's
/// frame size, calibration and fan), "Load settings..." beside their fields
/// reads them all from a settings file, as the command line's `--config`
/// does (the phantom tool's import.xml, or what `--print-config` writes).
class IoController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	/// Throws std::invalid_argument when the algorithm is no I/O algorithm.
	IoController(Algorithm* algorithm, bool liveUpdate = false, bool closeAfterCompute = false, QWidget* parent = nullptr);
	~IoController() override;

	IoAlgorithm* ioAlgorithm() const { return m_io; }
	QLineEdit* locationEdit() const { return m_location; }
	QToolButton* browseButton() const { return m_browse; }

	/// Reads a settings file into the algorithm and the fields, as "Load
	/// settings..." does after its dialog. A file that cannot be read, names
	/// a key the algorithm does not know (a misspelling, or the settings of
	/// another algorithm) or holds a value it does not take is refused as
	/// the command line refuses it, and nothing of it is taken: false, with
	/// the reason under the fields and in the log (the status bar).
	bool loadSettings(const std::string& path);

public slots:
	/// Asks for the file (or folder) in a dialog and takes it as the location.
	void browse();
	/// Asks for a settings file in a dialog and reads it.
	void browseSettings();

protected:
	void applyEdits() override;
	/// An empty Location: nothing to read or write.
	QString missingBeforeCompute() const override;

private:
	QString fileFilter() const;

	IoAlgorithm* m_io = nullptr;
	QLineEdit* m_location = nullptr;
	QToolButton* m_browse = nullptr;
};

}    // namespace Talvoren

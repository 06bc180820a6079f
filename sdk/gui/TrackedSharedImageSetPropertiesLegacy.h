#pragma once

#include "sdk/gui/TrackedSharedImageSetPropertiesEditor.h"

#include <QDialog>

class QDialogButtonBox;

namespace Talvoren {

/// The properties form of tracked image sets as a dialog: "OK" keeps the
/// edits, "Cancel" (or closing) reverts them. Shown in a panel area it is an
/// ordinary panel with the same two buttons, which then ask the application
/// to close it (`closeRequested`).
class TrackedSharedImageSetPropertiesLegacy : public QDialog, public TrackedSharedImageSetPropertiesEditor
{
	Q_OBJECT

public:
	/// Throws std::invalid_argument for an algorithm without image sets.
	explicit TrackedSharedImageSetPropertiesLegacy(TrackedSharedImageSetPropertiesAlgorithm* algorithm, QWidget* parent = nullptr);
	~TrackedSharedImageSetPropertiesLegacy() override;

	void init() override;

	QDialogButtonBox* buttonBox() const { return m_buttons; }

public slots:
	/// Keeps the edits: they become the values a later revert returns to.
	void accept() override;
	/// Reverts the edits.
	void reject() override;

signals:
	void closeRequested();

private:
	/// Ends the dialog, or asks the window to close the panel it is embedded in.
	void finish(bool accepted);

	QDialogButtonBox* m_buttons = nullptr;
};

}    // namespace Talvoren

/*
 * Puts the shared form into a dialog with OK and Cancel. Both buttons first settle the edits and
 * then go through `finish`, which ends the dialog or, when the widget is embedded, only emits a
 * request to close it.
 */
#include "sdk/gui/TrackedSharedImageSetPropertiesLegacy.h"

#include <QDialogButtonBox>
#include <QLayout>

namespace Talvoren {

TrackedSharedImageSetPropertiesLegacy::TrackedSharedImageSetPropertiesLegacy(TrackedSharedImageSetPropertiesAlgorithm* algorithm, QWidget* parent)
	: QDialog(parent), TrackedSharedImageSetPropertiesEditor(algorithm)
{
	setWindowTitle(tr("Properties"));
}

TrackedSharedImageSetPropertiesLegacy::~TrackedSharedImageSetPropertiesLegacy() = default;

void TrackedSharedImageSetPropertiesLegacy::init()
{
	buildForm(this);
	m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
	m_buttons->setObjectName("buttonBox");
	layout()->addWidget(m_buttons);
	connect(m_buttons, &QDialogButtonBox::accepted, this, &TrackedSharedImageSetPropertiesLegacy::accept);
	connect(m_buttons, &QDialogButtonBox::rejected, this, &TrackedSharedImageSetPropertiesLegacy::reject);
	updateGUI();
}

void TrackedSharedImageSetPropertiesLegacy::accept()
{
	// The edits are in the model already; the new snapshot clears the change flag, so a later
	// `reject` has nothing to undo.
	recordValues();
	finish(true);
}

void TrackedSharedImageSetPropertiesLegacy::reject()
{
	revert();
	finish(false);
}

void TrackedSharedImageSetPropertiesLegacy::finish(bool accepted)
{
	if (!isWindow())
	{
		emit closeRequested();
		return;
	}
	if (accepted)
		QDialog::accept();
	else
		QDialog::reject();
}

}    // namespace Talvoren

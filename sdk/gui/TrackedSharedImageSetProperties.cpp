/*
 * Puts the shared form into a plain widget and adds a button that takes the edits back through the
 * inherited `revert`.
 */
#include "sdk/gui/TrackedSharedImageSetProperties.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Talvoren {

TrackedSharedImageSetProperties::TrackedSharedImageSetProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm, QWidget* parent)
	: QWidget(parent), TrackedSharedImageSetPropertiesEditor(algorithm)
{
}

TrackedSharedImageSetProperties::~TrackedSharedImageSetProperties() = default;

void TrackedSharedImageSetProperties::init()
{
	// Must come first: it creates the layout the button is added to and the fields that
	// `updateGUI` fills.
	buildForm(this);
	m_revert = new QPushButton(tr("Revert"), this);
	m_revert->setObjectName("pushButtonRevert");
	m_revert->setToolTip(tr("Undo every change made since the panel was opened"));
	layout()->addWidget(m_revert);
	connect(m_revert, &QPushButton::clicked, this, [this] { revert(); });
	updateGUI();
}

}    // namespace Talvoren

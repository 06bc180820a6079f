/*
 * Lets the user pick a calibration from a list, edit its matrix and remove it, working directly on
 * a database it points to but does not own. Choosing a row loads the matrix into the editor and
 * remembers the key; each edit is written back under that key, and the database's change signal
 * refills the list. The remembered key, not the list's current row, decides what an edit or a
 * removal acts on, because a refill loses the current row.
 */
#include "us/calibration/SweepCalibrationDataWidget.h"

#include "sdk/core/Log.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "us/calibration/ProbeTrackerPairMetaType.h"
#include "us/calibration/SweepCalibrationData.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Talvoren::US {

SweepCalibrationDataWidget::SweepCalibrationDataWidget(QWidget* parent) : QWidget(parent)
{
	auto* layout = new QHBoxLayout(this);

	auto* left = new QVBoxLayout();
	m_list = new QListWidget(this);
	left->addWidget(m_list);
	auto* buttons = new QHBoxLayout();
	m_remove = new QPushButton(tr("Remove"), this);
	m_remove->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
	m_remove->setEnabled(false);
	buttons->addWidget(m_remove, 0, Qt::AlignRight);
	left->addLayout(buttons);
	layout->addLayout(left, 1);

	auto* line = new QFrame(this);
	line->setFrameShape(QFrame::VLine);
	line->setFrameShadow(QFrame::Sunken);
	layout->addWidget(line, 1);

	auto* right = new QVBoxLayout();
	m_title = new QLabel(this);
	m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
	right->addWidget(m_title);
	// The matrices map the probe's coordinates into the tracker's, as a
	// sweep's calibration does: the editor says so as the sweep's does.
	m_editor = new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), nullptr, Pose::LocalToWorld, tr("Tracker"), tr("Probe"),
		Flags<TransformationMatrixWidget::Type>(3),
		Flags<TransformationMatrixWidget::Option>(TransformationMatrixWidget::ShowMatrix | TransformationMatrixWidget::ShowParameters |
			TransformationMatrixWidget::ShowIdentity));
	right->addWidget(m_editor);
	right->addStretch(1);
	layout->addLayout(right, 3);

	// The context object is the list, not this widget, so the connection would last until the list
	// is destroyed; the handle lets the destructor cut it earlier.
	m_listConnection = connect(m_list, &QListWidget::currentItemChanged, m_list,
		[this](QListWidgetItem* current, QListWidgetItem* previous) { onCurrentItemChanged(current, previous); }, Qt::DirectConnection);
	connect(m_editor, &TransformationMatrixWidget::matrixChanged, this, [this] { onMatrixChanged(); });
	connect(m_remove, &QPushButton::clicked, this, [this] { onRemove(); });

	updateList();
}

SweepCalibrationDataWidget::~SweepCalibrationDataWidget()
{
	// The list's handlers call into members; they must not run while the
	// widget's children are taken down.
	QObject::disconnect(m_listConnection);
	disconnectAll();
}

void SweepCalibrationDataWidget::setCalibrationData(SweepCalibrationData* data)
{
	// The former database is let go before the pointer changes, so its later signals no longer
	// refill this list.
	if (m_connection)
		m_connection->disconnect();
	m_connection.reset();
	m_data = data;
	if (!data)
		return;
	// Edits made here are left out: they replace the matrix of a key already chosen, and a refill
	// would only lose the current row.
	m_connection = data->dataChanged.connect(this, [this] {
		if (!m_storing)
			updateList();
	});
	updateList();
}

std::optional<ProbeTrackerPair> SweepCalibrationDataWidget::selectedProbeTrackerPair() const
{
	const QModelIndex index = m_list->selectionModel()->currentIndex();
	if (!index.isValid())
		return std::nullopt;
	const QVariant value = index.data(Qt::UserRole);
	// Tested before converting, because fromVariant answers a value that is no key with the empty
	// key, which is a valid choice here (the default calibration).
	if (value.userType() != ProbeTrackerPair::metaTypeId() && !value.canConvert(ProbeTrackerPair::metaTypeId()))
		return std::nullopt;
	return ProbeTrackerPair::fromVariant(value);
}

void SweepCalibrationDataWidget::updateList()
{
	// Rebuilding changes the current item; what the editor shows stays until
	// the user chooses again.
	const QSignalBlocker blocker(m_list);
	m_list->clear();
	if (!m_data)
		return;
	for (const ProbeTrackerPair& key : m_data->knownProbeTrackerPairs())
	{
		// The empty key is the default calibration: a blank row would say nothing.
		auto* item = new QListWidgetItem(key.isEmpty() ? tr("default") : QString::fromStdString(key.string()), m_list);
		// The row keeps the key itself, since its text is ambiguous: "a-b" may be probe "a" with
		// tracker "b", or probe "a-b" without a tracker.
		item->setData(Qt::UserRole, QVariant::fromValue(key));
	}
}

void SweepCalibrationDataWidget::onCurrentItemChanged(QListWidgetItem* current, QListWidgetItem*)
{
	if (!current)
		return;
	showCalibration(ProbeTrackerPair::fromVariant(current->data(Qt::UserRole)));
}

void SweepCalibrationDataWidget::clearShown()
{
	// Without a remembered key, onMatrixChanged and onRemove return at once, so the identity shown
	// below cannot be stored as a calibration.
	m_selected.reset();
	m_title->setText(tr("No calibration selected"));
	m_editor->setMatrixSilent(Eigen::Matrix4d::Identity());
	m_editor->setEnabled(false);
	m_remove->setEnabled(false);
}

void SweepCalibrationDataWidget::showCalibration(const ProbeTrackerPair& key)
{
	if (!m_data)
		return;
	// Cleared before the lookup, so that a key the database no longer holds leaves an empty editor
	// instead of the previous matrix under the wrong selection.
	clearShown();
	const auto calibration = m_data->tipOfProbeCalibration(key);
	if (!calibration)
		return;
	m_selected = key;
	m_editor->setEnabled(true);
	m_editor->setMatrixSilent(*calibration);
	m_editor->setCoordinateFrameNames(tr("Tracker"), tr("Probe"));
	m_title->setText(tr("Calibration to the tip of the probe"));
	m_remove->setEnabled(true);
}

void SweepCalibrationDataWidget::onMatrixChanged()
{
	if (!m_selected || !m_data)
		return;
	bool stored = false;
	{
		// The database signals from within the call below, so the flag must be up before it and
		// down right after, or later changes from elsewhere would not reach the list.
		m_storing = true;
		// Refused unless rigid to a relative 1e-12: a scale of 1.001 on all axes puts 1.002001 on
		// the diagonal of the rotation's product with its transpose, far outside that bound.
		stored = m_data->addTipOfProbeCalibration(m_editor->matrix(), *m_selected);
		m_storing = false;
	}
	if (stored)
		return;
	// The database has logged why; the editor goes back to what is stored.
	Log::logf(Log::Warning, "SweepCalibrationDataWidget", "The edited calibration \"{}\" was not stored; the stored one is shown again.",
		m_selected->string());
	// The entry may have been removed or renamed elsewhere since it was chosen; then there is
	// nothing to go back to.
	if (const auto kept = m_data->tipOfProbeCalibration(*m_selected))
		m_editor->setMatrixSilent(*kept);
	else
		clearShown();
}

void SweepCalibrationDataWidget::onRemove()
{
	if (!m_selected || !m_data)
		return;
	// A copy, because clearShown resets m_selected before the key is used for the removal, and the
	// question's event loop may let the selection change meanwhile.
	const ProbeTrackerPair key = *m_selected;
	const auto answer = QMessageBox::question(this, tr("Remove calibration"), tr("Remove the calibration %1?").arg(QString::fromStdString(key.string())),
		QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
	if (answer != QMessageBox::Yes)
		return;
	// Cleared first: an edit made afterwards must not store the removed
	// calibration again under its key.
	clearShown();
	// m_storing is down here, so the signal refills the list and the removed row goes.
	m_data->removeCalibrationData(key);
}

}    // namespace Talvoren::US

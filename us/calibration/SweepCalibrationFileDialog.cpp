#include "us/calibration/SweepCalibrationFileDialog.h"

#include "sdk/core/Log.h"
#include "sdk/gui/QtHelpers.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrationDataWidget.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Talvoren::US {

SweepCalibrationFileDialog::SweepCalibrationFileDialog(SweepCalibrationData data, Filesystem::Path path, QWidget* parent)
	: QDialog(parent), m_data(std::move(data)), m_path(std::move(path))
{
	setWindowTitle(tr("Edit Sweep Calibration File"));
	auto* layout = new QVBoxLayout(this);

	// Saving rewrites the file from what was read: parts that could not be
	// read would be gone. The dialog still shows and merges, but does not
	// write over them.
	if (!m_data.unreadBlocks().empty())
	{
		QStringList lines;
		for (const std::string& line : m_data.unreadBlocks())
			lines << QString::fromStdString(line);
		m_unreadNote = new QLabel(tr("This file holds parts that could not be read, so it is not saved here (that would lose them); "
		                             "mend them in the file first:\n%1")
		                              .arg(lines.join(QStringLiteral("\n"))),
			this);
		m_unreadNote->setWordWrap(true);
		m_unreadNote->setObjectName(QStringLiteral("unreadNote"));
		layout->addWidget(m_unreadNote);
	}

	m_widget = new SweepCalibrationDataWidget(nullptr);
	m_widget->setCalibrationData(&m_data);
	layout->addWidget(m_widget);

	auto* line = new QFrame(this);
	line->setFrameShape(QFrame::HLine);
	line->setFrameShadow(QFrame::Sunken);
	layout->addWidget(line);

	auto* row = new QHBoxLayout();
	m_merge = new QPushButton(tr("Merge calibration file ..."), this);
	m_buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
	row->addWidget(m_merge);
	row->addWidget(m_buttons);
	layout->addLayout(row);

	// Return in a coefficient's field applies the field; only Save writes.
	// No button is a default one (the button box makes Save the default
	// again when shown, so `keyPressEvent` keeps Return from the dialog).
	for (QPushButton* button : findChildren<QPushButton*>())
	{
		button->setAutoDefault(false);
		button->setDefault(false);
	}
	m_buttons->button(QDialogButtonBox::Save)->setEnabled(m_data.unreadBlocks().empty());

	// `pressed`, not `clicked`: the dialog ends as the button goes down.
	connect(m_buttons->button(QDialogButtonBox::Save), &QPushButton::pressed, this, [this] { save(); });
	connect(m_buttons->button(QDialogButtonBox::Cancel), &QPushButton::pressed, this, &QDialog::reject);
	connect(m_merge, &QPushButton::clicked, this, [this] { merge(); });
}

SweepCalibrationFileDialog::~SweepCalibrationFileDialog()
{
	// The widget follows the database, which goes with the dialog.
	m_widget->setCalibrationData(nullptr);
}

void SweepCalibrationFileDialog::keyPressEvent(QKeyEvent* event)
{
	// Return and Enter reach the dialog from a field that applied its edit;
	// they never close it (and never write the file). Escape still cancels.
	if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
	{
		event->accept();
		return;
	}
	QDialog::keyPressEvent(event);
}

void SweepCalibrationFileDialog::save()
{
	if (!m_data.unreadBlocks().empty())
	{
		QMessageBox::critical(this, tr("Save calibration file"),
			tr("Not saved: %1 holds parts that could not be read, and saving would lose them.").arg(QString::fromStdString(m_path.str())),
			QMessageBox::Ok);
		return;
	}
	if (SweepCalibrationDataIO::save(m_path, m_data))
	{
		accept();
		return;
	}
	QMessageBox::critical(this, tr("Save calibration file"), tr("Could not save calibration file ") + QString::fromStdString(m_path.str()),
		QMessageBox::Ok);
}

void SweepCalibrationFileDialog::merge()
{
	const QString file = QtHelpers::getOpenFilename(this, QStringLiteral("SweepCalibrationDataWidget/Merge"), tr("Select a file"),
		QStringLiteral("*.ucal"), nullptr, QString(), nullptr, {});
	if (file.isNull())
		return;
	const auto other = SweepCalibrationDataIO::load(Filesystem::Path(file.toStdString()));
	if (!other)
	{
		QMessageBox::critical(this, tr("Merge calibration file"), tr("Could not merge calibration file"), QMessageBox::Ok);
		return;
	}
	m_data.append(*other);
}

bool SweepCalibrationFileDialog::editFile(const Filesystem::Path& path, QWidget* parent)
{
	auto data = SweepCalibrationDataIO::load(path);
	if (!data)
		return false;
	SweepCalibrationFileDialog dialog(std::move(*data), path, parent);
	dialog.exec();
	return true;
}

}    // namespace Talvoren::US

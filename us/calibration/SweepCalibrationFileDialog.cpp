#include "us/calibration/SweepCalibrationFileDialog.h"

#include "sdk/core/Log.h"
#include "sdk/gui/QtHelpers.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrationDataWidget.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Talvoren::US {

SweepCalibrationFileDialog::SweepCalibrationFileDialog(SweepCalibrationData data, Filesystem::Path path, QWidget* parent)
	: QDialog(parent), m_data(std::move(data)), m_path(std::move(path))
{
	setWindowTitle(tr("Edit Sweep Calibration File"));
	auto* layout = new QVBoxLayout(this);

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

void SweepCalibrationFileDialog::save()
{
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

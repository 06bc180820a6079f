#include "sdk/gui/IoController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/lib/IoAlgorithm.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace Talvoren {

namespace {

Algorithm* requireIo(Algorithm* algorithm)
{
	if (!dynamic_cast<IoAlgorithm*>(algorithm))
		throw std::invalid_argument("An I/O panel needs an I/O algorithm, but was given another algorithm or none.");
	return algorithm;
}

}    // namespace

IoController::IoController(Algorithm* algorithm, bool liveUpdate, bool closeAfterCompute, QWidget* parent)
	: DefaultAlgorithmController(requireIo(algorithm), {}, liveUpdate, closeAfterCompute, parent), m_io(dynamic_cast<IoAlgorithm*>(algorithm))
{
	auto* row = new QFormLayout;
	auto* locationRow = new QHBoxLayout;
	m_location = new QLineEdit(QString::fromStdString(m_io->location()), this);
	m_location->setObjectName("location");
	m_browse = new QToolButton(this);
	m_browse->setObjectName("browse");
	m_browse->setText(tr("Browse..."));
	m_browse->setToolTip(m_io->ioMode() == IoAlgorithm::Load ? tr("Choose the file to read") : tr("Choose the file to write"));
	locationRow->addWidget(m_location, 1);
	locationRow->addWidget(m_browse);
	row->addRow(tr("Location"), locationRow);
	contentLayout()->insertLayout(1, row);
	computeButton()->setText(m_io->ioMode() == IoAlgorithm::Load ? tr("Load") : tr("Save"));
	connect(m_location, &QLineEdit::editingFinished, this, [this]() { m_io->setLocation(m_location->text().toStdString()); });
	connect(m_browse, &QToolButton::clicked, this, &IoController::browse);

	excludeSetting("location");
	if (QGroupBox* box = settingsBox(); box && box->isVisibleTo(this))
	{
		box->setTitle(m_io->ioMode() == IoAlgorithm::Load ? tr("Import settings") : tr("Settings"));
		auto* load = new QPushButton(tr("Load settings..."), box);
		load->setObjectName("loadSettings");
		load->setToolTip(tr("Reads the settings from a file: an import.xml, or what \"talvoren run ID --print-config\" writes"));
		static_cast<QVBoxLayout*>(box->layout())->insertWidget(0, load);
		connect(load, &QPushButton::clicked, this, &IoController::browseSettings);
	}
}

IoController::~IoController() = default;

QString IoController::fileFilter() const
{
	QStringList patterns;
	for (const std::string& extension : m_io->supportedFileExtensions())
		patterns << QStringLiteral("*.") + QString::fromStdString(extension);
	if (patterns.isEmpty())
		return tr("All files (*)");
	return tr("Supported files (%1);;All files (*)").arg(patterns.join(' '));
}

void IoController::browse()
{
	const QString start = m_location->text();
	QString chosen;
	if (m_io->supportedLocations() == IoAlgorithm::Folder)
		chosen = QFileDialog::getExistingDirectory(this, tr("Choose a folder"), start);
	else if (m_io->ioMode() == IoAlgorithm::Save)
		chosen = QFileDialog::getSaveFileName(this, tr("Save as"), start.isEmpty() ? QString::fromStdString(m_io->suggestedSaveFileName()) : start,
			fileFilter());
	else
		chosen = QFileDialog::getOpenFileName(this, tr("Choose a file"), start, fileFilter());
	if (chosen.isEmpty())
		return;
	m_location->setText(chosen);
	m_io->setLocation(chosen.toStdString());
}

void IoController::browseSettings()
{
	const QString folder = m_location->text().isEmpty() ? QString() : QFileInfo(m_location->text()).absolutePath();
	const QString file = QFileDialog::getOpenFileName(this, tr("Load settings"), folder, tr("Settings (*.xml);;All files (*)"));
	if (!file.isEmpty())
		loadSettings(file.toStdString());
}

bool IoController::loadSettings(const std::string& path)
{
	auto say = [this](const QString& text) {
		if (QLabel* note = settingsNote())
		{
			note->setText(text);
			note->setVisible(!text.isEmpty());
		}
		else
			statusLabel()->setText(text);
	};
	std::string error;
	std::unique_ptr<Properties> settings = PropertiesIO::readFile(path, &error);
	if (!settings)
	{
		say(QString::fromStdString(error));
		return false;
	}
	// The location typed or chosen stays unless the file names one.
	if (!settings->hasParam("location"))
		settings->setParam("location", m_location->text().toStdString());
	QStringList problems;
	{
		SettingRefusals::Collector collector;
		m_io->configure(settings.get());
		for (const SettingRefusals::Refusal& refusal : collector.refusals())
			problems << QString::fromStdString(refusal.key + " '" + refusal.value + "' was not taken: " + refusal.reason + ".");
		for (const Log::Entry& problem : collector.otherProblems())
			problems << QString::fromStdString(problem.message);
	}
	m_location->setText(QString::fromStdString(m_io->location()));
	form()->revert();
	refreshSettings();
	const QString name = QFileInfo(QString::fromStdString(path)).fileName();
	say(problems.isEmpty() ? tr("Settings read from %1.").arg(name) : tr("Settings read from %1, but:\n%2").arg(name, problems.join('\n')));
	return problems.isEmpty();
}

void IoController::applyEdits()
{
	m_io->setLocation(m_location->text().toStdString());
	DefaultAlgorithmController::applyEdits();
}

}    // namespace Talvoren

/*
 * Extends the algorithm panel with a location row, its file dialogs and a button that loads
 * settings from a file. The location lives both in the line edit and in the algorithm; edits and
 * choices are passed on as they are made, and `applyEdits` passes the text on once more.
 * `loadSettings` tries a file on a fresh copy of the algorithm where one can be made and
 * configures the real one only if there was no complaint. Without a copy it checks on the real
 * algorithm and puts the earlier settings back after a refusal.
 */
#include "sdk/gui/IoController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/SettingsCheck.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace Talvoren {

namespace {

// Called in the base class's initializer, so a wrong or null algorithm throws before any part of
// the panel is built. The cast yields null in both cases.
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
	// `editingFinished` comes on Enter or when the focus leaves, not on each keystroke, so the
	// algorithm can lag behind the text until then.
	connect(m_location, &QLineEdit::editingFinished, this, [this]() { m_io->setLocation(m_location->text().toStdString()); });
	connect(m_browse, &QToolButton::clicked, this, &IoController::browse);

	excludeSetting("location");
	// The panel is not on screen yet, so `isVisible` would be false here; `isVisibleTo` asks
	// whether the box would show along with the panel.
	if (QGroupBox* box = settingsBox(); box && box->isVisibleTo(this))
	{
		box->setTitle(m_io->ioMode() == IoAlgorithm::Load ? tr("Import settings") : tr("Settings"));
		auto* load = new QPushButton(tr("Load settings..."), box);
		load->setObjectName("loadSettings");
		load->setToolTip(tr("Reads the settings from a file: an import.xml, or what \"talvoren run ID --print-config\" writes"));
		// The cast is unchecked: the settings box must have a QVBoxLayout.
		static_cast<QVBoxLayout*>(box->layout())->insertWidget(0, load);
		connect(load, &QPushButton::clicked, this, &IoController::browseSettings);
	}
}

IoController::~IoController() = default;

QString IoController::fileFilter() const
{
	QStringList patterns;
	// Extensions are expected without their dot: "ply" and "stl" give "Supported files (*.ply
	// *.stl);;All files (*)".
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
	// A cancelled dialog returns an empty string, and the old location stays.
	if (chosen.isEmpty())
		return;
	m_location->setText(chosen);
	// Setting the text from code does not emit `editingFinished`, so the algorithm is told
	// directly.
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
		// The message goes to the settings note if there is one, else to the status label. Only
		// the note is hidden when its text is empty.
		QLabel* shown = settingsNote() ? settingsNote() : statusLabel();
		shown->setText(text);
		if (shown == settingsNote())
			shown->setVisible(!text.isEmpty());
		// Below a long form the line would be out of sight: the panel's
		// column scrolls to it once it is laid out.
		QTimer::singleShot(0, shown, [shown] {
			for (QWidget* up = shown->parentWidget(); up; up = up->parentWidget())
				if (auto* scroll = qobject_cast<QScrollArea*>(up))
				{
					scroll->ensureWidgetVisible(shown);
					return;
				}
		});
	};
	std::string error;
	std::unique_ptr<Properties> settings = PropertiesIO::readFile(path, &error);
	if (!settings)
	{
		say(QString::fromStdString(error));
		Log::log(Log::Warning, "", error);
		return false;
	}
	// The location typed or chosen stays unless the file names one.
	if (!settings->hasParam("location"))
		settings->setParam("location", m_location->text().toStdString());
	const QString name = QFileInfo(QString::fromStdString(path)).fileName();
	const std::string id = m_io->factoryInfo().id.empty() ? std::string("this importer") : m_io->factoryInfo().id;
	// Checked as the command line checks --config: a file with a key the
	// algorithm does not know, or a value it does not take, is refused
	// whole. The check runs on a fresh copy of the algorithm set as this one
	// is, so that a refused file leaves nothing behind; the file then goes
	// to this one only when the copy took all of it.
	std::unique_ptr<Algorithm> copy;
	if (const std::optional<AlgorithmFactory::Descriptor> descriptor = FactoryRegistry::get().algorithmDescriptor(m_io->factoryInfo().id);
		descriptor && descriptor->create)
	{
		SettingRefusals::Collector quiet;
		try
		{
			copy = descriptor->create(m_io->factoryInfo().data);
			if (copy)
			{
				Properties current = AcceptedSettings::of(*m_io);
				copy->configure(&current);
			}
		}
		catch (const std::exception&)
		{
			// A copy that could not be fully set up is no fair test, so it is dropped and the
			// check falls back to the algorithm itself.
			copy.reset();
		}
	}
	// Taken before the check, which changes this algorithm when there is no copy.
	const Properties before = AcceptedSettings::of(*m_io);
	QStringList problems;
	{
		// The copy is checked with a duplicate, so `settings` is still as read when it goes to the
		// real algorithm.
		Properties checked = *settings;
		const SettingsCheck check(copy ? static_cast<Configurable&>(*copy) : static_cast<Configurable&>(*m_io), copy ? checked : *settings);
		if (!check.thrown().empty())
			problems << QString::fromStdString(check.thrown());
		if (!check.unknownKeys().empty())
		{
			const std::string owner = settings->name();
			// Unknown keys are put down to a file for another algorithm only if its name differs
			// from this one's id and contains a dot. A file named "a.b" read for "c.d" is reported
			// as holding the settings of a.b; one named "settings" is not.
			const bool other = !owner.empty() && owner != m_io->factoryInfo().id && owner.find('.') != std::string::npos;
			problems << QString::fromStdString(fmt::format("{}{} has no setting{} {}; its settings are: {}.",
				other ? fmt::format("it holds the settings of {}: ", owner) : std::string(), id, check.unknownKeys().size() == 1 ? "" : "s",
				check.quotedUnknownKeys(), fmt::join(check.knownKeys(), ", ")));
		}
		for (const SettingsCheck::Refused& refused : check.refused())
			problems << QString::fromStdString(fmt::format("{} '{}' was not taken: {}.", refused.path, refused.value, refused.reason));
		for (const std::string& problem : check.problems())
			problems << QString::fromStdString(problem + ".");
	}
	// Four cases meet here. With a copy, a clean check configures the real algorithm, and a failed
	// one leaves it as it was. Without a copy, a clean check has already set it, so there is
	// nothing to do, and a failed one is undone from `before`.
	if (copy && problems.isEmpty())
	{
		SettingRefusals::Collector taken;
		m_io->configure(settings.get());
	}
	else if (!copy && !problems.isEmpty())
	{
		// Checked on this algorithm itself: what the check set goes back.
		Properties restore = before;
		SettingRefusals::Collector quiet;
		m_io->configure(&restore);
	}
	// Runs after success and refusal alike, and after the last `configure`, so that the panel is
	// refreshed from the final state.
	form()->revert();
	refreshSettings();
	if (problems.isEmpty())
	{
		// The file may name the location.
		m_location->setText(QString::fromStdString(m_io->location()));
		say(tr("Settings read from %1.").arg(name));
		return true;
	}
	const QString refusal = tr("Nothing was taken from %1: %2").arg(name, problems.join(' '));
	say(refusal);
	// The status bar hears of it too, where the user may be looking.
	Log::log(Log::Warning, "", refusal.toStdString());
	return false;
}

QString IoController::missingBeforeCompute() const
{
	// Looks at the text rather than at the algorithm, and takes blanks alone as empty. An empty
	// result means that nothing is missing.
	if (!m_location->text().trimmed().isEmpty())
		return {};
	const bool folder = m_io->supportedLocations() == IoAlgorithm::Folder;
	if (m_io->ioMode() == IoAlgorithm::Load)
		return folder ? tr("the Location is empty: choose the folder to read (Browse...).") : tr("the Location is empty: choose the file to read (Browse...).");
	return folder ? tr("the Location is empty: choose the folder to write into (Browse...).") : tr("the Location is empty: choose the file to write (Browse...).");
}

void IoController::applyEdits()
{
	// Catches text typed without leaving the field, for which `editingFinished` has not come yet.
	m_io->setLocation(m_location->text().toStdString());
	DefaultAlgorithmController::applyEdits();
}

}    // namespace Talvoren

#include "sdk/gui/DefaultAlgorithmController.h"

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ReadProblemReason.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/lib/Algorithm.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace Talvoren {

namespace {

/// More fields than this belong to a panel made for the algorithm.
constexpr size_t kMaxSettingFields = 40;

/// The block a path's key stands in ("" for a top-level key) and the key.
std::pair<std::string, std::string> splitSettingPath(const std::string& path)
{
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return {{}, path};
	return {path.substr(0, slash), path.substr(slash + 1)};
}

/// The block at a path of block names ("" the tree itself); null when
/// missing and not to be made.
Properties* settingBlock(Properties& tree, const std::string& block, bool create)
{
	Properties* at = &tree;
	size_t start = 0;
	while (at && !block.empty())
	{
		const size_t slash = block.find('/', start);
		at = at->subProperties(block.substr(start, slash == std::string::npos ? std::string::npos : slash - start), create);
		if (slash == std::string::npos)
			break;
		start = slash + 1;
	}
	return at;
}

/// What the reader refused or complained about, and the values it could
/// not read at all (text in a field of numbers), each naming its field.
QString refusalText(const SettingRefusals::Collector& collector, const Properties& given)
{
	QStringList lines;
	for (const Properties::ReadProblem& problem : given.readProblems())
		lines << QString::fromStdString(fmt::format("{} '{}' was not taken: {}.", problem.path, problem.text, readProblemReason(problem)));
	for (const SettingRefusals::Refusal& refusal : collector.refusals())
		lines << QString::fromStdString(refusal.clampedTo ? fmt::format("{} was clamped to {}: {}.", refusal.key, *refusal.clampedTo, refusal.reason)
		                                                  : fmt::format("{} '{}' was not taken: {}.", refusal.key, refusal.value, refusal.reason));
	for (const Log::Entry& problem : collector.otherProblems())
		lines << QString::fromStdString(problem.message);
	return lines.join('\n');
}

}    // namespace

DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const std::string& title, bool liveUpdate, bool closeAfterCompute,
	QWidget* parent)
	: QWidget(parent), AlgorithmController(algorithm), m_liveUpdate(liveUpdate), m_closeAfterCompute(closeAfterCompute)
{
	if (!algorithm)
		throw std::invalid_argument("An algorithm panel needs an algorithm, but none was given.");
	m_layout = new QVBoxLayout(this);
	m_titleLabel = new QLabel(QString::fromStdString(title), this);
	m_titleLabel->setObjectName("title");
	m_titleLabel->setVisible(!title.empty());
	m_layout->addWidget(m_titleLabel);
	m_form = new ParameterForm(*algorithm, liveUpdate, this);
	m_layout->addWidget(m_form);
	m_buttonRow = new QHBoxLayout();
	m_buttonRow->setObjectName("buttons");
	m_layout->addLayout(m_buttonRow);
	m_computeButton = new QPushButton(tr("Compute"), this);
	m_computeButton->setObjectName("compute");
	m_layout->addWidget(m_computeButton);
	m_statusLabel = new QLabel(this);
	m_statusLabel->setObjectName("status");
	// A status line as long as a sentence wraps rather than widening the column.
	m_statusLabel->setWordWrap(true);
	m_layout->addWidget(m_statusLabel);
	connect(m_computeButton, &QPushButton::clicked, this, [this]() { compute(); });
	refreshSettings();
}

DefaultAlgorithmController::~DefaultAlgorithmController() = default;

QString DefaultAlgorithmController::title() const
{
	return m_titleLabel->text();
}

void DefaultAlgorithmController::setConfigureOnChanged(bool on)
{
	m_liveUpdate = on;
	m_form->setApplyImmediately(on);
}

void DefaultAlgorithmController::hideComputeButton(bool hide) { m_computeButton->setHidden(hide); }

QPushButton* DefaultAlgorithmController::addButton(const QString& text, std::function<void()> callback, int position)
{
	auto* button = new QPushButton(text, this);
	const int count = m_buttonRow->count();
	m_buttonRow->insertWidget(position < 0 || position > count ? count : position, button);
	if (callback)
		connect(button, &QPushButton::clicked, this, [callback = std::move(callback)]() { callback(); });
	return button;
}

QLineEdit* DefaultAlgorithmController::settingEdit(const std::string& path) const
{
	auto it = m_settingEdits.find(path);
	return it == m_settingEdits.end() ? nullptr : it->second;
}

void DefaultAlgorithmController::excludeSetting(const std::string& path)
{
	m_excludedSettings.push_back(path);
	if (QLineEdit* edit = settingEdit(path))
	{
		m_settingsForm->removeRow(edit);
		m_settingEdits.erase(path);
	}
	if (m_settingsBox && m_settingEdits.empty())
		m_settingsBox->hide();
}

void DefaultAlgorithmController::refreshSettings()
{
	Properties current;
	try
	{
		current = AcceptedSettings::of(*algorithm());
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Diagnostic, "", "The settings of the panel's algorithm cannot be shown: {}", e.what());
		return;
	}
	std::vector<std::string> paths;
	for (const std::string& path : AcceptedSettings::paths(current))
	{
		// Parameters (hidden ones too) are the form's, with what they write below them.
		const std::string head = path.substr(0, path.find('/'));
		if (algorithm()->parameter(head) || algorithm()->parameter(path))
			continue;
		if (std::find(m_excludedSettings.begin(), m_excludedSettings.end(), path) == m_excludedSettings.end())
			paths.push_back(path);
	}
	if (paths.empty() || paths.size() > kMaxSettingFields)
		return;
	if (!m_settingsBox)
	{
		m_settingsBox = new QGroupBox(tr("Settings"), this);
		m_settingsBox->setObjectName("settings");
		auto* boxLayout = new QVBoxLayout(m_settingsBox);
		m_settingsForm = new QFormLayout;
		m_settingsForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
		m_settingsForm->setRowWrapPolicy(QFormLayout::WrapLongRows);
		boxLayout->addLayout(m_settingsForm);
		m_settingsNote = new QLabel(m_settingsBox);
		m_settingsNote->setObjectName("settingsNote");
		m_settingsNote->setWordWrap(true);
		m_settingsNote->hide();
		boxLayout->addWidget(m_settingsNote);
		m_layout->insertWidget(m_layout->indexOf(m_form) + 1, m_settingsBox);
	}
	m_settingsBox->show();
	for (const std::string& path : paths)
	{
		const auto [block, key] = splitSettingPath(path);
		const Properties* holder = settingBlock(current, block, false);
		if (!holder)
			continue;
		const QString value = QString::fromStdString(holder->paramText(key).value_or(""));
		if (QLineEdit* edit = settingEdit(path))
		{
			edit->setText(value);
			continue;
		}
		auto* edit = new QLineEdit(value, m_settingsBox);
		edit->setObjectName(QString::fromStdString(path));
		if (const std::string meaning = holder->paramAttribute(key, "label"); !meaning.empty())
			edit->setToolTip(QString::fromStdString(meaning));
		if (m_liveUpdate)
			connect(edit, &QLineEdit::editingFinished, this, [this] { applySettings(); });
		m_settingsForm->addRow(QString::fromStdString(path), edit);
		m_settingEdits[path] = edit;
	}
}

bool DefaultAlgorithmController::applySettings()
{
	m_settingsRefused = false;
	if (m_settingEdits.empty())
		return true;
	Properties current = AcceptedSettings::of(*algorithm());
	Properties changed;
	std::set<std::string> touchedBlocks;
	// In a block an empty field is a key not given (a fan's optional angle,
	// or the older "linear" that would override its "geometry").
	std::set<std::string> emptied;
	for (const auto& [path, edit] : m_settingEdits)
	{
		const auto [block, key] = splitSettingPath(path);
		const Properties* holder = settingBlock(current, block, false);
		const std::string text = edit->text().trimmed().toStdString();
		if (holder && holder->paramText(key).value_or("") == text)
			continue;
		Properties* target = settingBlock(changed, block, true);
		if (!block.empty())
			touchedBlocks.insert(block);
		if (!block.empty() && text.empty())
			emptied.insert(path);
		else
			target->setParamText(key, text);
	}
	if (changed.paramKeys().empty() && changed.subPropertiesList().empty())
		return true;
	// A block (a fan, say) may be taken whole or not at all: its unchanged
	// keys go along with the changed ones.
	for (const std::string& block : touchedBlocks)
		if (const Properties* shown = settingBlock(current, block, false))
		{
			Properties* target = settingBlock(changed, block, true);
			for (const std::string& key : shown->paramKeys())
				if (const std::string text = shown->paramText(key).value_or("");
					!target->hasParam(key) && !text.empty() && !emptied.count(block + "/" + key))
					target->setParamText(key, text);
		}
	QString refused;
	{
		SettingRefusals::Collector collector;
		changed.clearReadMarks();
		algorithm()->configure(&changed);
		refused = refusalText(collector, changed);
		m_settingsRefused = !collector.refusals().empty() || !changed.readProblems().empty();
	}
	m_settingsNote->setText(refused);
	m_settingsNote->setVisible(!refused.isEmpty());
	refreshSettings();
	return refused.isEmpty();
}

void DefaultAlgorithmController::applyEdits()
{
	m_form->apply();
	applySettings();
}

int DefaultAlgorithmController::compute()
{
	m_failureReason.clear();
	applyEdits();
	// A value the algorithm did not take would leave it computing with its
	// old one, as if the field had never been typed into. Nothing ran, so
	// nothing is announced as computed.
	if (m_settingsRefused)
	{
		m_statusLabel->setText(tr("Not computed: a setting was not taken (see Settings)."));
		return Algorithm::InvalidInput;
	}
	const QString missing = missingBeforeCompute();
	if (!missing.isEmpty())
	{
		m_failureReason = missing;
		m_statusLabel->setText(tr("Not computed: %1").arg(missing));
		Log::log(Log::Warning, "", tr("Not computed: %1").arg(missing).toStdString());
		return Algorithm::IncompleteInput;
	}
	// What the algorithm logs on its way to a failure is the reason the
	// panel and the status bar give, rather than the status's bare name.
	const PanelRun run = computeFromPanel(*algorithm());
	const int status = run.status;
	// An algorithm that says what it did (the new size of what it cropped)
	// is quoted; the others are just done.
	if (status == Algorithm::Success)
	{
		const std::string said = algorithm()->statusMeaning();
		m_statusLabel->setText(said != Algorithm::statusText(Algorithm::Success) ? QString::fromStdString(said) : tr("Done."));
	}
	else
	{
		m_failureReason = QString::fromStdString(run.reason);
		m_statusLabel->setText(tr("Failed: %1").arg(m_failureReason));
	}
	emit computed(status);
	if (status == Algorithm::Success && m_closeAfterCompute)
		emit closeRequested();
	return status;
}

}    // namespace Talvoren

/*
 * Runs an algorithm on behalf of a panel and turns a failed run into text for the user. A run
 * gathers the status and the logged problems, and a reason is composed unless the status is
 * success. The display functions share one label, looked up by object name among the panel's
 * direct children, so no pointer to it is kept here.
 */
#include "sdk/gui/PanelRun.h"

#include "sdk/core/Log.h"
#include "sdk/core/LoggedProblems.h"
#include "sdk/gui/AlgorithmPanelHost.h"
#include "sdk/lib/Algorithm.h"

#include <QLabel>
#include <QLayout>
#include <QWidget>

#include <exception>

namespace Talvoren {

namespace {

constexpr const char* kFailureLine = "panelFailureLine";

QLabel* failureLine(const QWidget* panel)
{
	return panel ? panel->findChild<QLabel*>(kFailureLine, Qt::FindDirectChildrenOnly) : nullptr;
}

}    // namespace

PanelRun computeFromPanel(Algorithm& algorithm)
{
	PanelRun run;
	run.status = Algorithm::Error;
	std::string logged;
	{
		LoggedProblems problems;
		try
		{
			// An exception skips the status line, so the Error set above stands; its text is
			// logged while `problems` still lives and can thus become the reason.
			algorithm.compute();
			run.status = algorithm.status();
		}
		catch (const std::exception& e)
		{
			// A panel is no place to end the host: the failure goes to the user.
			Log::log(Log::Error, "", std::string("The computation failed: ") + e.what());
		}
		logged = problems.reason();
	}
	if (run.status != Algorithm::Success)
		run.reason = failureReason(algorithm, run.status, logged);
	return run;
}

std::string failureReason(const Algorithm& algorithm, int status, const std::string& logged)
{
	// An algorithm's own meaning says most; else what it logged; else the status.
	const std::string said = status == algorithm.status() ? algorithm.statusMeaning() : Algorithm::statusText(status);
	// After an exception `status` can differ from the algorithm's own; `said` is then the plain
	// status text, and the logged text goes first.
	std::string reason = said != Algorithm::statusText(status) ? said : logged;
	if (reason.empty())
		reason = "the algorithm reported \"" + said + "\" without a reason";
	if (reason.back() != '.')
		reason += '.';
	return reason;
}

void showPanelFailure(QWidget* panel, AlgorithmPanelHost* host, const std::string& line)
{
	if (host)
		host->showStatusMessage(line, 0);
	if (!panel)
		return;
	QLabel* label = failureLine(panel);
	if (!label)
	{
		label = new QLabel(panel);
		label->setObjectName(kFailureLine);
		label->setWordWrap(true);
		label->setTextInteractionFlags(Qt::TextSelectableByMouse);
		if (panel->layout())
			panel->layout()->addWidget(label);
	}
	label->setText(QString::fromStdString(line));
	label->show();
}

void clearPanelFailure(QWidget* panel)
{
	if (QLabel* label = failureLine(panel))
	{
		label->clear();
		label->hide();
	}
}

std::string panelFailureText(const QWidget* panel)
{
	const QLabel* label = failureLine(panel);
	// Tests isHidden, not isVisible: a label in a panel that is not itself on screen still reports
	// its text.
	return label && !label->isHidden() ? label->text().toStdString() : std::string();
}

}    // namespace Talvoren

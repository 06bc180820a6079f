#include "host/GuiCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "host/MainWindow.h"
#include "host/RunCommand.h"
#include "host/ViewCommand.h"
#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

namespace Talvoren::Host {

namespace {

bool hasDisplay()
{
	for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
		if (const char* value = std::getenv(variable); value && *value)
			return true;
	return false;
}

/// Draws the application's other visible windows (a panel's optimiser
/// dialog, say) into the main window's picture where a desktop shows them,
/// so that the picture holds every control a user sees.
void drawOtherWindows(QImage& shot, const QWidget& window)
{
	QPainter painter(&shot);
	for (QWidget* top : QApplication::topLevelWidgets())
	{
		if (top == &window || !top->isVisible() || top == QApplication::activeModalWidget() || !qobject_cast<QDialog*>(top))
			continue;
		painter.drawPixmap(top->geometry().topLeft() - window.geometry().topLeft(), top->grab());
	}
}

}    // namespace

GuiCommand::GuiCommand(const CommandLine& line, std::ostream& err) : m_line(line), m_err(err) {}

int GuiCommand::execute()
{
	const bool screenshot = !m_line.screenshot.empty();
	for (const std::string& input : m_line.inputs)
		if (screenshot && RunCommand::sameFile(m_line.screenshot, input))
		{
			m_err << fmt::format("talvoren: Will not write {}: it is an input file, which the picture would replace; write to another file. "
			                     "Nothing was shown.\n",
				m_line.screenshot);
			return Host::UsageError;
		}
	if (!hasDisplay())
	{
		if (!screenshot)
		{
			m_err << "talvoren: there is no display to show the window on (DISPLAY is not set). Run it on a desktop, under "
			         "\"xvfb-run -a\", or with --screenshot PNG for its picture alone.\n";
			return Host::InputError;
		}
		// A picture needs no screen: Qt draws it in memory.
		setenv("QT_QPA_PLATFORM", "offscreen", 1);
	}

	// Qt keeps argc and argv for the application's lifetime.
	static int argc = 1;
	static char name[] = "talvoren";
	static char* argv[] = {name, nullptr};
	std::unique_ptr<QApplication> ownApplication;
	if (!QApplication::instance())
		ownApplication = std::make_unique<QApplication>(argc, argv);

	// Files are read and changed before anything is shown, so that every view
	// starts on the data as the settings leave it.
	std::vector<std::string> failures;
	std::vector<OwningDataList> loaded;
	std::vector<std::string> loadedFrom;
	std::vector<SharedImageSet*> sets;
	for (const std::string& input : m_line.inputs)
	{
		try
		{
			loaded.push_back(DataFiles::loadForViews(input));
			loadedFrom.push_back(input);
		}
		catch (const std::exception& e)
		{
			m_err << "talvoren: " << e.what() << "\n";
			failures.push_back(e.what());
			continue;
		}
		const std::string stem = std::filesystem::path(input).stem().string();
		for (Data* item : loaded.back())
			if (item->name().empty())
				item->setName(stem);
		for (SharedImageSet* set : loaded.back().getImages())
			sets.push_back(set);
	}
	if (const int refused = ViewCommand::applySettings(m_line.settings, sets, m_err); refused != Host::Success)
		return refused;

	int status = Host::Success;
	{
		MainWindow window;
		bool failed = !failures.empty();
		for (const std::string& failure : failures)
			window.showStatusMessage(failure, 0);
		std::vector<Data*> all;
		for (size_t n = 0; n < loaded.size(); ++n)
		{
			OwningDataList& list = loaded[n];
			window.warnOfUnplacedClouds(list, loadedFrom[n]);
			for (Data* item : list)
				all.push_back(item);
			window.addData(std::move(list), {}, {});
		}
		// Read from files as they are there: nothing to save on quitting.
		for (Data* item : all)
			window.markSaved(*item);
		window.selectData(DataList(all));
		window.readPixelsLeftInFiles(all);

		// A panel may ask something as soon as it opens (the export panel
		// asks for its file), in a modal dialog whose event loop would never
		// give the control back. The picture is then taken with the dialog on
		// the window once the views are drawn, and the dialog is cancelled,
		// so that nothing is written and the command ends.
		std::optional<QImage> picture;
		QElapsedTimer sinceShown;
		sinceShown.start();
		QTimer modalWatch;
		if (screenshot)
		{
			modalWatch.setInterval(50);
			QObject::connect(&modalWatch, &QTimer::timeout, [&] {
				QWidget* modal = QApplication::activeModalWidget();
				if (!modal || modal == &window)
					return;
				if (!picture && !window.viewsDrawn() && sinceShown.elapsed() < 120000)
					return;
				if (!picture)
				{
					QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB888);
					QPainter painter(&shot);
					painter.drawPixmap(modal->geometry().topLeft() - window.geometry().topLeft(), modal->grab());
					painter.end();
					picture = shot;
				}
				if (auto* dialog = qobject_cast<QDialog*>(modal))
					dialog->reject();
				else
					modal->close();
			});
			modalWatch.start();
		}

		// Panels size their previews and GPU images by the views they draw
		// in: they open once the window is laid out and the views have sizes.
		window.show();
		window.waitForLayout(10000);
		for (const std::string& id : m_line.openAlgorithms)
			if (!window.openAlgorithm(id, DataList(all)))
				failed = true;
		for (const std::string& panel : m_line.dataPanels)
			if (!window.openDataPanel(panel))
				failed = true;

		if (!screenshot)
			status = QApplication::exec();
		else if (!window.waitForFirstPaint(120000) && !picture)
		{
			m_err << "talvoren: the window was not drawn within two minutes; no picture was written.\n";
			status = Host::OutputError;
		}
		else
		{
			modalWatch.stop();
			if (!picture)
			{
				picture = window.grab().toImage().convertToFormat(QImage::Format_RGB888);
				drawOtherWindows(*picture, window);
			}
			if (!picture->save(QString::fromStdString(m_line.screenshot), "PNG"))
			{
				m_err << fmt::format("talvoren: cannot write the picture {}.\n", m_line.screenshot);
				status = Host::OutputError;
			}
			else if (failed)
				status = Host::InputError;
		}
	}
	return status;
}

}    // namespace Talvoren::Host

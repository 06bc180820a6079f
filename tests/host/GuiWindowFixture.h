#pragma once
// The desktop application's window in-process, with the US plug-in loaded,
// on the demo's data: for the window's tests.
#include "host/MainWindow.h"
#include "host/ViewRenderer.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewWidget.h"
#include "sdk/lib/PluginLoader.h"
#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/support/TestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <string>

namespace Talvoren::Test {

/// The demo's data, made once: the phantom volume, a short recording of it
/// imported as a sweep, and the US plug-in loaded into this process (with the
/// other plug-ins beside the program, once for the host's commands run here).
struct GuiData
{
	TemporaryDirectory folder;
	std::string phantom;
	std::string sweep;
	std::string error;

	GuiData()
	{
		const std::string scan = (folder / "scan").string();
		ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan, "--frames", "12"});
		if (r.exitCode != 0)
		{
			error = "talvoren-phantom: " + r.err;
			return;
		}
		phantom = scan + "/phantom.mha";
		sweep = (folder / "sweep.tvf").string();
		r = runHost({"run", "US.FreehandUSFileIo", "--config", scan + "/import.xml", "--set", "location=" + scan + "/recording.mha", "-o", sweep});
		if (r.exitCode != 0)
			error = "import: " + r.err;
		if (!hostPluginsHere().load({TALVOREN_US_PLUGIN}, true).empty() || !hostPluginsHere().plugin("Talvoren.US"))
			error = "The US plug-in did not load.";
	}
};

inline GuiData& guiData()
{
	static GuiData* data = new GuiData;
	return *data;
}

class GuiWindowTest : public ViewFixture
{
public:
	void SetUp() override
	{
		ViewFixture::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_EQ(guiData().error, "");
	}

	static GUI::ViewWidget* widgetOf(Host::MainWindow& window, GUI::View* view) { return window.display().group(view)->viewWidget(view); }

	static QImage rgb(const Host::Picture& picture)
	{
		QImage image(picture.width, picture.height, QImage::Format_RGB888);
		for (int y = 0; y < picture.height; ++y)
			for (int x = 0; x < picture.width; ++x)
				image.setPixel(x, y, qRgb(picture.at(x, y, 0), picture.at(x, y, 1), picture.at(x, y, 2)));
		return image;
	}

	static bool uniform(const QImage& image)
	{
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
				if (image.pixel(x, y) != image.pixel(0, 0))
					return false;
		return true;
	}

	static int dataCount(Host::MainWindow& window) { return window.dataModel().size(); }
};

}    // namespace Talvoren::Test

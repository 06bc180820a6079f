// Clipboard text pasted into the frame geometry editor: whatever the text, the
// paste either installs a geometry that the editor shows and copies back to the
// same geometry, or logs the deserialisation message and changes nothing. The
// editor runs for real on Qt's offscreen platform with its own clipboard.
#include "sdk/core/Log.h"
#include "us/display/FrameGeometryWidget.h"

#include <QApplication>
#include <QClipboard>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace Talvoren;
using namespace Talvoren::US;

QApplication& application()
{
	static int argc = 1;
	static char name[] = "fuzz_frame_geometry_paste";
	static char* argv[] = {name, nullptr};
	static QApplication* app = [] {
		qputenv("QT_QPA_PLATFORM", "offscreen");
		return new QApplication(argc, argv);
	}();
	return *app;
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;
	application();
	static FrameGeometryWidget* widget = new FrameGeometryWidget;

	const std::string text(reinterpret_cast<const char*>(data), size);
	const std::string before = FrameGeometryWidget::geometryToText(*widget->frameGeometry());
	int emitted = 0;
	const auto connection = QObject::connect(widget, &FrameGeometryWidget::frameGeometryChanged, [&](const FrameGeometry&) { ++emitted; });
	QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
	widget->pasteFrameGeometry();
	QObject::disconnect(connection);

	const std::unique_ptr<FrameGeometry> after = widget->frameGeometry();
	if (emitted == 0 && FrameGeometryWidget::geometryToText(*after) != before)
		std::abort();    // a refused paste changed the geometry
	// What the editor holds copies back to itself, so Copy then Paste is stable.
	const std::string copied = FrameGeometryWidget::geometryToText(*after);
	const std::unique_ptr<FrameGeometry> again = FrameGeometryWidget::geometryFromText(copied);
	if (!again || !(again->coordinateSystem() == after->coordinateSystem()) || again->isLinear() != after->isLinear())
		std::abort();
	return 0;
}

#pragma once

#include <QApplication>

namespace Talvoren::Test {

/// The one application object widgets need, created on first use on the
/// platform the environment names (offscreen in the test environment). A
/// missing platform plug-in ends the test program, so it fails, never skips.
inline QApplication& guiApplication()
{
	static int argc = 1;
	static char name[] = "talvoren-tests";
	static char* argv[] = {name, nullptr};
	static QApplication* application = new QApplication(argc, argv);
	return *application;
}

}    // namespace Talvoren::Test

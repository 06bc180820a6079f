/*
 * The count rises before the check for a QApplication, so beeps in a process without one count
 * too.
 */
#include "sdk/gui/Beep.h"

#include <QApplication>

#include <atomic>

namespace Talvoren {

namespace {

std::atomic<int> beeps{0};

}    // namespace

void Beep::beep()
{
	++beeps;
	if (qobject_cast<QApplication*>(QCoreApplication::instance()))
		QApplication::beep();
}

int Beep::count()
{
	return beeps.load();
}

void Beep::resetCount()
{
	beeps = 0;
}

}    // namespace Talvoren

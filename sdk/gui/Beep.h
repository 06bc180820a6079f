#pragma once

namespace Talvoren {

/// The application's warning sound (`QApplication::beep`). Each call is
/// counted, so that tests (and machines without a sound device) can tell
/// that a warning was given.
class Beep
{
public:
	static void beep();
	/// How many times `beep` was called since the start or the last reset.
	static int count();
	static void resetCount();
};

}    // namespace Talvoren

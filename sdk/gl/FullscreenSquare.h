#pragma once

namespace Talvoren::GL {

/// The square covering the whole viewport: corners (-1, -1) to (1, 1) at
/// vertex location 0, texture coordinates (0, 0) to (1, 1) at location 1.
/// Each thread's context keeps its own copy.
class FullscreenSquare
{
public:
	/// Draws the square as two triangles with the current program.
	static void drawFilled();
	/// Draws the square's border as a closed line through its four corners
	/// (same attributes), for outlines of frames placed by a program's matrices.
	static void drawOutline();
};

}    // namespace Talvoren::GL

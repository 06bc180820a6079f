#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <vector>

class QImage;

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Host {

/// An 8-bit picture, row by row, 1 (grey) or 3 (RGB) channels.
struct Picture
{
	int width = 0;
	int height = 0;
	int channels = 1;
	std::vector<uint8_t> pixels;

	uint8_t& at(int x, int y, int c = 0) { return pixels[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels) + size_t(c)]; }
	uint8_t at(int x, int y, int c = 0) const { return pixels[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels) + size_t(c)]; }
};

/// What a user looks at first, as a picture: for a volume its three middle
/// orthogonal slices side by side (x-y, x-z, y-z), for 2D frames the focus
/// frame, each drawn by a 2D view of the display library. Pixels are drawn
/// square in millimetres (the finer spacing wins), through the set's 2D
/// display options: unless the set brings its own, 8-bit data keeps its
/// values and other data is stretched from its minimum to its maximum.
/// Three- and four-channel 8-bit data is shown in colour. A 2D frame gets
/// the outlines registered for it (an ultrasound fan) drawn over it, which
/// makes the picture a colour one.
class ViewRenderer
{
public:
	/// Longest side of one slice in the picture; larger slices are scaled down.
	static constexpr int maxSide = 2048;
	/// Black columns between two slices.
	static constexpr int gap = 4;
	/// Colour of the outlines that libraries register for frames (FrameOutlineRegistry).
	static constexpr uint8_t outlineColour[3] = {255, 200, 0};

	/// Colour of the marks drawn over a frame (`render` with marks).
	static constexpr uint8_t markColour[3] = {0, 255, 255};
	/// Diameter of a mark in the picture's pixels.
	static constexpr int markSize = 3;

	/// Throws std::invalid_argument for an empty set or one without pixels in
	/// memory, std::runtime_error when no OpenGL context can be had.
	static Picture render(const SharedImageSet& set);
	/// The focus frame of a set of 2D frames as `render` draws it, fitted into
	/// width × height pixels (its pixels square in millimetres), with `marks`
	/// (points in the frame's image coordinates, millimetres about its centre)
	/// drawn over it as round dots of `markColour`. Throws as `render`, and
	/// std::invalid_argument for a volume.
	static Picture renderFrame(const SharedImageSet& set, const std::vector<Eigen::Vector3d>& marks, int width, int height);

	/// Pictures next to each other, top-aligned, with `gap` black columns
	/// between them; grey pictures become colour ones beside colour pictures.
	static Picture sideBySide(const std::vector<Picture>& pictures, int gap);

	/// Pictures below each other, left-aligned, with `gap` black rows
	/// between them; grey pictures become colour ones beside colour pictures.
	static Picture stacked(const std::vector<Picture>& pictures, int gap);

	/// The first `channels` channels (1 or 3) of a view's RGBA picture.
	static Picture fromImage(const QImage& image, int channels);
};

}    // namespace Talvoren::Host

#pragma once

#include "sdk/gl/ViewState.h"

#include <Eigen/Core>

#include <list>
#include <memory>
#include <string>
#include <utility>

namespace Talvoren {
class GlImage;
}

namespace Talvoren::GL {

class Program;
class VertexBuffer;

/// Writes text into the current framebuffer with FreeType, in the font
/// "DejaVu Sans" (fonts-dejavu-core). Text is measured and placed in
/// viewport pixels with the origin at the top left, y down, as in the
/// pictures views hand back; sizes are multiplied by dpiScale().
///
/// Alignment codes say which point of the text's box lands on the pixel:
/// one horizontal code, AlignLeft 0x1, AlignRight 0x2 or AlignHCenter 0x4,
/// combined (bitwise or) with one vertical code, AlignTop 0x20 (the box's
/// top: the font's ascender), AlignBottom 0x40 (its bottom: the descender),
/// AlignVCenter 0x80 or AlignBaseline 0x100. Left and baseline apply when a
/// direction has no code. The values are those Qt uses for the same words.
class TextRenderer
{
public:
	enum Alignment : int
	{
		AlignLeft = 0x1,
		AlignRight = 0x2,
		AlignHCenter = 0x4,
		AlignTop = 0x20,
		AlignBottom = 0x40,
		AlignVCenter = 0x80,
		AlignBaseline = 0x100,
	};

	/// Text `pixelSize` pixels high (the font's em). Throws std::runtime_error
	/// when FreeType or the font cannot be loaded.
	explicit TextRenderer(double pixelSize = 13.0);
	~TextRenderer();
	TextRenderer(const TextRenderer&) = delete;
	TextRenderer& operator=(const TextRenderer&) = delete;

	/// Where the font was found.
	const std::string& fontFile() const { return m_fontFile; }
	double pixelSize() const { return m_pixelSize; }

	/// Width (the glyphs' advances) and height (ascender to descender) in pixels.
	Eigen::Vector2i measure(const std::string& text) const;
	/// The font's ascender and descender (negative below the baseline) in pixels.
	int ascender() const;
	int descender() const;

	/// Draws UTF-8 text (Latin-1 characters; others are skipped) with its
	/// aligned point at `pixel` of the view's viewport, blended over what is
	/// there. Needs a current context.
	void draw(const std::string& text, const Eigen::Vector2d& pixel, const ViewState& view, const Eigen::Vector4d& rgba,
	          int alignment = AlignLeft | AlignBaseline);

private:
	struct Face;
	/// The text as one 8-bit coverage image, made once per text and kept for a while.
	const GlImage& textImage(const std::string& text);

	std::unique_ptr<Face> m_face;
	std::string m_fontFile;
	double m_pixelSize;
	std::unique_ptr<Program> m_program;
	std::unique_ptr<VertexBuffer> m_quad;
	void* m_quadContext = nullptr;
	std::list<std::pair<std::string, std::unique_ptr<GlImage>>> m_cache;    // most recent first
};

}    // namespace Talvoren::GL

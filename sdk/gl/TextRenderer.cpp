/*
 * Rasterises a string on the CPU into a one-channel coverage image and blends that image over the
 * framebuffer as a textured rectangle. The constructor finds and opens the font; draw gets the
 * image from textImage, turns the aligned position into clip coordinates and draws two triangles
 * under a StateGuard. measure and textImage decode the text and round advances in the same way, so
 * the box fits the glyphs' pen positions. Loading a glyph overwrites the face's single glyph slot,
 * even from the const measure, so two threads must not use one instance at the same time.
 */
#include "sdk/gl/TextRenderer.h"

#include "sdk/gl/DpiScale.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace Talvoren::GL {

namespace {

// Where Debian's fonts-dejavu-core puts the font, and where other systems do.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
};

// Beyond this number the least recently used text loses its image.
constexpr size_t kCachedTexts = 64;

std::vector<char32_t> decodeUtf8(const std::string& text)
{
	std::vector<char32_t> result;
	for (size_t i = 0; i < text.size();)
	{
		const unsigned char c = static_cast<unsigned char>(text[i]);
		// The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
		// one, such as a stray continuation byte.
		int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
		if (length == 0 || i + size_t(length) > text.size())
		{
			++i;    // not UTF-8: skipped
			continue;
		}
		// The mask keeps the lead byte's payload. For the bytes C3 A9 the length is 2 and the mask
		// 0x1F, which leaves 3; the loop then forms (3 << 6) | 0x29 = 0xE9.
		char32_t code = length == 1 ? c : (c & (0x7F >> length));
		bool valid = true;
		for (int k = 1; k < length; ++k)
		{
			const unsigned char next = static_cast<unsigned char>(text[i + size_t(k)]);
			valid = valid && (next >> 6) == 0x2;
			code = (code << 6) | (next & 0x3F);
		}
		if (valid)
			result.push_back(code);
		i += size_t(length);
	}
	return result;
}

}    // namespace

// Owns the FreeType handles and releases the face before the library it came from. The null tests
// cover a TextRenderer constructor that threw before both were made.
struct TextRenderer::Face
{
	FT_Library library = nullptr;
	FT_Face face = nullptr;
	~Face()
	{
		if (face)
			FT_Done_Face(face);
		if (library)
			FT_Done_FreeType(library);
	}
	/// The glyph's advance in whole pixels (hinted), 0 for a glyph the font lacks.
	int advance(char32_t code) const
	{
		if (FT_Load_Char(face, code, FT_LOAD_DEFAULT) != 0)
			return 0;
		// FreeType advances are in 1/64 pixel, and adding 32 rounds to the nearest pixel: 7.5
		// pixels are 480, and (480 + 32) >> 6 is 8. textImage must round alike, or the glyphs
		// drift from the measured width.
		return int((face->glyph->advance.x + 32) >> 6);
	}
};

// A size that is not finite becomes 13. The clamp to 1..512 comes before the factor from
// dpiScale(), so m_pixelSize itself can lie outside that range. The first font file that exists is
// taken, and the others are not tried if it cannot be read.
TextRenderer::TextRenderer(double pixelSize)
    : m_face(std::make_unique<Face>())
    , m_pixelSize(std::clamp(std::isfinite(pixelSize) ? pixelSize : 13.0, 1.0, 512.0) * dpiScale())
{
	for (const char* file : kFontFiles)
		if (std::filesystem::exists(file))
		{
			m_fontFile = file;
			break;
		}
	if (m_fontFile.empty())
		throw std::runtime_error("The font \"DejaVu Sans\" is not installed (Debian package fonts-dejavu-core); views cannot write text.");
	if (FT_Init_FreeType(&m_face->library) != 0)
		throw std::runtime_error("FreeType could not be started; views cannot write text.");
	if (FT_New_Face(m_face->library, m_fontFile.c_str(), 0, &m_face->face) != 0)
		throw std::runtime_error("The font file " + m_fontFile + " could not be read; views cannot write text.");
	// A width of 0 tells FreeType to use the height for both.
	FT_Set_Pixel_Sizes(m_face->face, 0, static_cast<FT_UInt>(std::lround(m_pixelSize)));
}

TextRenderer::~TextRenderer() = default;

int TextRenderer::ascender() const { return int(m_face->face->size->metrics.ascender >> 6); }

int TextRenderer::descender() const { return int(m_face->face->size->metrics.descender >> 6); }

Eigen::Vector2i TextRenderer::measure(const std::string& text) const
{
	int width = 0;
	for (char32_t code : decodeUtf8(text))
		width += m_face->advance(code);
	// The descender is negative, so subtracting it adds the part below the baseline: 12 and -3
	// give a height of 15.
	return {width, ascender() - descender()};
}

// The returned reference lasts only until a later call drops the entry from the cache.
const GlImage& TextRenderer::textImage(const std::string& text)
{
	for (auto it = m_cache.begin(); it != m_cache.end(); ++it)
		if (it->first == text)
		{
			// splice relinks the node without copying it, so the image stays where it is and the
			// match becomes the front entry.
			m_cache.splice(m_cache.begin(), m_cache, it);
			return *m_cache.front().second;
		}
	// One row per pixel from the ascender down to the descender, one column
	// per pixel of advance; glyph parts beyond the box are cut off.
	const Eigen::Vector2i size = measure(text).cwiseMax(Eigen::Vector2i(1, 1));
	std::vector<unsigned char> coverage(size_t(size.x()) * size_t(size.y()), 0);
	const int top = ascender();
	int pen = 0;
	FT_Face face = m_face->face;
	for (char32_t code : decodeUtf8(text))
	{
		if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0)
			continue;
		const FT_Bitmap& bitmap = face->glyph->bitmap;
		for (unsigned row = 0; row < bitmap.rows; ++row)
			for (unsigned column = 0; column < bitmap.width; ++column)
			{
				// bitmap_left may be negative, and bitmap_top counts upwards from the baseline:
				// with top 12 and bitmap_top 9 the glyph's first row lands in image row 3.
				const int x = pen + face->glyph->bitmap_left + int(column);
				const int y = top - face->glyph->bitmap_top + int(row);
				if (x < 0 || y < 0 || x >= size.x() || y >= size.y())
					continue;
				unsigned char& target = coverage[size_t(y) * size_t(size.x()) + size_t(x)];
				// Where glyphs overlap the stronger coverage wins; a sum could overflow the byte.
				// Rows are stepped by pitch because FreeType's rows may be longer than the bitmap
				// is wide.
				target = std::max(target, bitmap.buffer[ptrdiff_t(row) * bitmap.pitch + ptrdiff_t(column)]);
			}
		pen += int((face->glyph->advance.x + 32) >> 6);
	}
	auto image = std::make_unique<GlImage>(Eigen::Vector3i(size.x(), size.y(), 1), 1, GL_UNSIGNED_BYTE, coverage.data(), GlImage::Kind::Texture2D);
	m_cache.emplace_front(text, std::move(image));
	// The new entry is at the front, so trimming the back cannot drop the image about to be
	// returned.
	if (m_cache.size() > kCachedTexts)
		m_cache.pop_back();
	return *m_cache.front().second;
}

void TextRenderer::draw(const std::string& text, const Eigen::Vector2d& pixel, const ViewState& view, const Eigen::Vector4d& rgba, int alignment)
{
	if (text.empty() || !pixel.allFinite())
		return;
	// Built on the first draw, since the constructor needs no context. If that fails nothing is
	// drawn, and the next call tries again.
	if (!m_program)
	{
		m_program = Program::createVertexFragment("TalvorenGL/FullscreenSquare.vert", "TalvorenGL/Text.frag");
		if (!m_program)
			return;
	}
	const GlImage& image = textImage(text);
	const double width = image.width();
	double left = pixel.x();
	if (alignment & AlignRight)
		left -= width;
	else if (alignment & AlignHCenter)
		left -= 0.5 * width;
	// y grows downwards here. With ascender 12 and descender -3, top alignment moves the baseline
	// down by 12, bottom moves it up by 3 and centre moves it down by 4.5.
	double baseline = pixel.y();
	if (alignment & AlignTop)
		baseline += ascender();
	else if (alignment & AlignBottom)
		baseline += descender();
	else if (alignment & AlignVCenter)
		baseline += 0.5 * (ascender() + descender());
	// Whole pixels keep the glyphs as FreeType drew them.
	const double x0 = std::round(left);
	const double y0 = std::round(baseline) - ascender();
	const double vw = std::max(view.viewport[2], 1), vh = std::max(view.viewport[3], 1);
	// Clip coordinates run from -1 to 1 with y up, hence the flip: in an 800 by 600 viewport x0 =
	// 200 gives -0.5 and y0 = 150 gives 0.5.
	const float l = float(x0 / vw * 2.0 - 1.0), r = float((x0 + width) / vw * 2.0 - 1.0);
	const float t = float(1.0 - y0 / vh * 2.0), b = float(1.0 - (y0 + image.height()) / vh * 2.0);

	void* context = eglGetCurrentContext();
	// The quad's vertex array works only in the context that made it, and VertexBuffer throws in
	// another one, so a change of context needs a new quad.
	if (!m_quad || m_quadContext != context)
	{
		m_quad = std::make_unique<VertexBuffer>(GL_STREAM_DRAW);
		m_quadContext = context;
	}
	// Texture row 0 is the text's top row.
	m_quad->setAttributes({{2, {l, b, r, b, r, t, l, b, r, t, l, t}}, {2, {0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0}}});
	// These four groups must cover the state changed below; a further kind of change needs its
	// flag here, or it leaks to the caller.
	StateGuard guard(StateGuard::Blending | StateGuard::Viewport | StateGuard::Program | StateGuard::Textures);
	glViewport(view.viewport[0], view.viewport[1], view.viewport[2], view.viewport[3]);
	glEnable(GL_BLEND);
	// Alpha has a source factor of one so that an opaque target stays opaque: with the additive
	// equation, 0.5 over 1 gives 0.5 + 1 * 0.5 = 1.
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	m_program->enable();
	m_program->setArgument("u_text", &image);
	m_program->setArgument("u_color", rgba);
	m_quad->draw(GL_TRIANGLES);
	m_program->unbindImages(true);
	Program::disable();
}

}    // namespace Talvoren::GL

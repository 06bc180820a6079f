/*
 * Maps a CPU pixel type and a channel count to the OpenGL enums and byte sizes that a texture
 * needs for storage and transfer. forPixelType finds the type's row in kRows and picks the column
 * by channel count, while depthFormat fills in one fixed answer without the table. typeSize gives
 * forPixelType both byte sizes, so a type added to kRows needs a case there too.
 */
#include "sdk/gl/TextureFormat.h"

#include <epoxy/gl.h>

#include <stdexcept>
#include <string>

namespace Talvoren::GL {

namespace {

// Internal formats per channel count (index 0 for one channel).
struct Row
{
	unsigned pixelType;
	unsigned formats[4];
	// Selects the *_INTEGER transfer formats, which OpenGL demands for integer textures.
	bool integer;
};

// The first row with a matching type is used, so each type has one row. Doubles share the formats
// of single floats.
constexpr Row kRows[] = {
    {GL_UNSIGNED_BYTE, {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8}, false},
    {GL_BYTE, {GL_R8_SNORM, GL_RG8_SNORM, GL_RGB8_SNORM, GL_RGBA8_SNORM}, false},
    {GL_UNSIGNED_SHORT, {GL_R16, GL_RG16, GL_RGB16, GL_RGBA16}, false},
    {GL_SHORT, {GL_R16_SNORM, GL_RG16_SNORM, GL_RGB16_SNORM, GL_RGBA16_SNORM}, false},
    {GL_UNSIGNED_INT, {GL_R32UI, GL_RG32UI, GL_RGB32UI, GL_RGBA32UI}, true},
    {GL_INT, {GL_R32I, GL_RG32I, GL_RGB32I, GL_RGBA32I}, true},
    {GL_HALF_FLOAT, {GL_R16F, GL_RG16F, GL_RGB16F, GL_RGBA16F}, false},
    {GL_FLOAT, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, false},
    {GL_DOUBLE, {GL_R32F, GL_RG32F, GL_RGB32F, GL_RGBA32F}, false},
};

constexpr unsigned kFloatFormats[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
constexpr unsigned kIntegerFormats[4] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};

}    // namespace

size_t TextureFormat::typeSize(unsigned pixelType)
{
	switch (pixelType)
	{
		case GL_BYTE:
		case GL_UNSIGNED_BYTE: return 1;
		case GL_SHORT:
		case GL_UNSIGNED_SHORT:
		case GL_HALF_FLOAT: return 2;
		case GL_INT:
		case GL_UNSIGNED_INT:
		case GL_FLOAT: return 4;
		case GL_DOUBLE: return 8;
		default: return 0;
	}
}

// imageBindable keeps its default of false, as depth formats cannot be bound to image units.
TextureFormat TextureFormat::depthFormat()
{
	TextureFormat f;
	f.pixelType = GL_FLOAT;
	f.channels = 1;
	f.internalFormat = GL_DEPTH_COMPONENT32F;
	f.format = GL_DEPTH_COMPONENT;
	f.transferType = GL_FLOAT;
	f.cpuBytesPerChannel = 4;
	f.gpuBytesPerChannel = 4;
	f.depth = true;
	return f;
}

TextureFormat TextureFormat::forPixelType(unsigned pixelType, int channels)
{
	if (channels < 1 || channels > 4)
		throw std::invalid_argument("A GPU image has 1 to 4 channels, not " + std::to_string(channels) + ".");
	for (const Row& row : kRows)
	{
		if (row.pixelType != pixelType)
			continue;
		TextureFormat f;
		f.pixelType = pixelType;
		f.channels = channels;
		// The range check above keeps this index within 0..3.
		f.internalFormat = row.formats[channels - 1];
		f.integer = row.integer;
		f.format = row.integer ? kIntegerFormats[channels - 1] : kFloatFormats[channels - 1];
		// Doubles make the two sizes differ: a four-channel pixel takes 32 bytes on the CPU and 16
		// on the GPU, so buffers for transfer must be sized by the GPU figure.
		f.transferType = pixelType == GL_DOUBLE ? GL_FLOAT : pixelType;
		f.cpuBytesPerChannel = typeSize(pixelType);
		f.gpuBytesPerChannel = typeSize(f.transferType);
		f.imageBindable = channels != 3;
		return f;
	}
	throw std::invalid_argument("The pixel type " + std::to_string(pixelType) + " has no GPU image format.");
}

}    // namespace Talvoren::GL

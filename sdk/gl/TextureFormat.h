#pragma once

#include <cstddef>

namespace Talvoren::GL {

/// How an image of a pixel type and channel count lives in a texture.
///
/// 8- and 16-bit integers are normalised formats (a shader reads 0..1, or
/// -1..1 for signed types); 32-bit integers are integer formats (read through
/// isampler/usampler); half and single floats are float formats. Doubles have
/// no texture format: they live as single floats and are converted on upload
/// and download.
struct TextureFormat
{
	unsigned pixelType = 0;         ///< the CPU side's type (GL_UNSIGNED_BYTE, ..., GL_DOUBLE)
	int channels = 0;
	unsigned internalFormat = 0;    ///< GL_R8, GL_RGBA32F, ...
	unsigned format = 0;            ///< GL_RED, GL_RG_INTEGER, ...
	unsigned transferType = 0;      ///< the type used to move pixels (GL_FLOAT for doubles)
	size_t cpuBytesPerChannel = 0;
	size_t gpuBytesPerChannel = 0;
	bool integer = false;
	/// Whether image load and store can use the format (no three-channel formats can).
	bool imageBindable = false;
	/// A depth buffer's format (32-bit float depth), for depth attachments.
	bool depth = false;

	/// Throws std::invalid_argument for an unknown pixel type or a channel count outside 1..4.
	static TextureFormat forPixelType(unsigned pixelType, int channels);
	/// The format of a depth image: one float channel of 32-bit float depth.
	static TextureFormat depthFormat();
	/// The size in bytes of one channel of a pixel type (0 when unknown).
	static size_t typeSize(unsigned pixelType);
};

}    // namespace Talvoren::GL

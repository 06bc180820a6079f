#pragma once

#include "sdk/gl/TextureFormat.h"
#include "sdk/lib/Image.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {

/// An image that lives in a texture of the GPU: 2D, 3D or a 2D array, of any
/// pixel type the platform knows (OpenGL type codes) with 1 to 4 channels.
///
/// Pixel data moves tightly packed, rows first, then slices (or layers), in
/// the pixel type given; doubles are held as single floats on the GPU. The
/// texture has one mip level, nearest filtering and clamp-to-edge wrapping
/// unless changed. Needs a current context (GL::ContextManager) for every call.
/// Half floats (GL_HALF_FLOAT) are a GPU-only type.
class GlImage : public Image
{
public:
	enum class Kind
	{
		Automatic,         ///< 2D for one slice, 3D otherwise
		Texture2D,
		Texture3D,
		Texture2DArray,    ///< slices are layers
	};

	/// A new texture of size (width, height, slices), with `data` uploaded when
	/// given. Throws std::invalid_argument for sizes below 1 or beyond what the
	/// context can hold and for unknown pixel types or channel counts.
	GlImage(const Eigen::Vector3i& size, int channels, unsigned pixelType, const void* data = nullptr, Kind kind = Kind::Automatic);
	/// A new texture of the descriptor's size, type and channels, with its
	/// spacing and value mapping; `data` uploaded when given.
	explicit GlImage(const ImageDescriptor& descriptor, Kind kind = Kind::Automatic, const void* data = nullptr);
	~GlImage() override;

	GlImage(const GlImage&) = delete;
	GlImage& operator=(const GlImage&) = delete;

	/// A 2D depth image (32-bit float depth, read and written as floats in
	/// 0..1), for depth attachments of framebuffers.
	static std::unique_ptr<GlImage> createDepth(int width, int height);

	/// Wraps an existing texture of the given size and format. With `takeOwnership`
	/// the texture is deleted with this image.
	static std::unique_ptr<GlImage> createFromExisting(unsigned texId, const Eigen::Vector3i& size, int channels, unsigned pixelType,
	                                                   Kind kind, bool takeOwnership);

	unsigned pixelType() const { return m_format.pixelType; }
	const GL::TextureFormat& format() const { return m_format; }
	Kind kind() const { return m_kind; }
	/// GL_TEXTURE_2D, GL_TEXTURE_3D or GL_TEXTURE_2D_ARRAY.
	unsigned target() const;
	unsigned texId() const { return m_texId; }
	unsigned internalFormat() const { return m_format.internalFormat; }
	bool isDepth() const { return m_format.depth; }
	/// Bytes of the pixel data on the CPU side (in the pixel type given).
	size_t byteSize() const;

	/// Replaces all pixels; `data` holds byteSize() bytes.
	void upload(const void* data);
	/// Replaces the pixels of slices [firstSlice, firstSlice + count); `data` holds their bytes.
	void uploadSlices(const void* data, int firstSlice, int count);
	/// Reads all pixels into `data`, which holds byteSize() bytes.
	void download(void* data) const;
	std::vector<unsigned char> download() const;

	/// GL_NEAREST, GL_LINEAR, ...
	void setFilter(unsigned minFilter, unsigned magFilter);
	/// GL_CLAMP_TO_EDGE, GL_REPEAT, ...
	void setWrap(unsigned wrap);

	/// Exchanges the textures (and with them size, type and channels) of two
	/// images; spacing and value mapping stay with each image.
	void swapTexID(GlImage& other);

	/// A texture view sharing this image's storage: for an array, `layers`
	/// layers from `firstLayer` (one layer gives a 2D image); for 2D and 3D
	/// images the whole texture. Writes through the view show in this image.
	std::unique_ptr<GlImage> createView(int firstLayer = 0, int layers = 1) const;

private:
	GlImage() = default;
	void allocate(const void* data);

	GL::TextureFormat m_format;
	Kind m_kind = Kind::Texture2D;
	unsigned m_texId = 0;
	bool m_owned = true;
};

}    // namespace Talvoren

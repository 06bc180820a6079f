/*
 * Holds an OpenGL texture together with the descriptor, format and kind that say how to read it.
 * The public constructors and createDepth go through allocate, which makes storage of one level;
 * createFromExisting wraps a texture made elsewhere, and createView builds on it. Uploads,
 * downloads and target() rely on descriptor, format, kind and texture name agreeing, so whatever
 * changes one has to change the others. The kind is resolved before it is stored and decides
 * between the 2D and 3D calls.
 */
#include "sdk/gl/GlImage.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren {

namespace {

// One slice becomes a 2D texture and more become a 3D one; an array has to be asked for.
GlImage::Kind resolveKind(GlImage::Kind kind, int slices)
{
	if (kind != GlImage::Kind::Automatic)
		return kind;
	return slices == 1 ? GlImage::Kind::Texture2D : GlImage::Kind::Texture3D;
}

// Automatic would end up as 2D here, so kinds are passed through resolveKind first.
unsigned targetOf(GlImage::Kind kind)
{
	switch (kind)
	{
		case GlImage::Kind::Texture3D: return GL_TEXTURE_3D;
		case GlImage::Kind::Texture2DArray: return GL_TEXTURE_2D_ARRAY;
		default: return GL_TEXTURE_2D;
	}
}

void checkSize(const Eigen::Vector3i& size, GlImage::Kind kind)
{
	if (size.minCoeff() < 1)
		throw std::invalid_argument(fmt::format("A GPU image needs at least one pixel along each axis, not {} x {} x {}.", size.x(), size.y(), size.z()));
	if (kind == GlImage::Kind::Texture2D && size.z() != 1)
		throw std::invalid_argument("A 2D GPU image has exactly one slice.");
	// The limits are the context's: a promised context is made now, and
	// without any the limits read 0, which would blame the image's size.
	if (!GL::ContextManager::hasCurrentContext())
		throw std::runtime_error("A GPU image cannot be made: no OpenGL context is current on this thread.");
	GLint limit = 0;
	if (kind == GlImage::Kind::Texture3D)
	{
		// The 3D limit holds for depth as well as width and height.
		glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &limit);
		if (size.maxCoeff() > limit)
			throw std::invalid_argument(fmt::format("A 3D GPU image can be at most {} pixels along an axis.", limit));
		return;
	}
	// For arrays this limit covers only width and height; the number of layers has its own below.
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
	if (size.x() > limit || size.y() > limit)
		throw std::invalid_argument(fmt::format("A 2D GPU image can be at most {} pixels wide and high.", limit));
	if (kind == GlImage::Kind::Texture2DArray)
	{
		glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &limit);
		if (size.z() > limit)
			throw std::invalid_argument(fmt::format("A GPU image array can have at most {} layers.", limit));
	}
}

}    // namespace

GlImage::GlImage(const Eigen::Vector3i& size, int channels, unsigned pixelType, const void* data, Kind kind)
    : Image(ImageDescriptor(static_cast<int>(pixelType), size, channels))
    , m_format(GL::TextureFormat::forPixelType(pixelType, channels))
    , m_kind(resolveKind(kind, size.z()))
{
	allocate(data);
}

GlImage::GlImage(const ImageDescriptor& descriptor, Kind kind, const void* data)
    : Image(descriptor)
    , m_format(GL::TextureFormat::forPixelType(static_cast<unsigned>(descriptor.pixelType()), descriptor.channels()))
    , m_kind(resolveKind(kind, descriptor.slices()))
{
	allocate(data);
}

void GlImage::allocate(const void* data)
{
	// Has to come before the first OpenGL call, as a deferred context may not exist yet.
	GL::ContextManager::provideDeferred();
	checkSize(dimensions(), m_kind);
	glCreateTextures(target(), 1, &m_texId);
	// This storage is immutable: size and format stay fixed and uploads only replace pixels.
	// createView depends on it, since glTextureView accepts only such textures.
	if (m_kind == Kind::Texture2D)
		glTextureStorage2D(m_texId, 1, m_format.internalFormat, width(), height());
	else
		glTextureStorage3D(m_texId, 1, m_format.internalFormat, width(), height(), slices());
	setFilter(GL_NEAREST, GL_NEAREST);
	setWrap(GL_CLAMP_TO_EDGE);
	if (const std::string errors = GL::Debug::takeErrors(); !errors.empty())
	{
		// The destructor does not run for an object whose constructor throws, so the texture is
		// deleted here.
		glDeleteTextures(1, &m_texId);
		throw std::runtime_error(fmt::format("Cannot create a {} x {} x {} GPU image: OpenGL reported {}.", width(), height(), slices(), errors));
	}
	// Without data the pixels are undefined until something writes them.
	if (data)
		upload(data);
}

GlImage::~GlImage()
{
	// Borrowed textures stay with their owner. Without a context to delete in, the name is left
	// alone.
	if (m_owned && m_texId && GL::ContextManager::ensureCurrentForRelease())
		glDeleteTextures(1, &m_texId);
}

std::unique_ptr<GlImage> GlImage::createDepth(int width, int height)
{
	// allocate reads descriptor, format and kind, so all three are filled in before it is called.
	std::unique_ptr<GlImage> image(new GlImage());
	image->m_descriptor = ImageDescriptor(Float, Eigen::Vector3i(width, height, 1), 1);
	image->m_format = GL::TextureFormat::depthFormat();
	image->m_kind = Kind::Texture2D;
	image->allocate(nullptr);
	return image;
}

std::unique_ptr<GlImage> GlImage::createFromExisting(unsigned texId, const Eigen::Vector3i& size, int channels, unsigned pixelType,
                                                     Kind kind, bool takeOwnership)
{
	// Size, channels and pixel type are taken from the caller and not compared with the texture;
	// only the name itself is checked.
	if (!glIsTexture(texId))
		throw std::invalid_argument(fmt::format("{} names no texture.", texId));
	std::unique_ptr<GlImage> image(new GlImage());
	image->m_descriptor = ImageDescriptor(static_cast<int>(pixelType), size, channels);
	image->m_format = GL::TextureFormat::forPixelType(pixelType, channels);
	image->m_kind = resolveKind(kind, size.z());
	checkSize(size, image->m_kind);
	image->m_texId = texId;
	// Set after the checks, so when one throws the texture still belongs to the caller.
	image->m_owned = takeOwnership;
	return image;
}

unsigned GlImage::target() const
{
	return targetOf(m_kind);
}

size_t GlImage::byteSize() const
{
	// Each factor is widened before multiplying: 2048 x 2048 x 1024 pixels are already 2^32, too
	// many for an int.
	return static_cast<size_t>(width()) * static_cast<size_t>(height()) * static_cast<size_t>(slices()) *
	       static_cast<size_t>(channels()) * m_format.cpuBytesPerChannel;
}

void GlImage::upload(const void* data)
{
	uploadSlices(data, 0, slices());
}

void GlImage::uploadSlices(const void* data, int firstSlice, int count)
{
	if (!data)
		throw std::invalid_argument("GlImage::uploadSlices was given no pixel data.");
	// With 10 slices, starting at 8 with a count of 3 would end at 11 and is refused.
	if (firstSlice < 0 || count < 1 || firstSlice + count > slices())
		throw std::invalid_argument(fmt::format("Slices {} to {} lie outside a GPU image of {} slices.", firstSlice, firstSlice + count - 1, slices()));
	const size_t values = static_cast<size_t>(width()) * height() * count * channels();
	// Declared outside the branch because `pixels` may point into it until the upload call below.
	std::vector<float> converted;
	const void* pixels = data;
	// OpenGL takes no doubles as texture data, so they are narrowed to float and lose precision.
	if (m_format.pixelType == GL_DOUBLE)
	{
		converted.resize(values);
		const auto* doubles = static_cast<const double*>(data);
		for (size_t i = 0; i < values; ++i)
			converted[i] = static_cast<float>(doubles[i]);
		pixels = converted.data();
	}
	// The default alignment of 4 would read a row of 5 one-byte pixels as 8 bytes, while the rows
	// here are tightly packed.
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	// With an unpack buffer bound, the pointer would be taken as an offset into that buffer.
	glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
	if (m_kind == Kind::Texture2D)
		glTextureSubImage2D(m_texId, 0, 0, 0, width(), height(), m_format.format, m_format.transferType, pixels);
	else
		glTextureSubImage3D(m_texId, 0, 0, 0, firstSlice, width(), height(), count, m_format.format, m_format.transferType, pixels);
	GL::Debug::checkAndThrow("GlImage::upload");
}

void GlImage::download(void* data) const
{
	if (!data)
		throw std::invalid_argument("GlImage::download was given no memory to write to.");
	const size_t values = static_cast<size_t>(width()) * height() * slices() * channels();
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	// As for uploads, a bound pack buffer would turn `data` into an offset.
	glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
	if (m_format.pixelType == GL_DOUBLE)
	{
		// The texture holds floats, so doubles come back with float precision only.
		std::vector<float> floats(values);
		glGetTextureImage(m_texId, 0, m_format.format, GL_FLOAT, static_cast<GLsizei>(values * sizeof(float)), floats.data());
		auto* doubles = static_cast<double*>(data);
		for (size_t i = 0; i < values; ++i)
			doubles[i] = floats[i];
	}
	else
	{
		glGetTextureImage(m_texId, 0, m_format.format, m_format.transferType, static_cast<GLsizei>(byteSize()), data);
	}
	GL::Debug::checkAndThrow("GlImage::download");
}

std::vector<unsigned char> GlImage::download() const
{
	std::vector<unsigned char> bytes(byteSize());
	download(bytes.data());
	return bytes;
}

// These are the texture's own settings; a sampler object bound to the same unit overrides them.
void GlImage::setFilter(unsigned minFilter, unsigned magFilter)
{
	glTextureParameteri(m_texId, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
	glTextureParameteri(m_texId, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(magFilter));
}

void GlImage::setWrap(unsigned wrap)
{
	glTextureParameteri(m_texId, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap));
	glTextureParameteri(m_texId, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap));
	glTextureParameteri(m_texId, GL_TEXTURE_WRAP_R, static_cast<GLint>(wrap));
}

// Exchanges the textures with all that describes their storage: ownership, size, pixel type,
// channels, format and kind. Spacing, shift and scale stay with each image, so a pass can write
// into a scratch image and swap the result in.
void GlImage::swapTexID(GlImage& other)
{
	std::swap(m_texId, other.m_texId);
	std::swap(m_owned, other.m_owned);
	// A copy, since the next line overwrites the dimensions it comes from.
	const Eigen::Vector3i size = dimensions();
	m_descriptor.setDimensions(other.dimensions());
	other.m_descriptor.setDimensions(size);
	const int type = m_descriptor.pixelType();
	m_descriptor.setPixelType(other.m_descriptor.pixelType());
	other.m_descriptor.setPixelType(type);
	const int channels = m_descriptor.channels();
	m_descriptor.setChannels(other.m_descriptor.channels());
	other.m_descriptor.setChannels(channels);
	std::swap(m_format, other.m_format);
	std::swap(m_kind, other.m_kind);
}

// Makes a second texture over the same pixels, so writes through either show in both. Only arrays
// use the two arguments; other kinds are viewed whole.
std::unique_ptr<GlImage> GlImage::createView(int firstLayer, int layers) const
{
	Kind viewKind = m_kind;
	Eigen::Vector3i viewSize = dimensions();
	GLuint minLayer = 0;
	GLuint numLayers = 1;
	if (m_kind == Kind::Texture2DArray)
	{
		if (firstLayer < 0 || layers < 1 || firstLayer + layers > slices())
			throw std::invalid_argument(fmt::format("Layers {} to {} lie outside a GPU image array of {} layers.", firstLayer, firstLayer + layers - 1, slices()));
		// One layer of an array can be sampled as a plain 2D texture. Three layers from 4 on stay
		// an array, whose layers 0 to 2 are the original's 4 to 6.
		viewKind = layers == 1 ? Kind::Texture2D : Kind::Texture2DArray;
		viewSize.z() = layers;
		minLayer = static_cast<GLuint>(firstLayer);
		numLayers = static_cast<GLuint>(layers);
	}
	// A view needs a name that was never bound, which glCreateTextures would not give.
	GLuint view = 0;
	glGenTextures(1, &view);
	glTextureView(view, targetOf(viewKind), m_texId, m_format.internalFormat, 0, 1, minLayer, numLayers);
	if (const std::string errors = GL::Debug::takeErrors(); !errors.empty())
	{
		glDeleteTextures(1, &view);
		throw std::runtime_error("Cannot create a view of a GPU image: OpenGL reported " + errors + ".");
	}
	// The view owns only its own name: deleting it leaves the shared pixels alive while another
	// texture uses them.
	auto image = createFromExisting(view, viewSize, channels(), pixelType(), viewKind, true);
	// The wrapper starts with a fresh descriptor, so spacing, shift and scale are carried over by
	// hand.
	image->setSpacing(spacing(), isMetric());
	image->setShiftScale(m_descriptor.shift(), m_descriptor.scale());
	// Filter and wrap belong to each texture name, not to the shared pixels, so the view gets the
	// settings allocate uses.
	image->setFilter(GL_NEAREST, GL_NEAREST);
	image->setWrap(GL_CLAMP_TO_EDGE);
	return image;
}

}    // namespace Talvoren

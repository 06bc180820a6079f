/*
 * Holds one image in memory, on the GPU or both, under a common descriptor, and brings each side
 * up to date when it is asked for. m_memValid and m_glValid tell which side is current; pixels
 * come from the delayed m_make function or from transfers through the installed backend. Whoever
 * writes pixels must then call setDirtyMem or setDirtyGl, or the other side keeps the old ones.
 * Methods ending in Locked take no image lock themselves and expect m_mutex to be held.
 */
#include "sdk/lib/SharedImage.h"

#include <Eigen/LU>

#include <stdexcept>

namespace Talvoren {

namespace {

// Guards the pointer only, not calls into the backend. Callers get their own shared pointer, which
// keeps a backend alive while another thread replaces it.
std::mutex s_backendMutex;
std::shared_ptr<SharedImage::GpuBackend> s_backend;

}    // namespace

void SharedImage::setGpuBackend(std::shared_ptr<GpuBackend> backend)
{
	std::lock_guard lock(s_backendMutex);
	s_backend = std::move(backend);
}

std::shared_ptr<SharedImage::GpuBackend> SharedImage::gpuBackend()
{
	std::lock_guard lock(s_backendMutex);
	return s_backend;
}

SharedImage::SharedImage(std::shared_ptr<MemImage> mem)
{
	if (!mem)
		throw std::invalid_argument("SharedImage: cannot hold a null memory image.");
	m_descriptor = mem->descriptor();
	m_mem = std::move(mem);
	m_memValid = true;
}

SharedImage::SharedImage(std::shared_ptr<GlImage> gl)
{
	if (!gl)
		throw std::invalid_argument("SharedImage: cannot hold a null GPU image.");
	auto backend = gpuBackend();
	if (!backend)
		throw std::invalid_argument("SharedImage: a GPU image needs the GL library's backend, and none is installed.");
	m_descriptor = backend->descriptor(*gl);
	m_gl = std::move(gl);
	m_glValid = true;
}

SharedImage::SharedImage(const ImageDescriptor& descriptor) : SharedImage(std::shared_ptr<MemImage>(MemImage::create(descriptor))) {}

SharedImage::SharedImage(const ImageDescriptor& descriptor, std::function<std::unique_ptr<MemImage>()> make)
    : m_make(std::move(make))
{
	if (!m_make)
		throw std::invalid_argument("SharedImage: cannot make its pixels without a function that makes them.");
	m_descriptor = descriptor;
	// The flag is set although m_mem is still null: pending pixels count as valid until
	// makeMemLocked runs.
	m_memValid = true;
}

SharedImage::~SharedImage() = default;

void SharedImage::makeMemLocked() const
{
	if (!m_make || m_mem)
		return;
	// Called once: a failure is not retried as if the pixels were there.
	auto make = std::move(m_make);
	m_make = nullptr;
	// Cleared until the pixels have passed the checks. After a failure the first access throws;
	// later ones find no function and get null, with the reason in memFailure().
	m_memValid = false;
	std::unique_ptr<MemImage> made;
	try
	{
		made = make();
	}
	catch (const std::exception& e)
	{
		m_makeFailure = e.what();
		throw;
	}
	if (!made || !made->descriptor().isPixelBufferCompatible(m_descriptor))
	{
		m_makeFailure = "the pixels of the image could not be made.";
		throw std::runtime_error("SharedImage: " + m_makeFailure);
	}
	// The descriptor wins over what the function set, since spacing and shift may have been
	// changed while the pixels were pending.
	made->setSpacing(m_descriptor.spacing(), m_descriptor.isMetric());
	made->setShiftScale(m_descriptor.shift(), m_descriptor.scale());
	m_mem = std::move(made);
	m_memValid = true;
}

std::unique_ptr<SharedImage> SharedImage::clone() const
{
	std::lock_guard lock(m_mutex);
	syncMemLocked();
	if (!m_mem)
		throw std::runtime_error("SharedImage::clone: the image has no memory representation to copy.");
	// The copy starts with memory only; its GPU image is made when first asked for.
	auto copy = std::make_unique<SharedImage>(m_mem->clone());
	copy->m_descriptor = m_descriptor;
	copy->m_mem->setSpacing(m_descriptor.spacing(), m_descriptor.isMetric());
	copy->m_matrix = m_matrix;
	copy->m_mask = m_mask;
	copy->m_deformation = m_deformation;
	return copy;
}

void SharedImage::syncMemLocked() const
{
	// Pending pixels are made first, then current memory is used, and only then is the GPU image
	// downloaded. Without a backend or after a failed download, m_mem and its flag stay as they
	// were.
	makeMemLocked();
	if (m_memValid && m_mem)
		return;
	if (!m_gl)
		return;
	auto backend = gpuBackend();
	if (!backend)
		return;
	std::unique_ptr<MemImage> downloaded = backend->download(*m_gl);
	if (!downloaded)
		return;
	downloaded->setSpacing(m_descriptor.spacing(), m_descriptor.isMetric());
	m_mem = std::move(downloaded);
	m_memValid = true;
}

void SharedImage::syncGlLocked()
{
	if (m_glValid && m_gl)
		return;
	makeMemLocked();
	if (!m_mem)
		return;
	auto backend = gpuBackend();
	if (!backend)
		return;
	// Refreshing in place keeps the GPU object others may hold; a new one is made only when the
	// backend cannot update it.
	if (m_gl && backend->update(*m_gl, *m_mem))
	{
		m_glValid = true;
		return;
	}
	if (auto uploaded = backend->upload(*m_mem))
	{
		backend->setSpacing(*uploaded, m_descriptor.spacing(), m_descriptor.isMetric());
		m_gl = std::move(uploaded);
		m_glValid = true;
	}
}

MemImage* SharedImage::mem()
{
	// The lock ends on return, so it does not cover use of the pixels. The raw pointer lasts only
	// while the image keeps this memory; sharedMem() lets a caller hold on to it.
	std::lock_guard lock(m_mutex);
	syncMemLocked();
	return m_mem.get();
}

const MemImage* SharedImage::mem() const
{
	std::lock_guard lock(m_mutex);
	syncMemLocked();
	return m_mem.get();
}

std::shared_ptr<MemImage> SharedImage::sharedMem()
{
	std::lock_guard lock(m_mutex);
	syncMemLocked();
	return m_mem;
}

GlImage* SharedImage::gl()
{
	std::lock_guard lock(m_mutex);
	syncGlLocked();
	return m_gl.get();
}

std::shared_ptr<GlImage> SharedImage::sharedGl()
{
	std::lock_guard lock(m_mutex);
	syncGlLocked();
	return m_gl;
}

bool SharedImage::isMemPending() const
{
	std::lock_guard lock(m_mutex);
	return m_make && !m_mem;
}

bool SharedImage::hasMem() const
{
	std::lock_guard lock(m_mutex);
	// Answers without making the pixels, so asking costs nothing.
	return m_mem != nullptr || m_make;
}

bool SharedImage::hasGl() const
{
	std::lock_guard lock(m_mutex);
	return m_gl != nullptr;
}

std::string SharedImage::memFailure() const
{
	std::lock_guard lock(m_mutex);
	return m_makeFailure;
}

bool SharedImage::isMemValid() const
{
	std::lock_guard lock(m_mutex);
	return (m_mem && m_memValid) || m_make;
}

bool SharedImage::isGlValid() const
{
	std::lock_guard lock(m_mutex);
	return m_gl && m_glValid;
}

void SharedImage::setDirtyMem()
{
	std::lock_guard lock(m_mutex);
	// Tied to the pointer, so the flag cannot claim pixels that do not exist.
	m_memValid = m_mem != nullptr;
	m_glValid = false;
}

void SharedImage::setDirtyGl()
{
	std::lock_guard lock(m_mutex);
	m_glValid = m_gl != nullptr;
	m_memValid = false;
	if (m_gl)
	{
		// The GPU pixels are newer now. A function left in place would run at the next mem() and
		// be preferred to the download.
		m_make = nullptr;
		m_makeFailure.clear();
	}
}

void SharedImage::syncMem()
{
	std::lock_guard lock(m_mutex);
	syncMemLocked();
}

void SharedImage::syncGl()
{
	std::lock_guard lock(m_mutex);
	syncGlLocked();
}

void SharedImage::sync()
{
	std::lock_guard lock(m_mutex);
	syncMemLocked();
	syncGlLocked();
}

bool SharedImage::uploadInto(std::shared_ptr<GlImage> target)
{
	if (!target)
		return false;
	auto backend = gpuBackend();
	if (!backend)
		return false;
	std::lock_guard lock(m_mutex);
	if (m_gl)
		return false;
	makeMemLocked();
	if (!m_mem || !m_memValid)
		return false;
	const int sameLayout = ImageDescriptor::CompareSize | ImageDescriptor::CompareSlices | ImageDescriptor::CompareChannels |
	                       ImageDescriptor::ComparePixelType;
	// The layout is compared first, so a target of another size or pixel type is never written.
	// Spacing is not compared and is set afterwards.
	if (!backend->descriptor(*target).isApprox(m_descriptor, sameLayout) || !backend->update(*target, *m_mem))
		return false;
	backend->setSpacing(*target, m_descriptor.spacing(), m_descriptor.isMetric());
	m_gl = std::move(target);
	m_glValid = true;
	return true;
}

bool SharedImage::releaseMem()
{
	std::lock_guard lock(m_mutex);
	// Memory is given up only while the GPU holds current pixels; the next mem() downloads them
	// again.
	if (!m_gl || !m_glValid)
		return false;
	m_mem.reset();
	m_memValid = false;
	return true;
}

void SharedImage::assign(std::shared_ptr<MemImage> mem)
{
	if (!mem)
		throw std::invalid_argument("SharedImage::assign: cannot assign a null memory image.");
	std::lock_guard lock(m_mutex);
	m_descriptor = mem->descriptor();
	// The pixels are shared with the caller, not copied.
	m_mem = std::move(mem);
	m_make = nullptr;
	m_makeFailure.clear();
	m_memValid = true;
	m_gl.reset();
	m_glValid = false;
}

void SharedImage::update(const SharedImage& other)
{
	if (&other == this)
		return;
	// The source is read and copied before this image's lock is taken, so the two locks are never
	// held together and two images updating each other cannot deadlock.
	const MemImage* source = other.mem();
	if (!source)
		throw std::runtime_error("SharedImage::update: the source image has no memory representation.");
	std::shared_ptr<MemImage> copy = source->clone();
	copy->setSpacing(other.spacing(), other.isMetric());
	{
		std::lock_guard lock(m_mutex);
		// Keep the GPU image when the layout stays: the next gl() refreshes it in place.
		const bool sameLayout = m_descriptor.isPixelBufferCompatible(copy->descriptor());
		m_descriptor = copy->descriptor();
		m_mem = std::move(copy);
		m_make = nullptr;
		m_makeFailure.clear();
		m_memValid = true;
		if (!sameLayout)
			m_gl.reset();
		m_glValid = false;
	}
}

void SharedImage::setSpacing(const Eigen::Vector3d& spacing, bool isMetric)
{
	std::lock_guard lock(m_mutex);
	// The spacing goes to the descriptor and each side present, so no transfer is needed and the
	// flags stay.
	m_descriptor.setSpacing(spacing, isMetric);
	if (m_mem)
		m_mem->setSpacing(spacing, isMetric);
	if (m_gl)
		if (auto backend = gpuBackend())
			backend->setSpacing(*m_gl, spacing, isMetric);
}

void SharedImage::setShiftScale(double shift, double scale)
{
	std::lock_guard lock(m_mutex);
	m_descriptor.setShiftScale(shift, scale);
	if (m_mem)
		m_mem->setShiftScale(shift, scale);
}

// Applied from right to left: pixel to image coordinates, then image to world. The inverse below
// needs both matrices to be invertible.
Eigen::Matrix4d SharedImage::pixelToWorldMatrix() const { return m_matrix * m_descriptor.pixelToImageMatrix(); }

Eigen::Matrix4d SharedImage::worldToPixelMatrix() const { return pixelToWorldMatrix().inverse(); }

Eigen::Matrix4d SharedImage::textureToWorldMatrix() const
{
	return m_matrix * m_descriptor.textureToImageMatrix();
}

Eigen::Matrix4d SharedImage::worldToTextureMatrix() const { return textureToWorldMatrix().inverse(); }

}    // namespace Talvoren

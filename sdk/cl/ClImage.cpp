/*
 * Creates device memory for an image descriptor, as a plain buffer or a 2D or 3D image object, and
 * moves whole images between host and device. The constructor checks its arguments, chooses the
 * OpenCL format and keeps the typed handle beside the generic m_memory that kernels receive.
 * Transfers go through the environment's in-order queue and so take their place among queued
 * kernels. A non-blocking update leaves a staging copy and an event behind, and
 * waitForPendingUpload() must run before that copy is changed or freed.
 */
#include "sdk/cl/ClImage.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace Talvoren {

namespace {

cl_channel_type channelType(int pixelType)
{
	switch (pixelType)
	{
		case Byte: return CL_SIGNED_INT8;
		case UByte: return CL_UNSIGNED_INT8;
		case Short: return CL_SIGNED_INT16;
		case UShort: return CL_UNSIGNED_INT16;
		case Int: return CL_SIGNED_INT32;
		case UInt: return CL_UNSIGNED_INT32;
		case Float: return CL_FLOAT;
		default: throw std::invalid_argument(fmt::format("OpenCL images cannot hold {} values.", pixelTypeName(pixelType)));
	}
}

// Called for image objects only, so a 3-channel image is refused here but can still be held as a
// Buffer.
cl_channel_order channelOrder(int channels)
{
	switch (channels)
	{
		case 1: return CL_R;
		case 2: return CL_RG;
		case 4: return CL_RGBA;
		default: throw std::invalid_argument(fmt::format("OpenCL images hold 1, 2 or 4 channels, not {}.", channels));
	}
}

}    // namespace

ClImage::ClImage(const ImageDescriptor& descriptor, int type, int access, const void* data, ClEnvironment* environment)
    : m_descriptor(descriptor)
    , m_type(type)
    , m_access(access)
{
	if (!descriptor.isValid())
		throw std::invalid_argument("An OpenCL image needs a valid image descriptor (positive sizes and a known pixel type).");
	if (type != ImageObject && type != Buffer)
		throw std::invalid_argument(fmt::format("Unknown OpenCL image type {} (0 image object, 1 buffer).", type));
	if (access != ReadOnly && access != ReadWrite)
		throw std::invalid_argument(fmt::format("Unknown OpenCL access mode {} (1 read-only, 2 read-write).", access));
	const uint64_t bytes = descriptor.byteSize();
	if (bytes == 0 || bytes > uint64_t(1) << 40)
		throw std::invalid_argument(fmt::format("An OpenCL image of {} bytes cannot be made.", bytes));
	// Reached only after the checks above, so those bad arguments are reported even on a machine
	// without OpenCL.
	m_environment = environment ? environment : ClEnvironment::defaultEnvironment();

	cl_mem_flags flags = access == ReadOnly ? CL_MEM_READ_ONLY : CL_MEM_READ_WRITE;
	if (data)
		flags |= CL_MEM_COPY_HOST_PTR;
	void* host = const_cast<void*>(data);    // copied at creation, never written
	try
	{
		// Assigning a typed handle to m_memory shares the same reference-counted OpenCL object; no
		// second allocation is made.
		if (type == Buffer)
			m_memory = m_buffer = cl::Buffer(m_environment->context(), flags, static_cast<cl::size_type>(bytes), host);
		else
		{
			const cl::ImageFormat format(channelOrder(descriptor.channels()), channelType(descriptor.pixelType()));
			const cl_mem_object_type objectType = descriptor.slices() > 1 ? CL_MEM_OBJECT_IMAGE3D : CL_MEM_OBJECT_IMAGE2D;
			std::vector<cl::ImageFormat> supported;
			// Only the access bit is passed on: CL_MEM_COPY_HOST_PTR says how the memory is filled
			// and has no bearing on its format.
			m_environment->context().getSupportedImageFormats(flags & (CL_MEM_READ_ONLY | CL_MEM_READ_WRITE), objectType, &supported);
			const bool known = std::any_of(supported.begin(), supported.end(), [&](const cl::ImageFormat& f) {
				return f.image_channel_order == format.image_channel_order && f.image_channel_data_type == format.image_channel_data_type;
			});
			// This exception is not a cl::Error, so it passes the catch below and reaches the
			// caller as std::invalid_argument.
			if (!known)
				throw std::invalid_argument(fmt::format("The OpenCL device has no image format for {}; use a buffer or 1 or 4 channels.", descriptor.toString()));
			if (descriptor.slices() > 1)
				m_memory = m_image3D = cl::Image3D(m_environment->context(), flags, format, descriptor.width(), descriptor.height(), descriptor.slices(), 0, 0, host);
			else
				m_memory = m_image2D = cl::Image2D(m_environment->context(), flags, format, descriptor.width(), descriptor.height(), 0, host);
		}
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL device cannot hold an {} of {}: {}.", type == Buffer ? "buffer" : "image",
		                                     descriptor.toString(), clErrorText(e.err())));
	}
}

// The values are copied during creation, so the MemImage may go afterwards.
ClImage::ClImage(const MemImage& image, int type, int access, ClEnvironment* environment)
    : ClImage(image.descriptor(), type, access, image.data(), environment)
{
}

// Members are destroyed after this body, so waiting here keeps m_staging alive until the queued
// write is done. An exception leaving a destructor would end the process, hence the catch-all.
ClImage::~ClImage()
{
	// The queue may still be reading the staging copy.
	try
	{
		waitForPendingUpload();
	}
	catch (...)
	{
	}
}

// Compares widths, not types: a 4-byte int passes for a Float image, and its bits are then stored
// as they are.
void ClImage::checkValueSize(size_t size) const
{
	if (size != m_descriptor.typeSize())
		throw std::invalid_argument(fmt::format("Values of {} bytes do not fit an OpenCL image of {}.", size, m_descriptor.toString()));
}

void ClImage::waitForPendingUpload() const
{
	if (m_pendingUpload())
	{
		m_pendingUpload.wait();
		m_pendingUpload = cl::Event();
	}
}

// The slice test must match the one in the constructor, since the handle not chosen there stays
// empty.
const cl::Image& ClImage::image() const
{
	if (m_descriptor.slices() > 1)
		return m_image3D;
	return m_image2D;
}

cl::size_type ClImage::regionDepth() const { return static_cast<cl::size_type>(m_descriptor.slices()); }

void ClImage::updateBytes(const void* data, bool blocking)
{
	if (!data)
		throw std::invalid_argument("An OpenCL image cannot be updated from a null pointer.");
	// Without this wait, a second non-blocking update would overwrite m_staging while the first
	// write may still be reading it.
	waitForPendingUpload();
	const auto bytes = static_cast<size_t>(byteSize());
	const void* source = data;
	if (!blocking)
	{
		m_staging.assign(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
		source = m_staging.data();
	}
	cl::CommandQueue& queue = m_environment->queue();
	cl::Event* event = blocking ? nullptr : &m_pendingUpload;
	try
	{
		if (m_type == Buffer)
			queue.enqueueWriteBuffer(m_buffer, blocking ? CL_TRUE : CL_FALSE, 0, bytes, source, nullptr, event);
		else
		{
			const std::array<cl::size_type, 3> origin{0, 0, 0};
			// Counted in pixels, not bytes: 640 x 480 with one slice gives {640, 480, 1}. The two
			// zeros after the region are the row and slice pitch and mean tightly packed rows.
			const std::array<cl::size_type, 3> region{cl::size_type(m_descriptor.width()), cl::size_type(m_descriptor.height()), regionDepth()};
			queue.enqueueWriteImage(image(), blocking ? CL_TRUE : CL_FALSE, origin, region, 0, 0, source, nullptr, event);
		}
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("Writing into an OpenCL image of {} failed: {}.", m_descriptor.toString(), clErrorText(e.err())));
	}
}

// `data` needs room for byteSize() bytes. A pending upload needs no wait of its own, as the
// in-order queue finishes that write before this blocking read.
void ClImage::downloadBytes(void* data) const
{
	if (!data)
		throw std::invalid_argument("An OpenCL image cannot be read into a null pointer.");
	cl::CommandQueue& queue = m_environment->queue();
	try
	{
		if (m_type == Buffer)
			queue.enqueueReadBuffer(m_buffer, CL_TRUE, 0, static_cast<size_t>(byteSize()), data);
		else
		{
			const std::array<cl::size_type, 3> origin{0, 0, 0};
			const std::array<cl::size_type, 3> region{cl::size_type(m_descriptor.width()), cl::size_type(m_descriptor.height()), regionDepth()};
			queue.enqueueReadImage(image(), CL_TRUE, origin, region, 0, 0, data);
		}
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("Reading an OpenCL image of {} failed: {}.", m_descriptor.toString(), clErrorText(e.err())));
	}
}

}    // namespace Talvoren

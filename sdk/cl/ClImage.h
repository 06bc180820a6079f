#pragma once

#include "sdk/cl/ClHeaders.h"
#include "sdk/lib/ImageDescriptor.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Talvoren {

class ClEnvironment;
class MemImage;

/// Device memory laid out by an `ImageDescriptor`: an image object that
/// kernels sample (type 0) or a plain buffer of the pixel values, channels
/// interleaved, rows first (type 1), which kernels see as a `__global` pointer.
///
/// Image objects hold the stored values unnormalised: integer pixel types
/// become the OpenCL integer channel types of the same width (read with
/// read_imagei / read_imageui), floats stay floats (read_imagef). 1, 2 or 4
/// channels where the device has the format (PoCL has no 2-channel images;
/// 1 and 4 channels are safe); one slice gives a 2D image, more a 3D one.
///
/// Every transfer goes through the environment's queue, so it is ordered with
/// the kernels queued there.
class ClImage
{
public:
	enum Type : int
	{
		ImageObject = 0,
		Buffer = 1,
	};
	enum Access : int
	{
		ReadOnly = 1,     ///< kernels only read it
		ReadWrite = 2,    ///< kernels read and write it
	};

	/// Memory of the descriptor's size in the environment (the default one
	/// when null), filled from `data` (the descriptor's byte size) when given.
	/// Throws std::invalid_argument for an invalid descriptor, an unknown type
	/// or access, or a layout the type cannot hold; std::runtime_error when
	/// the device refuses.
	ClImage(const ImageDescriptor& descriptor, int type, int access, const void* data = nullptr, ClEnvironment* environment = nullptr);
	/// The same over an image in memory, with its values.
	ClImage(const MemImage& image, int type, int access, ClEnvironment* environment = nullptr);
	~ClImage();

	ClImage(const ClImage&) = delete;
	ClImage& operator=(const ClImage&) = delete;

	const ImageDescriptor& descriptor() const { return m_descriptor; }
	int width() const { return m_descriptor.width(); }
	int type() const { return m_type; }
	int access() const { return m_access; }
	uint64_t byteSize() const { return m_descriptor.byteSize(); }
	ClEnvironment& environment() const { return *m_environment; }
	/// The OpenCL memory object, for kernel arguments.
	const cl::Memory& memory() const { return m_memory; }

	/// Replaces every value with `data` (as many values of T as the
	/// descriptor holds; T must have the pixel type's size). A non-blocking
	/// update copies the values first, so `data` may go at once.
	template <typename T>
	void update(const T* data, bool blocking)
	{
		checkValueSize(sizeof(T));
		updateBytes(data, blocking);
	}
	void updateBytes(const void* data, bool blocking);

	/// Reads every value back (blocking: waits for what was queued before).
	void downloadBytes(void* data) const;
	template <typename T>
	std::vector<T> download() const
	{
		checkValueSize(sizeof(T));
		std::vector<T> values(static_cast<size_t>(m_descriptor.numberOfValues()));
		downloadBytes(values.data());
		return values;
	}

private:
	void checkValueSize(size_t size) const;
	void waitForPendingUpload() const;
	cl::size_type regionDepth() const;
	const cl::Image& image() const;

	ImageDescriptor m_descriptor;
	int m_type = Buffer;
	int m_access = ReadOnly;
	ClEnvironment* m_environment = nullptr;
	cl::Memory m_memory;    // the one of the three below that exists
	cl::Buffer m_buffer;
	cl::Image2D m_image2D;
	cl::Image3D m_image3D;
	mutable cl::Event m_pendingUpload;
	std::vector<char> m_staging;
};

}    // namespace Talvoren

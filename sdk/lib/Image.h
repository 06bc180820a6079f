#pragma once

#include "sdk/lib/ImageDescriptor.h"

namespace Talvoren {

/// Base of every image representation (memory, GPU, shared): its layout.
class Image
{
public:
	using Type = PixelType;

	explicit Image(const ImageDescriptor& descriptor = {}) : m_descriptor(descriptor) {}
	virtual ~Image() = default;

	const ImageDescriptor& descriptor() const { return m_descriptor; }

	int width() const { return m_descriptor.width(); }
	int height() const { return m_descriptor.height(); }
	int slices() const { return m_descriptor.slices(); }
	Eigen::Vector3i dimensions() const { return m_descriptor.dimensions(); }
	int dimension() const { return m_descriptor.dimension(); }
	int channels() const { return m_descriptor.channels(); }
	int type() const { return m_descriptor.pixelType(); }
	size_t typeSize() const { return m_descriptor.typeSize(); }
	const Eigen::Vector3d& spacing() const { return m_descriptor.spacing(); }
	bool isMetric() const { return m_descriptor.isMetric(); }
	Eigen::Vector3d extent() const { return m_descriptor.extent(); }

	/// Number of values: pixels times channels.
	uint64_t size() const { return m_descriptor.numberOfValues(); }

	/// Changes the spacing only (the pixels stay as they are).
	virtual void setSpacing(const Eigen::Vector3d& spacing, bool isMetric) { m_descriptor.setSpacing(spacing, isMetric); }
	/// Changes the mapping of stored values; the pixels stay as they are.
	virtual void setShiftScale(double shift, double scale) { m_descriptor.setShiftScale(shift, scale); }

	/// Whether two images share their pixel grid: always the sizes and
	/// slices, and unless ignored the pixel type, the channels and the spacing
	/// (with its metric flag).
	static bool compatible(const Image& a, const Image& b, bool ignoreType = false, bool ignoreChannels = false, bool ignoreSpacing = false);

protected:
	ImageDescriptor m_descriptor;
};

inline bool Image::compatible(const Image& a, const Image& b, bool ignoreType, bool ignoreChannels, bool ignoreSpacing)
{
	int flags = ImageDescriptor::CompareSize | ImageDescriptor::CompareSlices;
	if (!ignoreType)
		flags |= ImageDescriptor::ComparePixelType;
	if (!ignoreChannels)
		flags |= ImageDescriptor::CompareChannels;
	if (!ignoreSpacing)
		flags |= ImageDescriptor::CompareSpacing | ImageDescriptor::CompareMetric;
	return a.descriptor().isApprox(b.descriptor(), flags);
}

}    // namespace Talvoren

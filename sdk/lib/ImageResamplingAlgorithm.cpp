#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Talvoren {

namespace {

std::shared_ptr<MemImage> resampled(const MemImage& in, double spacing)
{
	const ImageDescriptor& d = in.descriptor();
	const Eigen::Vector3d extent = d.extent();
	ImageDescriptor out = d;
	const int w = std::max(1, static_cast<int>(std::lround(extent.x() / spacing)));
	const int h = std::max(1, static_cast<int>(std::lround(extent.y() / spacing)));
	out.setDimensions(Eigen::Vector3i(w, h, d.dimensions().z()));
	out.setSpacing(Eigen::Vector3d(spacing, spacing, d.spacing().z()), d.isMetric());
	std::shared_ptr<MemImage> result = MemImage::create(out);
	const int W = d.dimensions().x(), H = d.dimensions().y();
	const double scaleX = spacing / d.spacing().x(), scaleY = spacing / d.spacing().y();
	for (int z = 0; z < out.dimensions().z(); ++z)
		for (int j = 0; j < h; ++j)
		{
			// Both images are centred on the same point.
			const double y = std::clamp((j - 0.5 * (h - 1)) * scaleY + 0.5 * (H - 1), 0.0, double(H - 1));
			const int y0 = std::min(static_cast<int>(y), H - 1), y1 = std::min(y0 + 1, H - 1);
			const double fy = y - y0;
			for (int i = 0; i < w; ++i)
			{
				const double x = std::clamp((i - 0.5 * (w - 1)) * scaleX + 0.5 * (W - 1), 0.0, double(W - 1));
				const int x0 = std::min(static_cast<int>(x), W - 1), x1 = std::min(x0 + 1, W - 1);
				const double fx = x - x0;
				for (int c = 0; c < d.channels(); ++c)
				{
					const double top = in.valueAsDouble(x0, y0, z, c) * (1 - fx) + in.valueAsDouble(x1, y0, z, c) * fx;
					const double bottom = in.valueAsDouble(x0, y1, z, c) * (1 - fx) + in.valueAsDouble(x1, y1, z, c) * fx;
					result->setValueFromDouble(top * (1 - fy) + bottom * fy, i, j, z, c);
				}
			}
		}
	return result;
}

}    // namespace

ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet& images)
	: m_images(images)
{
}

ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

bool ImageResamplingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage();
	if (!set || set->empty())
		return false;
	if (algorithm)
		*algorithm = new ImageResamplingAlgorithm(*set);
	return true;
}

void ImageResamplingAlgorithm::configure(const Properties* properties)
{
	if (!properties)
		return;
	properties->param("targetSpacing", m_spacing);
	properties->param("createNew", m_createNew);
}

void ImageResamplingAlgorithm::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("targetSpacing", m_spacing);
	properties->setParam("createNew", m_createNew);
}

void ImageResamplingAlgorithm::compute()
{
	m_output.reset();
	if (!(m_spacing > 0.0) || !std::isfinite(m_spacing))
	{
		Log::logf(Log::Error, "", "Image resampling: the target spacing must be positive, not {}.", m_spacing);
		setStatus(InvalidInput);
		return;
	}
	std::unique_ptr<SharedImageSet> copy = m_createNew ? m_images.clone() : nullptr;
	SharedImageSet& set = copy ? *copy : m_images;
	for (int i = 0; i < set.size(); ++i)
		if (const MemImage* mem = set.mem(i))
			set.replace(i, resampled(*mem, m_spacing));
	m_output = std::move(copy);
	setStatus(Success);
}

OwningDataList ImageResamplingAlgorithm::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren

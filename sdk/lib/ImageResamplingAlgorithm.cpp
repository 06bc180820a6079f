#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

namespace Talvoren {

namespace {

/// The resampled size of a frame, taken in double so that no spacing can
/// wrap it: (width, height), or why there is none.
std::variant<Eigen::Vector2i, std::string> resampledSize(const ImageDescriptor& d, double spacing)
{
	const Eigen::Vector3d extent = d.extent();
	const double w = std::round(extent.x() / spacing), h = std::round(extent.y() / spacing);
	if (!std::isfinite(w) || !std::isfinite(h) || w > ImageResamplingAlgorithm::largestSide || h > ImageResamplingAlgorithm::largestSide)
		return fmt::format("resampling the {} x {} mm frames to {} mm pixels would make frames larger than {} pixels a side", extent.x(), extent.y(), spacing,
			ImageResamplingAlgorithm::largestSide);
	if (w < 1.0 || h < 1.0)
		return fmt::format("resampling the {} x {} mm frames to {} mm pixels would leave no pixel", extent.x(), extent.y(), spacing);
	return Eigen::Vector2i(static_cast<int>(w), static_cast<int>(h));
}

std::shared_ptr<MemImage> resampled(const MemImage& in, const Eigen::Vector2i& size, double spacing)
{
	const ImageDescriptor& d = in.descriptor();
	ImageDescriptor out = d;
	const int w = size.x(), h = size.y();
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

std::string ImageResamplingAlgorithm::resamplingProblem(const SharedImageSet& images, double spacing)
{
	if (!(spacing > 0.0) || !std::isfinite(spacing))
		return fmt::format("the target spacing must be positive, not {}", spacing);
	for (int i = 0; i < images.size(); ++i)
		if (const MemImage* mem = images.mem(i))
			if (auto size = resampledSize(mem->descriptor(), spacing); const auto* why = std::get_if<std::string>(&size))
				return *why;
	return {};
}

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
	if (double spacing = m_spacing; properties->param("targetSpacing", spacing))
	{
		if (spacing > 0.0 && std::isfinite(spacing))
			m_spacing = spacing;
		else
			SettingRefusals::refuse("ImageResampling", "targetSpacing", *properties->paramText("targetSpacing"), "it must be a finite number greater than 0");
	}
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
	// Every size is known to be sound before any frame changes.
	if (const std::string why = resamplingProblem(m_images, m_spacing); !why.empty())
	{
		Log::logf(Log::Error, "", "Image resampling: {}; nothing was changed.", why);
		setStatus(Error);
		return;
	}
	std::vector<Eigen::Vector2i> sizes(static_cast<size_t>(m_images.size()), Eigen::Vector2i::Zero());
	for (int i = 0; i < m_images.size(); ++i)
		if (const MemImage* mem = m_images.mem(i))
			sizes[static_cast<size_t>(i)] = std::get<Eigen::Vector2i>(resampledSize(mem->descriptor(), m_spacing));
	std::unique_ptr<SharedImageSet> copy = m_createNew ? m_images.clone() : nullptr;
	SharedImageSet& set = copy ? *copy : m_images;
	for (int i = 0; i < set.size(); ++i)
		if (const MemImage* mem = set.mem(i))
			set.replace(i, resampled(*mem, sizes[static_cast<size_t>(i)], m_spacing));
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

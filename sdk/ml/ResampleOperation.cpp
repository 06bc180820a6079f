#include "sdk/ml/ResampleOperation.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/ParameterReading.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <unistd.h>

namespace Talvoren::ML {

namespace {

/// The most values (pixels times channels) one resampled image may have:
/// 8192 × 8192, far above any frame a model is meant for (a volume of 400³
/// too). A spacing a thousand times finer than meant gives frames of a
/// hundred million pixels, which a model then runs on for many minutes and
/// gigabytes.
constexpr double kMaximumValuesPerImage = 67108864.0;

/// Half of the machine's memory: the resampled set and the model's tensors
/// of it (as floats, four bytes a value) must fit beside each other.
double memoryForResampledSet()
{
	const long pages = sysconf(_SC_PHYS_PAGES);
	const long pageSize = sysconf(_SC_PAGE_SIZE);
	if (pages <= 0 || pageSize <= 0)
		return 8.0 * 1024.0 * 1024.0 * 1024.0;
	return 0.5 * static_cast<double>(pages) * static_cast<double>(pageSize);
}

std::string millions(double values)
{
	return fmt::format("{:.1f} million", values / 1e6);
}

bool usable(const Eigen::Vector3d& spacing)
{
	return spacing.allFinite() && (spacing.array() > 0.0).all();
}

}    // namespace

ResampleOperation::ResampleOperation(const Eigen::Vector3d& spacing)
	: Operation("ResampleOperation", ProcessingPolicy::Everything)
	, targetSpacing("target_spacing", Eigen::Vector3d::Ones(), this)
{
	targetSpacing = spacing;
}

bool ResampleOperation::configure(const Properties& properties)
{
	Properties others = properties;
	if (properties.contains(targetSpacing.name()))
	{
		others.removeParam(targetSpacing.name());
		Eigen::Vector3d spacing;
		if (!detail::readVec3OrVec2OrScalar(properties, targetSpacing.name(), spacing, targetSpacing.value()) || !usable(spacing))
		{
			Log::log(Log::Error, logCategory(),
				"The value '" + properties.paramText(targetSpacing.name()).value_or("") + "' of '" + targetSpacing.name() +
					"' is not one, two or three finite numbers above 0 (mm); it stays as it was.");
			return false;
		}
		targetSpacing = spacing;
	}
	return Operation::configure(others);
}

std::shared_ptr<SharedImageSet> ResampleOperation::processImages(std::shared_ptr<SharedImageSet> input)
{
	if (inputIsEmptyOrNull(input.get()))
		return input;
	const Eigen::Vector3d spacing = targetSpacing.value();
	if (!usable(spacing))
		throwOperationError(fmt::format("Cannot resample to the spacing {} {} {}.", spacing.x(), spacing.y(), spacing.z()));
	// A spacing beyond the images' extent would still give one pixel per
	// axis, spread over the whole extent: a picture of nothing at all. One
	// far below the images' own gives frames too large to predict on.
	double allBytes = 0.0;
	for (int i = 0; i < input->size(); ++i)
	{
		const ImageDescriptor& d = input->img(i)->descriptor();
		const int axes = d.slices() > 1 ? 3 : 2;
		Eigen::Vector3d size(1.0, 1.0, 1.0);
		for (int a = 0; a < axes; ++a)
		{
			size[a] = std::round(d.extent()[a] / spacing[a]);
			if (size[a] < 1.0)
				throwOperationError(fmt::format("the value {} mm of '{}' along {} leaves less than one pixel of image {}, which spans {:.4g} mm; "
												"nothing was resampled",
					spacing[a], targetSpacing.name(), "xyz"[a], i, d.extent()[a]));
		}
		const double values = size.prod() * std::max(1, d.channels());
		const std::string sizeText = axes == 3 ? fmt::format("{:.0f} × {:.0f} × {:.0f}", size.x(), size.y(), size.z())
											   : fmt::format("{:.0f} × {:.0f}", size.x(), size.y());
		const std::string extentText = axes == 3 ? fmt::format("{:.4g} × {:.4g} × {:.4g} mm", d.extent().x(), d.extent().y(), d.extent().z())
												 : fmt::format("{:.4g} × {:.4g} mm", d.extent().x(), d.extent().y());
		if (values > kMaximumValuesPerImage)
			throwOperationError(fmt::format("the spacing {} × {} × {} mm of '{}' would make image {} ({}) {} pixels, {} values, above the {} "
											"a resampled image may have; nothing was resampled or predicted",
				spacing.x(), spacing.y(), spacing.z(), targetSpacing.name(), i, extentText, sizeText, millions(values),
				millions(kMaximumValuesPerImage)));
		allBytes += 4.0 * values;
	}
	if (const double memory = memoryForResampledSet(); allBytes > memory)
		throwOperationError(fmt::format("the spacing {} × {} × {} mm of '{}' would make the {} images {:.1f} GB as floats, more than the {:.1f} GB "
										"(half of this machine's memory) a resampled set may take; nothing was resampled or predicted",
			spacing.x(), spacing.y(), spacing.z(), targetSpacing.name(), input->size(), allBytes / 1e9, memory / 1e9));
	ImageResamplingAlgorithm resampling(*input);
	resampling.setCreateNew(true);
	resampling.setKeepExtent(true);
	resampling.setTargetSpacing(spacing);
	resampling.setInterpolation(input->modality() == Data::Label ? Nearest : Linear);
	resampling.compute();
	std::unique_ptr<SharedImageSet> output = resampling.takeOutput().extractFirstImage();
	if (resampling.status() != Algorithm::Success || !output)
		throwOperationError("Resampling the images failed.");
	return output;
}

}    // namespace Talvoren::ML

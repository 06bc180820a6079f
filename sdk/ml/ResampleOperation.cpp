#include "sdk/ml/ResampleOperation.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/ParameterReading.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include <unistd.h>

namespace Talvoren::ML {

namespace {

/// The most values (pixels times channels) one resampled volume may have:
/// 8192 × 8192, a volume of 400³ too.
constexpr double kMaximumValuesPerVolume = 67108864.0;

/// The most values one resampled frame may have: 2048 × 2048, four times a
/// 1024-pixel frame along each axis and far above what a model on frames is
/// trained on. A spacing far finer than meant gives frames of tens of
/// millions of pixels, which a model then runs on for many minutes and
/// gigabytes.
constexpr double kMaximumValuesPerFrame = 4194304.0;

/// Bytes a model's prediction works with per value of the image it runs
/// on: its feature maps, as floats. Measured on a bone model, whose frames
/// of 11 and 36.6 million values took 4.1 and 12 GB: 330 to 370 bytes.
constexpr double kPredictionBytesPerValue = 384.0;

/// The memory a resampling and the prediction on it may take: what the
/// machine has available now, at most half of it all.
double memoryForResampledSet()
{
	const long pages = sysconf(_SC_PHYS_PAGES);
	const long pageSize = sysconf(_SC_PAGE_SIZE);
	double half = 8.0 * 1024.0 * 1024.0 * 1024.0;
	if (pages > 0 && pageSize > 0)
		half = 0.5 * static_cast<double>(pages) * static_cast<double>(pageSize);
	std::ifstream meminfo("/proc/meminfo");
	std::string key;
	double kilobytes = 0.0;
	std::string unit;
	while (meminfo >> key >> kilobytes >> unit)
		if (key == "MemAvailable:")
			return std::min(half, kilobytes * 1024.0);
	return half;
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
	double largestValues = 0.0;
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
		const double maximum = axes == 3 ? kMaximumValuesPerVolume : kMaximumValuesPerFrame;
		if (values > maximum)
			throwOperationError(fmt::format("the spacing {} × {} × {} mm of '{}' would make image {} ({}) {} pixels, {} values, above the {} "
											"a resampled {} may have; nothing was resampled or predicted",
				spacing.x(), spacing.y(), spacing.z(), targetSpacing.name(), i, extentText, sizeText, millions(values), millions(maximum),
				axes == 3 ? "volume" : "frame"));
		// The resampled set and the model's map of it, as floats.
		allBytes += 8.0 * values;
		largestValues = std::max(largestValues, values);
	}
	const double needed = allBytes + kPredictionBytesPerValue * largestValues;
	if (const double memory = memoryForResampledSet(); needed > memory)
		throwOperationError(fmt::format("the spacing {} × {} × {} mm of '{}' would make the {} images {:.1f} GB as floats, and a prediction on "
										"them needs about {:.1f} GB, more than the {:.1f} GB this machine has available for it; nothing was "
										"resampled or predicted",
			spacing.x(), spacing.y(), spacing.z(), targetSpacing.name(), input->size(), allBytes / 2e9, needed / 1e9, memory / 1e9));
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

#include "sdk/ml/ResampleOperation.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/ParameterReading.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvoren::ML {

namespace {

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
	// axis, spread over the whole extent: a picture of nothing at all.
	for (int i = 0; i < input->size(); ++i)
	{
		const ImageDescriptor& d = input->img(i)->descriptor();
		for (int a = 0; a < (d.slices() > 1 ? 3 : 2); ++a)
			if (std::round(d.extent()[a] / spacing[a]) < 1.0)
				throwOperationError(fmt::format("the value {} mm of '{}' along {} leaves less than one pixel of image {}, which spans {:.4g} mm; "
												"nothing was resampled",
					spacing[a], targetSpacing.name(), "xyz"[a], i, d.extent()[a]));
	}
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

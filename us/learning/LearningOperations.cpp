/*
 * Builds the two frame-cutting operations from fixed defaults plus optional properties, and
 * registers those same creator functions with a factory, so creation by name and a direct call
 * take one path.
 */
#include "us/learning/LearningOperations.h"

#include "us/learning/FrameFromVolumeOperation.h"
#include "us/learning/RandomFrameFromVolumeOperation.h"

namespace Talvoren::US {

std::unique_ptr<FrameFromVolumeOperation> createFrameFromVolumeOperation(std::optional<const Properties> properties)
{
	return ML::configuredOperation(std::make_unique<FrameFromVolumeOperation>(std::vector<double>{60.0}), properties);
}

std::unique_ptr<RandomFrameFromVolumeOperation> createRandomFrameFromVolumeOperation(std::optional<const Properties> properties)
{
	// The zero range passed here replaces the parameter's own default of (0, 180), as the
	// constructor assigns it.
	return ML::configuredOperation(std::make_unique<RandomFrameFromVolumeOperation>(Eigen::Vector2d::Zero(), 1.0), properties);
}

void registerLearningOperations(ML::OperationFactory& factory)
{
	factory.registerType<FrameFromVolumeOperation>("FrameFromVolume", &createFrameFromVolumeOperation);
	factory.registerType<RandomFrameFromVolumeOperation>("RandomFrameFromVolume", &createRandomFrameFromVolumeOperation);
}

}    // namespace Talvoren::US

#pragma once

#include "sdk/core/Properties.h"
#include "sdk/ml/OperationFactory.h"

#include <memory>
#include <optional>

namespace Talvoren::US {

class FrameFromVolumeOperation;
class RandomFrameFromVolumeOperation;

/// The creators of the plug-in's learning operations, as the operation
/// factory calls them. Without properties: `FrameFromVolumeOperation` with
/// the angles {60}, `RandomFrameFromVolumeOperation` with the range (0, 0)
/// and probability 1. With properties, the operation is configured from them
/// (`ML::configuredOperation`): a refusal gives null and a logged error, a
/// parameter's `ML::ParamException` reaches the caller.
std::unique_ptr<FrameFromVolumeOperation> createFrameFromVolumeOperation(std::optional<const Properties> properties);
std::unique_ptr<RandomFrameFromVolumeOperation> createRandomFrameFromVolumeOperation(std::optional<const Properties> properties);

/// Registers "FrameFromVolume", then "RandomFrameFromVolume" (the plug-in
/// does so into `ML::getCppOperationFactory()` as its last registrations, and
/// never withdraws them: the library stays loaded while the process lives).
void registerLearningOperations(ML::OperationFactory& factory);

}    // namespace Talvoren::US

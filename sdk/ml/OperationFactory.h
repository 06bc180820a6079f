#pragma once

#include "sdk/core/Properties.h"
#include "sdk/ml/Factory.h"
#include "sdk/ml/Operation.h"

#include <optional>

namespace Talvoren::ML {

/// Operations by name, each created from an optional property set.
using OperationFactory = Factory<Operation, std::optional<const Properties>>;

/// The process's factory of operations. It starts with the library's own
/// "Resample" (`ResampleOperation`) and "ReplaceLabelsValues"
/// (`ReplaceLabelsValuesOperation`); plug-ins add theirs. A creator
/// configures its new operation from the properties when given: an
/// `OperationException` or a refused value gives a level-4 message and no
/// operation, while other exceptions reach the caller of `create`.
OperationFactory& getCppOperationFactory();

}    // namespace Talvoren::ML

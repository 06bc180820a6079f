#pragma once

#include "sdk/core/Properties.h"
#include "sdk/ml/Factory.h"
#include "sdk/ml/Operation.h"

#include <memory>
#include <optional>

namespace Talvoren::ML {

/// Operations by name, each created from an optional property set.
using OperationFactory = Factory<Operation, std::optional<const Properties>>;

namespace detail {
/// Configures a newly created operation; false (after a level-4 message in
/// "ML." + its log domain) when its `configure` refuses or raises
/// `OperationException`. Other exceptions, `ParamException` among them, pass.
bool configureCreatedOperation(Operation& operation, const Properties& properties);
}    // namespace detail

/// What every creator of the factory does with the operation it built:
/// without properties it hands it over as it is; with them it configures it
/// and hands it over, or gives null when `configure` refuses (false) or
/// raises `OperationException`, with the reason logged at level 4 in "ML." +
/// the operation's log domain ("Failed to configure operation with the given
/// properties." for a refusal). Any other exception, a parameter's
/// `ParamException` among them, reaches the caller.
template <typename T>
std::unique_ptr<T> configuredOperation(std::unique_ptr<T> operation, const std::optional<const Properties>& properties)
{
	if (!operation || !properties)
		return operation;
	if (!detail::configureCreatedOperation(*operation, *properties))
		return nullptr;
	return operation;
}

/// The process's factory of operations. It starts with the library's own
/// "Resample" (`ResampleOperation`) and "ReplaceLabelsValues"
/// (`ReplaceLabelsValuesOperation`); plug-ins add theirs while they
/// initialise. It forbids re-registration: a name keeps its first creator.
/// Every creator treats its properties as `configuredOperation` does.
OperationFactory& getCppOperationFactory();

}    // namespace Talvoren::ML

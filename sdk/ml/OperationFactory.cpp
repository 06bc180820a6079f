/*
 * Builds the process-wide factory and the creators of its built-in operations. Each creator
 * default-constructs its type and passes it through `configuredOperation`, which calls the helper
 * here only when properties were given.
 */
#include "sdk/ml/OperationFactory.h"

#include "sdk/core/Log.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/ReplaceLabelsValuesOperation.h"
#include "sdk/ml/ResampleOperation.h"

namespace Talvoren::ML {

namespace detail {

bool configureCreatedOperation(Operation& operation, const Properties& properties)
{
	std::string error;
	try
	{
		// A refusal and an `OperationException` both end as text in `error`, so one place below
		// logs them.
		if (!operation.configure(properties))
			error = "Failed to configure operation with the given properties.";
	}
	catch (const OperationException& e)
	{
		error = e.what();
	}
	if (error.empty())
		return true;
	Log::log(Log::Error, "ML." + operation.logDomain(), error);
	return false;
}

}    // namespace detail

namespace {

template <typename T>
std::unique_ptr<T> createConfigured(const std::optional<const Properties>& properties)
{
	return configuredOperation(std::make_unique<T>(), properties);
}

}    // namespace

OperationFactory& getCppOperationFactory()
{
	// A function-local static is initialised once even with concurrent callers, so both built-in
	// types are registered before anyone receives the factory.
	static OperationFactory* factory = [] {
		auto* f = new OperationFactory;    // never destroyed: operations may be created while the process ends
		f->registerType<ResampleOperation>("Resample", &createConfigured<ResampleOperation>);
		f->registerType<ReplaceLabelsValuesOperation>("ReplaceLabelsValues", &createConfigured<ReplaceLabelsValuesOperation>);
		return f;
	}();
	return *factory;
}

}    // namespace Talvoren::ML

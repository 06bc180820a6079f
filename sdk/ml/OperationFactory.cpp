#include "sdk/ml/OperationFactory.h"

#include "sdk/core/Log.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/ReplaceLabelsValuesOperation.h"
#include "sdk/ml/ResampleOperation.h"

namespace Talvoren::ML {

namespace {

/// Builds T and configures it from the properties, if any.
template <typename T>
std::unique_ptr<T> createConfigured(const std::optional<const Properties>& properties)
{
	auto operation = std::make_unique<T>();
	if (!properties)
		return operation;
	std::string error;
	try
	{
		if (!operation->configure(*properties))
			error = "Failed to configure operation with the given properties.";
	}
	catch (const OperationException& e)
	{
		error = e.what();
	}
	if (error.empty())
		return operation;
	Log::log(Log::Error, "ML." + operation->logDomain(), error);
	return nullptr;
}

}    // namespace

OperationFactory& getCppOperationFactory()
{
	static OperationFactory* factory = [] {
		auto* f = new OperationFactory;    // never destroyed: operations may be created while the process ends
		f->registerType<ResampleOperation>("Resample", &createConfigured<ResampleOperation>);
		f->registerType<ReplaceLabelsValuesOperation>("ReplaceLabelsValues", &createConfigured<ReplaceLabelsValuesOperation>);
		return f;
	}();
	return *factory;
}

}    // namespace Talvoren::ML

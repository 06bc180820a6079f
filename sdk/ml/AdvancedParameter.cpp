#include "sdk/ml/AdvancedParameter.h"

#include "sdk/core/Log.h"

namespace Talvoren::ML::detail {

std::string parameterCategory(const Operation* owner, const std::string& fallback)
{
	return owner ? "ML." + owner->logDomain() : fallback;
}

void raiseParameterError(const Operation* owner, const std::string& message)
{
	if (owner)
		Log::log(Log::Error, parameterCategory(owner, {}), message);
	throw ParamException(message);
}

void warnDeprecatedParameter(const Operation* owner, const std::string& oldKey, const std::string& key)
{
	Log::log(Log::Warning, parameterCategory(owner, "ML.AdvancedParameter"),
		"Using deprecated parameter '" + oldKey + "'. Please use: '" + key + "' instead.");
}

}    // namespace Talvoren::ML::detail

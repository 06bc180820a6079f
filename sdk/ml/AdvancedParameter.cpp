/*
 * Supplies the logging and error texts that the parameter template shares across its value types.
 * The owner, when present, decides the log category and provides the list of keys that count as
 * known.
 */
#include "sdk/ml/AdvancedParameter.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace Talvoren::ML::detail {

std::string parameterCategory(const Operation* owner, const std::string& fallback)
{
	return owner ? "ML." + owner->logDomain() : fallback;
}

void raiseParameterError(const Operation* owner, const std::string& message)
{
	// Without an owner the exception alone carries the message.
	if (owner)
		Log::log(Log::Error, parameterCategory(owner, {}), message);
	throw ParamException(message);
}

void warnDeprecatedParameter(const Operation* owner, const std::string& oldKey, const std::string& key)
{
	Log::log(Log::Warning, parameterCategory(owner, "ML.AdvancedParameter"),
		"Using deprecated parameter '" + oldKey + "'. Please use: '" + key + "' instead.");
}

std::string unknownKeysNote(const Operation* owner, const Properties& properties)
{
	if (!owner)
		return {};
	std::vector<std::string> unknown;
	for (const std::string& key : properties.paramKeys())
	{
		const auto& parameters = owner->parameters();
		// Deprecated names count as known too, so an old but still readable key is not reported as
		// a mistake.
		const bool known = std::any_of(parameters.begin(), parameters.end(), [&key](const ParameterBase* p) {
			const auto& old = p->deprecatedNames();
			return p->name() == key || std::find(old.begin(), old.end(), key) != old.end();
		});
		if (!known)
			unknown.push_back("'" + key + "'");
	}
	if (unknown.empty())
		return {};
	// Two unknown keys a and b give " (given instead: 'a', 'b', which ...)"; the leading space
	// lets the caller append it directly.
	return fmt::format(" (given instead: {}, which the operation does not know)", fmt::join(unknown, ", "));
}

}    // namespace Talvoren::ML::detail

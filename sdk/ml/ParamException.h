#pragma once

#include <stdexcept>
#include <string>

namespace Talvoren::ML {

/// The error a parameter of an operation raises when a property set gives it
/// a value it cannot take: one that does not parse, lies out of its range, or
/// is missing while required. Unlike `OperationException`, it is not turned
/// into a log line by the operation factory's creators: it reaches whoever
/// asked for the operation, who knows which settings they gave.
class ParamException : public std::runtime_error
{
public:
	explicit ParamException(const std::string& message)
		: std::runtime_error(message)
	{
	}
};

}    // namespace Talvoren::ML

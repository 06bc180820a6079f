#pragma once

#include <stdexcept>
#include <string>

namespace Talvoren::ML {

/// The error an operation raises when it cannot process its input
/// (`Operation::throwOperationError`); carries the operation's log domain.
class OperationException : public std::runtime_error
{
public:
	OperationException(std::string operation, const std::string& message)
		: std::runtime_error(message)
		, m_operation(std::move(operation))
	{
	}

	/// The log domain of the operation that raised it.
	const std::string& operation() const { return m_operation; }

private:
	std::string m_operation;
};

}    // namespace Talvoren::ML

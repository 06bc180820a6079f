#pragma once

#include "host/CommandLine.h"

#include <iosfwd>

namespace Talvoren::Host {

/// `talvoren operation NAME ... INPUT -o OUTPUT`: a learning-pipeline
/// operation from the learning library's operation factory, run the way a
/// pipeline runs it. Creates the operation from the settings (none given:
/// the operation's defaults), seeds it, lets it process one data item made
/// of the image sets of INPUT (label maps as targets; elements "image",
/// "image1", … and "label", "label1", … in file order) and writes the item's
/// image sets after it into OUTPUT, in the same order.
///
/// Every setting is applied or refused: a value that does not parse or lies
/// out of range, and a key the operation does not know, stop the command
/// with the input-error status and a line naming the key. The operation's
/// GPU work runs in a context the command makes current.
class OperationCommand
{
public:
	OperationCommand(const CommandLine& line, std::ostream& out, std::ostream& err);

	/// Returns the program's exit status (see Host::ExitCode).
	int execute();

	/// `list --operations`: each registered name with the settings an
	/// operation of it made without settings reports.
	static int list(std::ostream& out, std::ostream& err);

private:
	const CommandLine& m_line;
	std::ostream& m_out;
	std::ostream& m_err;
};

}    // namespace Talvoren::Host

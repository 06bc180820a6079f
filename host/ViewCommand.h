#pragma once

#include "host/CommandLine.h"

#include <iosfwd>

namespace Talvoren::Host {

/// `talvoren view FILE -o PNG`: the first image set of the file as a
/// picture (see ViewRenderer), written as PNG.
class ViewCommand
{
public:
	ViewCommand(const CommandLine& line, std::ostream& err);

	int execute();

private:
	const CommandLine& m_line;
	std::ostream& m_err;
};

}    // namespace Talvoren::Host

#pragma once

#include "host/CommandLine.h"

#include <iosfwd>
#include <string>

namespace Talvoren {
class Data;
class Properties;
}

namespace Talvoren::Host {

class JsonWriter;

/// `talvoren info`: what data files hold, as one JSON document on standard
/// output: per file its data objects with kind, modality, frames, pixel
/// type, size, spacing, value range, poses, timestamps, tracking and data
/// components with their configuration. A file that cannot be read is
/// reported on standard error and in the document, and makes the exit status
/// non-zero; the other files are still described.
class InfoCommand
{
public:
	InfoCommand(const CommandLine& line, std::ostream& out, std::ostream& err);

	int execute();

	static void describe(JsonWriter& json, const Data& data);
	/// A property tree as a JSON object: parameters as members (numbers, and
	/// checkbox parameters as flags; other values, values of a text kind,
	/// values that are no finite number, and digits led by a 0 such as "007",
	/// as text), sub-blocks as nested objects (an array of them
	/// where a name repeats).
	static void describe(JsonWriter& json, const Properties& properties);

	/// The name of a `Data::Kind` in the document ("volume", "image set").
	static const char* kindName(int kind);
	/// The data object's class without its namespace ("UltrasoundSweep").
	static std::string typeName(const Data& data);

private:
	const CommandLine& m_line;
	std::ostream& m_out;
	std::ostream& m_err;
};

}    // namespace Talvoren::Host

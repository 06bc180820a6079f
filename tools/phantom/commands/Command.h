#pragma once

// What the commands of talvoren-phantom share: the parsed command line, its
// checks and messages, and the folder and file helpers. Each command lives
// in a file of its own; CommandLine.cpp holds the table that dispatches to them.

#include "tools/phantom/FreehandRecording.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Tools::Commands {

/// The command line: the words that are no options (the command first), and
/// the options with their values, in the order given.
struct Arguments
{
	std::vector<std::string> positional;
	std::vector<std::pair<std::string, std::string>> options;
	/// An option that takes a value but came last, without one (it is in
	/// `options` too, with an empty value); empty when there is none.
	std::string missingValue;

	/// The value of `--name`, or null when it was not given.
	const std::string* option(const std::string& name) const;
};

/// One command: its name, what its one word after the name is (for the
/// message when it is missing), its lines of the usage text, the options it
/// takes without a value, those it takes with one, and the function that runs
/// it and returns the exit status. Any other option, and a missing or second
/// word, is refused before it runs, so a misspelt option never leaves a
/// setting at its default unnoticed; `run` finds its word in `positional[1]`.
struct Command
{
	const char* name;
	const char* operand;
	const char* usage;
	std::vector<std::string> flags;
	std::vector<std::string> options;
	int (*run)(const Arguments& args);
};

/// Writes the usage text of every command to `to`.
void printUsage(std::FILE* to);

/// Writes the usage text of one command to `to`.
void printUsage(std::FILE* to, const Command& command);

/// Reads the command line. `valued` options (names without "--") take the
/// next word as their value; `flags` and options no command knows stand
/// alone, so that an unknown option is named as unknown wherever it stands
/// and its value, if any, is an extra word. "-h" is "--help".
Arguments parse(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued);

/// The number given with `--name` into `value` (unchanged when the option is
/// absent); false, with a message, when the text is no number of that type.
template <typename T>
bool number(const Arguments& args, const std::string& name, T& value)
{
	const std::string* text = args.option(name);
	if (!text)
		return true;
	const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
	if (ec != std::errc() || end != text->data() + text->size())
	{
		std::fprintf(stderr, "talvoren-phantom: --%s takes a number, not \"%s\".\n", name.c_str(), text->c_str());
		return false;
	}
	return true;
}

/// The six numbers of `--calibration`, "tx,ty,tz,rx,ry,rz" (millimetres, then
/// degrees), into `calibration` (unchanged when the option is absent); false,
/// with a message, for anything else.
bool calibrationOption(const Arguments& args, std::vector<double>& calibration);

/// Creates the output folder; false, with a message, when it cannot.
bool createFolder(const std::filesystem::path& folder);

/// Reads the recording's settings and creates the output folder: 0, or the
/// exit status to end with.
int prepareRecording(const Arguments& args, FreehandRecording::Settings& settings, int maximumFrames);

/// Writes an image set in the native format; false, with a message, when it cannot.
bool saveNative(const SharedImageSet& set, const std::filesystem::path& path);

/// Reads a MetaImage file; null, with a message, when it cannot.
std::unique_ptr<SharedImageSet> loadImage(const std::string& path);

/// The commands, each defined in its own file.
extern const Command generateCommand;
extern const Command compareCommand;
extern const Command generate3dCommand;
extern const Command grabCommand;
extern const Command dicomGeCommand;
extern const Command dicomPhilipsCommand;
extern const Command dicomVividCommand;
extern const Command conesCommand;

}    // namespace Talvoren::Tools::Commands

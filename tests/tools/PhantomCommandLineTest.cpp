// The command line of talvoren-phantom: what it says, and with which exit
// status, before any data is made.
#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/commands/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;

namespace {

// One row of the refusal table that drives the tests of wrong command lines. `refusals` builds the
// rows around a folder name, `withOwnFolder` gives a row its own folder, `runPhantomHere` or a
// started process runs it, and `expectRefused` holds the result against the row. The row's
// position in the table matters too: it becomes the number in the folder's name. The later tests
// leave the table aside and check how `compare` separates a failed check from inputs it cannot
// read.
struct Case
{
	// Without the program's name, which `runPhantomHere` puts in front; an empty list stands for
	// the program called with no command.
	std::vector<std::string> arguments;
	int exitCode;
	std::string err;
};

// Starts the built executable as a process of its own, so the result includes the program's real
// start and exit. `runPhantomHere` gives the same kind of result without that start.
ProcessResult runPhantom(const std::vector<std::string>& arguments)
{
	return runProcess(TALVOREN_PHANTOM_EXECUTABLE, arguments);
}

// Compared letter by letter with the messages, so the order, the commas and the final "and" all
// count. A new command has to be added here, and also in the two lists of commands in `refusals`
// and in the list the help test looks for.
const std::string kCommands = "generate, compare, generate-3d, grab, dicom-ge, dicom-philips, dicom-vivid and cones";

/// Every refusal of a wrong command line: its arguments (`out` a folder that
/// must not be written), the exit status, and the standard error in full, or
/// its beginning when it holds "Usage:\n" (the usage text follows).
std::vector<Case> refusals(const std::string& out)
{
	// The limits in some messages depend on the other options of the row. Bone at 20 mm leaves the
	// fat at most 20 - 8 = 12 mm; bone at 22 mm leaves the relief at most 22 - 16 = 6 mm; bone at
	// 28 mm with a relief of 6 mm leaves the fat at most 28 - 6 - 8 = 14 mm. Where the bone leaves
	// more room, the fixed caps of 16 mm for fat and 10 mm for relief apply.
	std::vector<Case> cases = {
	    {{}, 2, "talvoren-phantom: a command is needed: " + kCommands + ".\nUsage:\n"},
	    {{"unknown", out}, 2, "talvoren-phantom: there is no command \"unknown\"; the commands are " + kCommands + ".\nUsage:\n"},
	    // A missing or second word names what the command takes, then its own usage.
	    {{"generate", out, "more"}, 2,
	     "talvoren-phantom: generate takes an output folder only, not also \"more\".\nUsage:\n  talvoren-phantom generate FOLDER"},
	    {{"compare"}, 2, "talvoren-phantom: compare needs a volume.\nUsage:\n  talvoren-phantom compare VOLUME"},
	    {{"compare", "volume.mha", "other.mha", "--phantom", "p.mha", "--recording", "r.mha"}, 2,
	     "talvoren-phantom: compare takes a volume only, not also \"other.mha\".\nUsage:\n  talvoren-phantom compare VOLUME"},
	    {{"compare", "volume.mha"}, 2,
	     "talvoren-phantom: compare needs --phantom PHANTOM.mha and --recording RECORDING.mha.\nUsage:\n  talvoren-phantom compare VOLUME"},
	    {{"compare", "volume.mha", "--recording", "r.mha"}, 2,
	     "talvoren-phantom: compare needs --phantom PHANTOM.mha.\nUsage:\n  talvoren-phantom compare VOLUME"},
	    {{"generate", out, "--frames"}, 2, "talvoren-phantom: --frames needs a value.\n"},
	    {{"generate", out, "--frames", "many"}, 2, "talvoren-phantom: --frames takes a number, not \"many\".\n"},
	    {{"generate", out, "--frames", "1"}, 2, "talvoren-phantom: --frames must lie between 2 and 5000.\n"},
	    {{"generate", out, "--drift", "1 2"}, 2,
	     "talvoren-phantom: --drift takes three millimetre values within 1000 mm, \"TX TY TZ\", not \"1 2\".\n"},
	    {{"generate", out, "--press", "0.3"}, 2, "talvoren-phantom: --press takes an amplitude above 0 and at most 0.2.\n"},
	    {{"generate", out, "--frames", "2", "--press", "0"}, 2, "talvoren-phantom: --press takes an amplitude above 0 and at most 0.2.\n"},
	    {{"generate", out, "--frames", "2", "--press", "-0.1"}, 2, "talvoren-phantom: --press takes an amplitude above 0 and at most 0.2.\n"},
	    {{"generate", out, "--frames", "2", "--press", "much"}, 2, "talvoren-phantom: --press takes a number, not \"much\".\n"},
	    {{"generate", out, "--calibration", "1,2,3,4,5"}, 2,
	     "talvoren-phantom: --calibration takes six numbers \"tx,ty,tz,rx,ry,rz\" (millimetres within 1000, then degrees within 360), not "
	     "\"1,2,3,4,5\".\n"},
	    {{"generate", out, "--calibration", "1,2,3,4,5,6,7"}, 2,
	     "talvoren-phantom: --calibration takes six numbers \"tx,ty,tz,rx,ry,rz\" (millimetres within 1000, then degrees within 360), not "
	     "\"1,2,3,4,5,6,7\".\n"},
	    {{"generate", out, "--calibration", "1,2,nan,4,5,6"}, 2,
	     "talvoren-phantom: --calibration takes six numbers \"tx,ty,tz,rx,ry,rz\" (millimetres within 1000, then degrees within 360), not "
	     "\"1,2,nan,4,5,6\".\n"},
	    {{"generate", out, "--calibration", "1,2,3,400,5,6"}, 2,
	     "talvoren-phantom: --calibration takes six numbers \"tx,ty,tz,rx,ry,rz\" (millimetres within 1000, then degrees within 360), not "
	     "\"1,2,3,400,5,6\".\n"},
	    {{"generate", out, "--path", "around"}, 2, "talvoren-phantom: --path takes along, side, pivot or across, not \"around\".\n"},
	    {{"generate", out, "--tilt", "-1"}, 2, "talvoren-phantom: --tilt takes degrees from 0 to 30.\n"},
	    {{"generate", out, "--tilt", "nan"}, 2, "talvoren-phantom: --tilt takes degrees from 0 to 30.\n"},
	    {{"generate", out, "--path", "pivot", "--pivot-direction", "1e9"}, 2, "talvoren-phantom: --pivot-direction takes degrees within 360.\n"},
	    {{"generate", out, "--pivot-direction", "90"}, 2, "talvoren-phantom: --pivot-direction is for --path pivot.\n"},
	    {{"generate", out, "--frame-width", "8"}, 2, "talvoren-phantom: --frame-width takes 16 to 4096 pixels.\n"},
	    {{"generate", out, "--frame-width", "12.5"}, 2, "talvoren-phantom: --frame-width takes a number, not \"12.5\".\n"},
	    {{"generate", out, "--probe", "sector"}, 2, "talvoren-phantom: --probe takes convex or linear, not \"sector\".\n"},
	    {{"generate", out, "--probe", "linear", "--scanlines"}, 2, "talvoren-phantom: --scanlines is for the convex probe.\n"},
	    {{"generate", out, "--probe", "linear", "--press", "0.1"}, 2, "talvoren-phantom: --press is for the convex probe.\n"},
	    {{"generate", out, "--probe", "linear", "--frame-width", "128"}, 2, "talvoren-phantom: --frame-width is for the convex probe.\n"},
	    {{"generate", out, "--bone-depth", "60"}, 2, "talvoren-phantom: --bone-depth takes 20 to 55 mm.\n"},
	    {{"generate", out, "--bone-depth", "20", "--fat-depth", "13"}, 2, "talvoren-phantom: --fat-depth takes 4 to 12 mm (at most 16, and 8 above the bone).\n"},
	    {{"generate", out, "--fat-depth", "2"}, 2, "talvoren-phantom: --fat-depth takes 4 to 16 mm (at most 16, and 8 above the bone).\n"},
	    {{"generate", out, "--bone-relief", "11"}, 2, "talvoren-phantom: --bone-relief takes 0 to 10 mm (at most 10, the crests at least 16 mm deep).\n"},
	    {{"generate", out, "--bone-relief", "-1"}, 2, "talvoren-phantom: --bone-relief takes 0 to 10 mm (at most 10, the crests at least 16 mm deep).\n"},
	    {{"generate", out, "--bone-relief", "nan"}, 2, "talvoren-phantom: --bone-relief takes 0 to 10 mm (at most 10, the crests at least 16 mm deep).\n"},
	    {{"generate", out, "--bone-depth", "22", "--bone-relief", "8"}, 2,
	     "talvoren-phantom: --bone-relief takes 0 to 6 mm (at most 10, the crests at least 16 mm deep).\n"},
	    // The fat keeps 8 mm above the relief's crests, not only above its plane.
	    {{"generate", out, "--bone-depth", "28", "--bone-relief", "6", "--fat-depth", "15"}, 2,
	     "talvoren-phantom: --fat-depth takes 4 to 14 mm (at most 16, and 8 above the bone).\n"},
	    {{"generate", out, "--ct-offset", "1 2 3"}, 2,
	     "talvoren-phantom: --ct-offset takes \"TX TY TZ RX RY RZ\" (mm within 1000, degrees within 360), not \"1 2 3\".\n"},
	    {{"generate", out, "--ct-offset", "1 2 3 4 5 400"}, 2,
	     "talvoren-phantom: --ct-offset takes \"TX TY TZ RX RY RZ\" (mm within 1000, degrees within 360), not \"1 2 3 4 5 400\".\n"},
	    // A misspelt, foreign or repeated option would otherwise leave a setting
	    // (the true calibration, say) at its default without a word.
	    {{"generate", out, "--calibraton", "1,2,3,4,5,6"}, 2, "talvoren-phantom: generate takes no option --calibraton.\n"},
	    {{"generate", out, "--tilt", "5", "--tilt", "99"}, 2, "talvoren-phantom: --tilt is given twice.\n"},
	    {{"grab", out, "--needle"}, 2, "talvoren-phantom: grab takes no option --needle.\n"},
	    {{"generate", out, "--needle-beside-reference"}, 2, "talvoren-phantom: --needle-beside-reference goes with --needle.\n"},
	    {{"dicom-ge", out, "--path", "side"}, 2, "talvoren-phantom: dicom-ge takes no option --path.\n"},
	    {{"grab", out, "--probe", "phased"}, 2, "talvoren-phantom: --probe takes convex, linear or sector, not \"phased\".\n"},
	    {{"grab", out, "--depth", "0"}, 2, "talvoren-phantom: --depth takes millimetres above 0 and below 1000, not \"0\".\n"},
	    {{"dicom-ge", out, "--frames", "501"}, 2, "talvoren-phantom: --frames must lie between 2 and 500.\n"},
	    {{"compare", "volume.mha", "--phantom", "phantom.mha"}, 2,
	     "talvoren-phantom: compare needs --recording RECORDING.mha.\nUsage:\n  talvoren-phantom compare VOLUME"},
	    {{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--minimum", "high"}, 2,
	     "talvoren-phantom: --minimum takes a number, not \"high\".\n"},
	    {{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--minimum", "nan"}, 2,
	     "talvoren-phantom: --minimum takes a correlation from -1 to 1.\n"},
	    {{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--minimum", "1.5"}, 2,
	     "talvoren-phantom: --minimum takes a correlation from -1 to 1.\n"},
	    {{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--margin", "nan"}, 2,
	     "talvoren-phantom: --margin takes millimetres from 0 to 100.\n"},
	    {{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--margin", "-5"}, 2,
	     "talvoren-phantom: --margin takes millimetres from 0 to 100.\n"},
	    {{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--margin", "inf"}, 2,
	     "talvoren-phantom: --margin takes millimetres from 0 to 100.\n"},
	    {{"cones", out, "--sweeps", "0"}, 2, "talvoren-phantom: --sweeps must lie between 1 and 12.\n"},
	    {{"cones", out, "--frames", "1"}, 2, "talvoren-phantom: --frames must lie between 2 and 2000.\n"},
	    {{"cones", out, "--scale", "9"}, 2, "talvoren-phantom: --scale must lie between 0.25 and 4.\n"},
	    {{"cones", out, "--scale", "nan"}, 2, "talvoren-phantom: --scale must lie between 0.25 and 4.\n"},
	    {{"cones", out, "--calibration", "1,2,3"}, 2,
	     "talvoren-phantom: --calibration takes six numbers \"tx,ty,tz,rx,ry,rz\" (millimetres within 1000, then degrees within 360), not "
	     "\"1,2,3\".\n"},
	    {{"cones", out, "--tilt", "5"}, 2, "talvoren-phantom: cones takes no option --tilt.\n"},
	    {{"cones", out, "--frame-width", "4097"}, 2, "talvoren-phantom: --frame-width takes 16 to 4096 pixels.\n"},
	};
	// `compare` is absent because it takes a volume, and its own rows above cover that. Each name
	// is turned into a std::string, without which the `+` with the literals would not compile. For
	// "grab" the expected text ends in "talvoren-phantom grab FOLDER".
	for (const std::string command : {"generate", "generate-3d", "grab", "dicom-ge", "dicom-philips", "dicom-vivid", "cones"})
		cases.push_back({{command}, 2, "talvoren-phantom: " + command + " needs an output folder.\nUsage:\n  talvoren-phantom " + command + " FOLDER"});
	// An unknown option is named as unknown whether a word follows it or it
	// comes last, and so is another command's option.
	const std::vector<std::vector<std::string>> everyCommand = {
	    {"generate", out}, {"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha"},
	    {"generate-3d", out}, {"grab", out}, {"dicom-ge", out}, {"dicom-philips", out}, {"dicom-vivid", out}, {"cones", out}};
	// Each command line here is complete in itself, so the added option is the only thing to
	// refuse. Without its folder or its two files a command could be refused for that instead.
	// Eight commands with three placings each give 24 rows.
	for (const std::vector<std::string>& command : everyCommand)
	{
		// The message names the command, so the refusal has to come after the command is known,
		// even when the option stands before it.
		const std::string refused = "talvoren-phantom: " + command.front() + " takes no option --bogus.\n";
		// With "1" behind it, the option must still be what is named, and not the "1" as a second
		// word too many. The first element spells out its type so that the braces can be deduced
		// as a list of vectors.
		for (const std::vector<std::string>& tail : {std::vector<std::string>{"--bogus"}, {"--bogus", "1"}})
		{
			std::vector<std::string> arguments = command;
			arguments.insert(arguments.end(), tail.begin(), tail.end());
			cases.push_back({arguments, 2, refused});
		}
		// The option now comes first and the command's name follows it directly. That name must
		// still be read as the command: if it were swallowed as the value of --bogus, the message
		// could not say "generate takes no option --bogus".
		std::vector<std::string> before = {"--bogus"};
		before.insert(before.end(), command.begin(), command.end());
		cases.push_back({before, 2, refused});
	}
	// An option that belongs to another command and lacks its value has two faults. The foreign
	// option must win: the answer is not "needs a value", as it is for `generate` with a bare
	// --frames.
	cases.push_back({{"cones", out, "--tilt"}, 2, "talvoren-phantom: cones takes no option --tilt.\n"});
	cases.push_back({{"compare", "volume.mha", "--phantom", "p.mha", "--recording", "r.mha", "--frames"}, 2,
	                 "talvoren-phantom: compare takes no option --frames.\n"});
	return cases;
}

/// The case's arguments, its `out` the case's own folder (`out` and the case's
/// number), so that a folder written by mistake names its case.
std::vector<std::string> withOwnFolder(const Case& c, const std::string& out, size_t k)
{
	// Works on a copy, so the row keeps the shared folder name and can still be looked up by its
	// arguments.
	std::vector<std::string> arguments = c.arguments;
	// Only an argument equal to the whole folder name is replaced; rows without a folder pass
	// through unchanged. For row 7 the name ending in "out" becomes one ending in "out7". The
	// expected messages stay valid because none of them quotes the folder; a new row whose message
	// does would no longer match.
	for (std::string& a : arguments)
		if (a == out)
			a = out + std::to_string(k);
	return arguments;
}

// For the failure trace only. Words are not quoted, so the single argument "1 2" looks like two,
// and an empty list gives an empty line.
std::string commandLine(const std::vector<std::string>& arguments)
{
	std::string line;
	for (const std::string& a : arguments)
		line += a + " ";
	return line;
}

// Uses EXPECT throughout, so one wrong row does not stop the rows after it. Standard output must
// stay empty: the refusal, and the usage text with it, belongs on standard error.
void expectRefused(const Case& c, const ProcessResult& r)
{
	EXPECT_EQ(r.exitCode, c.exitCode);
	EXPECT_EQ(r.out, "");
	if (c.err.find("Usage:\n") != std::string::npos)
	{
		// A search backwards from position 0 can match only at position 0, so this asks whether
		// the error begins with the expected text. Whatever usage text follows is left open.
		EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
	}
	else
	{
		// Equality also proves that no usage text follows a refusal of this kind.
		EXPECT_EQ(r.err, c.err);
	}
}

/// The names in `folder`, each followed by a space.
std::string entries(const std::filesystem::path& folder)
{
	std::string names;
	// Looks at the top level only and in no fixed order, which is enough for comparing with "".
	// The folder itself must exist, or the iterator throws.
	for (const auto& entry : std::filesystem::directory_iterator(folder))
		names += entry.path().filename().string() + " ";
	return names;
}

/// Runs the command line in this process, as the program's `main` does, its
/// standard output and error taken from file descriptors 1 and 2 for the call.
ProcessResult runPhantomHere(const std::vector<std::string>& arguments)
{
	// Owns the characters that `argv` points into. It must not grow or change once the pointers
	// are taken, since that could leave them dangling.
	std::vector<std::string> words{"talvoren-phantom"};
	words.insert(words.end(), arguments.begin(), arguments.end());
	std::vector<char*> argv;
	// Taken by non-const reference: a copy would die with each turn of the loop, and `data()` of a
	// const string gives no `char*`.
	for (std::string& w : words)
		argv.push_back(w.data());
	// As for a real `main`, the list ends in a null pointer that the count leaves out. Three
	// arguments give a count of 4 and five entries in `argv`.
	argv.push_back(nullptr);
	return Talvoren::Test::runHere([&] { return Talvoren::Tools::runPhantomCommandLine(static_cast<int>(words.size()), argv.data()); });
}

}    // namespace

TEST(PhantomCommandLine, HelpPrintsTheUsageOfEveryCommand)
{
	// The second line asks for help on `generate` without giving a folder. Help must win over the
	// refusal for the missing folder, and it still prints the usage of all the commands.
	for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"generate", "-h"}})
	{
		const ProcessResult r = runPhantom(arguments);
		SCOPED_TRACE(arguments.front());
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_EQ(r.err, "");
		// Help that was asked for goes to standard output with status 0, whereas the usage shown
		// after a refusal goes to standard error with status 2.
		EXPECT_EQ(r.out.rfind("Usage:\n", 0), 0u) << r.out;
		// The operand is part of the text sought, so "generate FOLDER" cannot be satisfied by the
		// line of `generate-3d`.
		for (const char* command : {"generate FOLDER", "compare VOLUME", "generate-3d FOLDER", "grab FOLDER", "dicom-ge FOLDER",
		                            "dicom-philips FOLDER", "dicom-vivid FOLDER", "cones FOLDER"})
			EXPECT_NE(r.out.find(std::string("talvoren-phantom ") + command), std::string::npos) << command;
	}
}

TEST(PhantomCommandLine, WrongArgumentsAreRefusedWithStatusTwoAndTheirOwnMessage)
{
	// In this process: the checks are the command line's, and a start of the
	// sanitised program costs far more than they do.
	TemporaryDirectory folder;
	// Only a name to build on: neither this folder nor the numbered ones are created here, so
	// anything found in the temporary folder was written by the command line.
	const std::string out = (folder.path() / "out").string();
	const std::vector<Case> cases = refusals(out);
	for (size_t k = 0; k < cases.size(); ++k)
	{
		const std::vector<std::string> arguments = withOwnFolder(cases[k], out, k);
		SCOPED_TRACE(commandLine(arguments));
		expectRefused(cases[k], runPhantomHere(arguments));
		EXPECT_EQ(entries(folder.path()), "") << "nothing is written before the arguments are checked";
		// Clears what a faulty case may have written, so that the next cases do not fail for it as
		// well. Removing a folder that does not exist is no error.
		std::filesystem::remove_all(folder.path() / ("out" + std::to_string(k)));
	}
}

TEST(PhantomCommandLine, TheProgramRefusesWithTheSameStatusAndMessage)
{
	// The program's own start and end for one refusal of each kind: no
	// command, an unknown one, an option without its value (the reading of
	// the line), an option the command does not take (the dispatch), and a
	// value the command refuses (the command's own checks).
	TemporaryDirectory folder;
	const std::string out = (folder.path() / "out").string();
	const std::vector<Case> cases = refusals(out);
	// Only the arguments are repeated here; status and message come from the table. They must
	// equal a row's arguments exactly, so changing such a row means changing it here too.
	const std::vector<std::vector<std::string>> picked = {
	    {}, {"unknown", out}, {"generate", out, "--frames"}, {"grab", out, "--needle"}, {"generate", out, "--frames", "1"}};
	std::vector<size_t> indices;
	// All the processes are started before the first is waited for, so they run side by side and
	// the test does not pay for their starts one after another.
	std::vector<std::unique_ptr<BackgroundProcess>> running;
	for (const std::vector<std::string>& arguments : picked)
	{
		const auto found = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.arguments == arguments; });
		// Must be an ASSERT: the lines below dereference `found`, which would be past the end.
		ASSERT_NE(found, cases.end()) << commandLine(arguments);
		// The same number picks the row again after the wait and names the folder: `generate` with
		// a bare --frames is row 7 and gets the folder ending in "out7".
		indices.push_back(static_cast<size_t>(found - cases.begin()));
		running.push_back(std::make_unique<BackgroundProcess>(TALVOREN_PHANTOM_EXECUTABLE, withOwnFolder(*found, out, indices.back())));
	}
	for (size_t i = 0; i < running.size(); ++i)
	{
		const Case& c = cases[indices[i]];
		SCOPED_TRACE(commandLine(c.arguments));
		expectRefused(c, running[i]->wait());
	}
	// Checked once, after every process has ended, because while they overlap a look into the
	// folder could miss a late write. The number in a leftover name tells which row wrote it.
	EXPECT_EQ(entries(folder.path()), "") << "nothing is written before the arguments are checked";
}

TEST(PhantomCommandLine, AComparisonOfMissingFilesEndsWithStatusThreeAndNamesTheFile)
{
	TemporaryDirectory folder;
	const std::string missing = (folder.path() / "missing.mha").string();
	// All three inputs are the same missing file, so the result does not depend on which one is
	// read first. The command line itself is complete, which is why the status is 3 and not the 2
	// of a refusal.
	const ProcessResult r = runPhantom({"compare", missing, "--phantom", missing, "--recording", missing});
	EXPECT_EQ(r.exitCode, 3);
	EXPECT_NE(r.err.find("missing.mha"), std::string::npos) << r.err;
}

// A script must tell inputs that cannot be compared (status 3) from a
// volume that fails the check (status 1).
TEST(PhantomCommandLine, CompareTellsBrokenInputsFromAFailedCheck)
{
	TemporaryDirectory folder;
	Talvoren::Tools::FreehandRecording::Settings settings;
	settings.frames = 12;
	const Talvoren::Tools::FreehandRecording recording(settings);
	std::string error;
	// An ASSERT, as are the saves below: the rows need these files, and without them a status of 3
	// would appear for the wrong reason.
	ASSERT_TRUE(recording.write(folder / "recording.mha", nullptr, &error)) << error;
	// Laid into the reference's coordinates, at 1 mm voxels. Saved as it is, it serves both as the
	// phantom and as a volume that matches it perfectly.
	auto phantom = recording.phantom().rasterise(1.0, Talvoren::Tools::FreehandRecording::phantomToReference());
	ASSERT_TRUE(Talvoren::MetaImage::save(folder / "phantom.mha", *phantom, 1, &error)) << error;
	// Overwrites the pixels in place, so it has to come after phantom.mha is saved. The grid and
	// its pose stay the same, and flat.mha differs from the phantom in its values only.
	std::memset(phantom->mem(0)->data(), 100, phantom->mem(0)->byteSize());
	ASSERT_TRUE(Talvoren::MetaImage::save(folder / "flat.mha", *phantom, 1, &error)) << error;
	// The header promises 4 x 4 x 4 = 64 bytes and two follow. The stream is a temporary, so the
	// file is flushed and closed at the end of this statement, before anything reads it.
	std::ofstream(folder / "truncated.mha", std::ios::binary) << "ObjectType = Image\nNDims = 3\nDimSize = 4 4 4\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nab";

	struct Row
	{
		// File names within the temporary folder; the loop below joins them to its path.
		std::string volume, phantom, recording;
		int exitCode;
		std::string err;    // a part of the standard error ("" none at all)
	};
	// Each of the three inputs is broken in turn while the other two are good, so the name in the
	// message shows that the right file is blamed.
	const std::vector<Row> rows = {
	    {"phantom.mha", "phantom.mha", "recording.mha", 0, ""},
	    // A flat volume correlates 0 with the phantom.
	    {"flat.mha", "phantom.mha", "recording.mha", 1, "The correlation 0.000 is below the required 0.500."},
	    {"missing.mha", "phantom.mha", "recording.mha", 3, "missing.mha"},
	    {"phantom.mha", "truncated.mha", "recording.mha", 3, "truncated.mha"},
	    {"phantom.mha", "phantom.mha", "missing.mha", 3, "missing.mha"},
	    // A volume in place of the recording: slices without poses.
	    {"phantom.mha", "phantom.mha", "phantom.mha", 3, "phantom.mha': frame 0 lacks the probe's or the reference's pose."},
	};
	for (const Row& row : rows)
	{
		// The minimum is given outright, since the flat volume's row expects "0.500" in its
		// message and must not hang on a default.
		const std::vector<std::string> arguments = {"compare", (folder / row.volume).string(), "--phantom", (folder / row.phantom).string(),
		                                            "--recording", (folder / row.recording).string(), "--minimum", "0.5"};
		SCOPED_TRACE(commandLine(arguments));
		const ProcessResult r = runPhantomHere(arguments);
		EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
		// An empty text needs its own comparison: searching for "" succeeds in any string and
		// would let an unexpected error pass.
		if (row.err.empty())
		{
			EXPECT_EQ(r.err, "");
		}
		else
		{
			EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
		}
		// Status 0 and status 1 both mean that the comparison took place, so the correlation must
		// open the output. With status 3 it must not, or a script could take a number from inputs
		// that were never compared.
		EXPECT_EQ(r.out.find("correlation  ") == 0, row.exitCode <= 1) << r.out;
	}
}

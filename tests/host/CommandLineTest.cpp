/*
 * Checks how the host's argument list becomes a CommandLine, without starting a process. Each test
 * passes the arguments, without a program name, to CommandLine::parse and looks at the fields of
 * the result. Accepted lines are covered command by command: what is gathered in order, what stays
 * unset and where options end. The last test goes through a table of refused lines, for which
 * parse must throw std::invalid_argument with a message that tells the reason.
 */
#include "host/CommandLine.h"

#include <gtest/gtest.h>

#include <optional>

using Talvoren::Host::CommandLine;
using Command = CommandLine::Command;

TEST(CommandLine, RunTakesIdSettingsInputsAndOutputsInAnyOrder)
{
	// Mixes both spellings of an option, "--set key=value" and "--set=key=value", and puts one
	// before the command.
	auto line = CommandLine::parse({"--plugin", "a.so", "run", "Test.Threshold", "in1.tvf", "--set", "threshold=5",
		"-o", "out.tvf", "--config=c.xml", "in2.mha", "--set=block/key=x=y", "--output", "out2.png", "--plugin=b.so"});
	EXPECT_EQ(line.command, Command::Run);
	EXPECT_EQ(line.algorithmId, "Test.Threshold");
	// Files keep the order of the line although options stand between them.
	EXPECT_EQ(line.inputs, (std::vector<std::string>{"in1.tvf", "in2.mha"}));
	EXPECT_EQ(line.outputs, (std::vector<std::string>{"out.tvf", "out2.png"}));
	EXPECT_EQ(line.pluginPaths, (std::vector<std::string>{"a.so", "b.so"}));
	EXPECT_EQ(line.configFile, "c.xml");
	// An ASSERT, because the lines below index into the settings.
	ASSERT_EQ(line.settings.size(), 2u);
	EXPECT_EQ(line.settings[0], (std::pair<std::string, std::string>{"threshold", "5"}));
	// Only the first "=" separates key and value.
	EXPECT_EQ(line.settings[1], (std::pair<std::string, std::string>{"block/key", "x=y"}));
}

TEST(CommandLine, OperationTakesNameSettingsSeedOneInputAndOneOutput)
{
	// 4294967295 is the largest 32-bit unsigned value; the table of refusals below has the next
	// number. The blank in "0 90" belongs to the value, since the arguments arrive already split.
	auto line = CommandLine::parse({"operation", "RandomFrameFromVolume", "--seed", "4294967295", "--set", "angles_range=0 90", "in.tvf", "-o",
		"out.tvf", "--config", "c.xml"});
	EXPECT_EQ(line.command, Command::Operation);
	EXPECT_EQ(line.algorithmId, "RandomFrameFromVolume");
	EXPECT_EQ(line.seed, std::optional<unsigned>(4294967295u));
	EXPECT_EQ(line.inputs, std::vector<std::string>{"in.tvf"});
	EXPECT_EQ(line.outputs, std::vector<std::string>{"out.tvf"});
	EXPECT_EQ(line.configFile, "c.xml");
	ASSERT_EQ(line.settings.size(), 1u);
	EXPECT_EQ(line.settings[0].second, "0 90");
	// Without --seed the optional stays empty, which a caller can tell from a seed of 0.
	EXPECT_FALSE(CommandLine::parse({"operation", "FrameFromVolume", "in.tvf", "-o", "out.tvf"}).seed);

	auto list = CommandLine::parse({"list", "--operations"});
	EXPECT_EQ(list.command, Command::List);
	EXPECT_TRUE(list.listOperations);
	EXPECT_FALSE(CommandLine::parse({"list"}).listOperations);
}

TEST(CommandLine, DoubleDashEndsOptions)
{
	// After "--" even "--set" is a file name and asks for no key=value.
	auto line = CommandLine::parse({"info", "--", "-odd-name.tvf", "--set"});
	EXPECT_EQ(line.command, Command::Info);
	EXPECT_EQ(line.inputs, (std::vector<std::string>{"-odd-name.tvf", "--set"}));
}

TEST(CommandLine, HelpWithoutCommandOrWhenAsked)
{
	EXPECT_EQ(CommandLine::parse({}).command, Command::Help);
	// Ahead of the command, --help wins over it: the result is Help, not List.
	EXPECT_EQ(CommandLine::parse({"--help", "list"}).command, Command::Help);
	// "run ID --help" describes the algorithm's settings instead.
	const auto runHelp = CommandLine::parse({"run", "X", "--help"});
	EXPECT_EQ(runHelp.command, Command::Run);
	EXPECT_TRUE(runHelp.help);
	EXPECT_EQ(runHelp.algorithmId, "X");
	EXPECT_EQ(CommandLine::parse({"help"}).command, Command::Help);
	EXPECT_EQ(CommandLine::parse({"list", "--no-default-plugins"}).noDefaultPlugins, true);
}

TEST(CommandLine, GuiTakesFilesSettingsPanelsAndAScreenshot)
{
	// Repeated --open options add up in order, in either spelling, while a screenshot is a single
	// name.
	auto line = CommandLine::parse({"gui", "a.tvf", "--open", "US.GlSweepCompounding", "--set", "DisplayOptions2d/window=100", "b.mha",
		"--data-panel", "Sweep Display", "--open=US.MergeSweepsAlgorithm", "--screenshot", "shot.png"});
	EXPECT_EQ(line.command, Command::Gui);
	EXPECT_EQ(line.inputs, (std::vector<std::string>{"a.tvf", "b.mha"}));
	EXPECT_EQ(line.openAlgorithms, (std::vector<std::string>{"US.GlSweepCompounding", "US.MergeSweepsAlgorithm"}));
	EXPECT_EQ(line.dataPanels, (std::vector<std::string>{"Sweep Display"}));
	EXPECT_EQ(line.screenshot, "shot.png");
	ASSERT_EQ(line.settings.size(), 1u);
	EXPECT_EQ(line.settings[0].first, "DisplayOptions2d/window");
	// Without files the window starts empty.
	EXPECT_TRUE(CommandLine::parse({"gui"}).inputs.empty());
}

// Each line must be refused for its own reason, so the message is checked as well as the throw.
TEST(CommandLine, RefusesMalformedLinesWithAReason)
{
	struct Case
	{
		std::vector<std::string> arguments;
		std::string expected;    // part of the message
	};
	// Most lines differ from an accepted one in a single point. The limits are tried just beyond:
	// a seed of 4294967296 is one too large, and "+3" is refused for its sign although it reads as
	// a number. An output named like the input, a.tvf, is refused for not ending in .png, which
	// keeps a picture from replacing the data.
	const std::vector<Case> cases = {
		{{"run"}, "needs the id of an algorithm"},
		{{"run", "X", "--set", "novalue"}, "is not of the form key=value"},
		{{"run", "X", "--set", "=v"}, "is not of the form key=value"},
		{{"run", "X", "-o"}, "The option -o needs a value"},
		{{"run", "X", "--config", "a.xml", "--config", "b.xml"}, "only once"},
		{{"list", "-o", "x"}, "takes no -o"},
		{{"list", "--set", "a=b"}, "belong to \"run\""},
		{{"info", "a.tvf", "--print-config"}, "belong to \"run\""},
		{{"info"}, "at least one file"},
		{{"info", "a.tvf", "-o", "x"}, "takes no -o"},
		{{"view", "a.tvf"}, "exactly one output picture"},
		{{"view", "a.tvf", "b.tvf", "-o", "x.png"}, "exactly one file"},
		{{"view", "a.tvf", "-o", "a.tvf"}, "writes a PNG picture: name its output FILE.png, not a.tvf"},
		{{"view", "a.mha", "-o", "shot"}, "writes a PNG picture"},
		{{"gui", "a.tvf", "--screenshot", "a.tvf"}, "--screenshot writes a PNG picture: name it FILE.png, not a.tvf"},
		{{"compound", "a"}, "Unknown command \"compound\""},
		{{"list", "--verbose"}, "Unknown option --verbose"},
		{{"gui", "a.tvf", "-o", "x.png"}, "takes no -o"},
		{{"gui", "a.tvf", "--set", "window=3"}, "names no data component"},
		{{"gui", "--screenshot", "a.png", "--screenshot", "b.png"}, "only once"},
		{{"view", "a.tvf", "-o", "x.png", "--open", "US.X"}, "belong to \"gui\""},
		{{"run", "X", "--screenshot", "x.png"}, "belong to \"gui\""},
		{{"operation"}, "needs the name of an operation"},
		{{"operation", "FrameFromVolume", "in.tvf"}, "needs exactly one output file"},
		{{"operation", "FrameFromVolume", "a.tvf", "b.tvf", "-o", "x.tvf"}, "needs exactly one input file"},
		{{"operation", "FrameFromVolume", "-o", "x.tvf"}, "needs exactly one input file"},
		{{"operation", "FrameFromVolume", "a.tvf", "-o", "x.tvf", "-o", "y.tvf"}, "needs exactly one output file"},
		{{"operation", "FrameFromVolume", "a.tvf", "-o", "x.tvf", "--print-config"}, "list --operations"},
		{{"operation", "R", "a.tvf", "-o", "x.tvf", "--seed", "4294967296"}, "not a whole number from 0 to 4294967295"},
		{{"operation", "R", "a.tvf", "-o", "x.tvf", "--seed", "1.5"}, "not a whole number"},
		{{"operation", "R", "a.tvf", "-o", "x.tvf", "--seed", "+3"}, "not a whole number"},
		{{"operation", "R", "a.tvf", "-o", "x.tvf", "--seed", "1", "--seed", "2"}, "only once"},
		{{"run", "X", "--seed", "1"}, "belongs to \"operation\""},
		{{"info", "a.tvf", "--operations"}, "belongs to \"list\""},
		{{"list", "--operations", "a.tvf"}, "takes no files"},
	};
	for (const Case& c : cases)
	{
		try
		{
			CommandLine::parse(c.arguments);
			// Reached only if parse did not throw. It records the failure without leaving the
			// loop, so the remaining lines are still tried.
			ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.arguments);
		}
		catch (const std::invalid_argument& e)
		{
			// Looks for the fragment anywhere in the message, so the wording around it may change;
			// a mismatch prints the whole message.
			EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
		}
	}
}

/*
 * Turns the program's arguments into a CommandLine value, or throws std::invalid_argument with a
 * message for the user. parse works in two passes: the first walks the arguments, checks each
 * option's own value and collects everything else as positional; the second takes the first
 * positional as the command, refuses options that belong to another command, and sorts the rest
 * into an id and input files. No file is opened and no plug-in or algorithm is looked up here, so
 * names are judged by their form alone.
 */
#include "host/CommandLine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace Talvoren::Host {

namespace {

/// `count` numbers separated by `separator`, nothing else.
bool parseNumbers(const std::string& text, char separator, double* values, int count)
{
	// For "256x128" with 'x' the first round takes "256" and moves start to 4, and the last takes
	// all that is left, "128". A surplus separator therefore lands in the last part, where the
	// test of used refuses it. On false, values may already be partly filled.
	size_t start = 0;
	for (int i = 0; i < count; ++i)
	{
		const size_t end = i + 1 < count ? text.find(separator, start) : text.size();
		if (end == std::string::npos)
			return false;
		const std::string part = text.substr(start, end - start);
		size_t used = 0;
		try
		{
			// stod throws on text that starts with no number and on numbers outside the range of
			// double; both make the whole text invalid.
			values[i] = std::stod(part, &used);
		}
		catch (const std::exception&)
		{
			return false;
		}
		// stod stops at the first character it cannot use, so "12mm" gives used 2 of 4 and is
		// refused. It also reads "inf" and "nan", which isfinite turns away.
		if (part.empty() || used != part.size() || !std::isfinite(values[i]))
			return false;
		start = end + 1;
	}
	return true;
}

/// "1-4,9": frame numbers counted from 1, single or as ranges, into indices
/// from 0 in the order given; false for anything else.
bool parseFrameList(const std::string& text, std::vector<int>& indices)
{
	// At most five digits keep stoi from overflowing, the digit test shuts out signs and spaces,
	// and 0 fails because counting starts at 1.
	auto number = [](const std::string& part, int& value) {
		if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos)
			return false;
		value = std::stoi(part);
		return value >= 1;
	};
	size_t start = 0;
	// The comparison is <= so that an empty text, or one ending in a comma, still yields an empty
	// item for number to refuse. With "1-4," start becomes 4, the length of the text, and the loop
	// runs once more; after a proper last item start is the length plus 1 and the loop ends.
	while (start <= text.size())
	{
		const size_t end = std::min(text.find(',', start), text.size());
		const std::string item = text.substr(start, end - start);
		const size_t dash = item.find('-');
		int first = 0, last = 0;
		// Only the first dash splits: "1-4-9" gives "1" and "4-9", and the second is refused for
		// its dash. The || belongs to the range branch of the conditional, so a single number is
		// tested once and last stays 0 until it is set below.
		if (dash == std::string::npos ? !number(item, first) : !number(item.substr(0, dash), first) || !number(item.substr(dash + 1), last))
			return false;
		if (dash == std::string::npos)
			last = first;
		if (last < first)
			return false;
		// "1-4,9" gives 0, 1, 2, 3, 8. Repeated or overlapping items stay in the list as repeated
		// indices.
		for (int f = first; f <= last; ++f)
			indices.push_back(f - 1);
		start = end + 1;
	}
	return !indices.empty();
}

// Every objection of parse leaves through here. Because it does not return, the code after a check
// may rely on that check, such as positional.front() after the test for an empty list.
[[noreturn]] void refuse(const std::string& message)
{
	throw std::invalid_argument(message);
}

/// Pictures are written as PNG whatever the name says: a name ending in
/// another format's extension would hand a reader a file it cannot open
/// (or, worse, put a picture where that data was).
bool namesPng(const std::string& file)
{
	if (file.size() < 4)
		return false;
	std::string extension = file.substr(file.size() - 4);
	// The parameter is unsigned char because tolower is undefined for the negative values a plain
	// char can hold for non-ASCII bytes. Lower-casing lets ".PNG" pass too.
	std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return extension == ".png";
}

}    // namespace

std::string CommandLine::usage()
{
	// Nothing ties this text to parse: a new option or command must be entered in both by hand.
	// The defaults quoted here are not set in parse either, which stores only what was given.
	return "Usage:\n"
		   "  talvoren [--plugin PATH]... list [FILE]...\n"
		   "  talvoren [--plugin PATH]... list --operations\n"
		   "  talvoren [--plugin PATH]... run ID [--config FILE.xml] [--set key=value]... [--print-config] [INPUT]... [-o OUTPUT]...\n"
		   "  talvoren [--plugin PATH]... run ID --help\n"
		   "  talvoren [--plugin PATH]... operation NAME [--config FILE.xml] [--set key=value]... [--seed N] INPUT -o OUTPUT\n"
		   "  talvoren [--plugin PATH]... info FILE...\n"
		   "  talvoren [--plugin PATH]... view FILE [--set COMPONENT/key=value]... -o PNG\n"
		   "  talvoren [--plugin PATH]... view FILE... --layout mpr [--at x,y,z] [--size WxH] [--set COMPONENT/key=value]... -o PNG\n"
		   "  talvoren [--plugin PATH]... view FILE... --layout 3d|group [--camera a,e,d] [--at x,y,z] [--size WxH] [--set ...]... -o PNG\n"
		   "  talvoren [--plugin PATH]... view FRAMES [CLOUD]... --layout sheet [--frames LIST] [--size WxH] [--set ...]... -o PNG\n"
		   "  talvoren [--plugin PATH]... gui [FILE]... [--set COMPONENT/key=value]... [--open ID]... [--data-panel NAME]... [--screenshot PNG]\n"
		   "\n"
		   "  list    every algorithm the loaded plug-ins offer (id and menu path); with files,\n"
		   "          those that accept the data of the files as their input\n"
		   "          with --operations the operations of learning pipelines (name and settings)\n"
		   "  run     load the inputs, create, configure and compute the algorithm ID, write its outputs;\n"
		   "          with --help, the algorithm's settings (key, type, default, range, meaning)\n"
		   "  operation  create the learning-pipeline operation NAME (such as FrameFromVolume) from its\n"
		   "          settings, let it process one data item holding the image sets of INPUT (label maps\n"
		   "          as targets), and write the item's image sets after it into OUTPUT\n"
		   "  info    what data files hold, as JSON\n"
		   "  view    the middle slices of a volume or the focus frame of an image set, as PNG (the 3D view\n"
		   "          of a file holding only point clouds or meshes);\n"
		   "          with --layout mpr three MPR views (axial, sagittal, coronal) of all inputs together;\n"
		   "          with --layout 3d the 3D view (volumes ray cast, 2D frames as planes at their poses);\n"
		   "          with --layout group a view group: the 2D view and the 3D view above the three MPR views;\n"
		   "          with --layout sheet the frames of the first file's image set in rows, each with the points\n"
		   "          of the other files' point clouds that lie in its plane drawn over it (and counted on stdout)\n"
		   "  gui     the desktop application: a data list, a view group, the algorithm menu and panels\n"
		   "\n"
		   "Options:\n"
		   "  --plugin PATH          load a plug-in library (plug-ins in ../lib beside the program load too)\n"
		   "  --no-default-plugins   load only the plug-ins given with --plugin\n"
		   "  --config FILE.xml      settings of the algorithm as a property tree\n"
		   "  --set key=value        one setting, after those of --config; \"block/key\" reaches into a sub-block;\n"
		   "                         a value the algorithm cannot take stops the run (exit status 2), nothing is written\n"
		   "  --print-config         print the algorithm's settings as XML (a file for --config) instead of running it\n"
		   "  --operations           list: the learning operations instead of the algorithms\n"
		   "  --seed N               operation: seed its random draws (0 to 4294967295; default: a new seed every run),\n"
		   "                         so that a run can be repeated exactly\n"
		   "  --layout mpr           view: three MPR views side by side\n"
		   "  --at x,y,z             view --layout mpr: the world point (mm) the views cut through (default: the data's centre)\n"
		   "  --size WxH             view --layout mpr, 3d, group: pixels of each view (default 256x256); sheet: the\n"
		   "                         largest picture of one frame (default 256x256, the frame's proportions kept)\n"
		   "  --layout 3d|group      view: the 3D view, or a view group of a 2D, three MPR and a 3D view\n"
		   "  --layout sheet         view: a sheet of frames with the points of point clouds on them\n"
		   "  --frames LIST          view --layout sheet: the frames to show, counted from 1 (\"1-4,9\"; default: all)\n"
		   "  --camera a,e,d         view --layout 3d or group: the camera's azimuth and elevation (degrees) and\n"
		   "                         distance (mm, 0: as near as shows everything) around the data's centre (default 30,20,0)\n"
		   "  --set COMPONENT/key=value  view: a setting of a data component of every input (DisplayOptions2d/window=100)\n"
		   "  --open ID              gui: open the panel of algorithm ID on all loaded data, as its menu entry would\n"
		   "  --data-panel NAME      gui: open the data panel NAME (\"Sweep Display\") on all loaded data\n"
		   "  --screenshot PNG       gui: write the window's picture after its first complete paint, then quit\n"
		   "                         (works without a display; the exit status is 3 when something asked for failed)\n"
		   "  -o, --output FILE      an output file; the format follows the extension (.tvf, .mha, .mhd, .png,\n"
		   "                         .obj for a mesh, .ply for a point cloud);\n"
		   "                         one per result, one for all, or one name in several formats for a single result;\n"
		   "                         an algorithm that hands over nothing but changes its inputs in place\n"
		   "                         (such as US.SweepMotion) writes each changed input: one file per input, in input order;\n"
		   "                         one that does both (US.SweepGlobalInit with a third input) takes one file per input,\n"
		   "                         in input order, followed by one per result; a number that fits none of these\n"
		   "                         is refused (exit status 2 before the run when the algorithm says how many\n"
		   "                         results it hands over, else 4 after it, before anything is written)\n"
		   "  -h, --help             this text\n"
		   "\n"
		   "Exit status: 0 success, 1 the algorithm (or operation) failed, 2 a malformed command line or a refused setting,\n"
		   "3 a plug-in, input, setting, algorithm or operation that could not be used, 4 results (or changed inputs) not written,\n"
		   "130 interrupted (the first Ctrl-C asks the algorithm to stop, a second one ends at once).\n";
}

CommandLine CommandLine::parse(const std::vector<std::string>& arguments)
{
	// Options are gathered first and judged against the command only after the loop, so they may
	// stand before or after it.
	CommandLine result;
	std::vector<std::string> positional;
	bool optionsEnded = false;
	bool helpAsked = false;

	for (size_t i = 0; i < arguments.size(); ++i)
	{
		const std::string& argument = arguments[i];
		// A lone "-" and an empty argument count as positional. After "--" everything does, which
		// lets a file name begin with a dash.
		if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-")
		{
			positional.push_back(argument);
			continue;
		}
		if (argument == "--")
		{
			optionsEnded = true;
			continue;
		}

		// "--name=value" and "--name value" mean the same.
		std::string name = argument;
		std::optional<std::string> inlineValue;
		// Only the first '=' splits: "--set=key=value" becomes the name --set and the value
		// "key=value". Short options are not split, so "-o=x" ends as an unknown option.
		if (argument.starts_with("--"))
			if (size_t eq = argument.find('='); eq != std::string::npos)
			{
				name = argument.substr(0, eq);
				inlineValue = argument.substr(eq + 1);
			}
		// Moves i past a separate value, so it may be called only once per option; a second call
		// would swallow the following argument. The next argument is taken even if it starts with
		// a dash, which is what makes "--at -5,0,10" work.
		auto value = [&]() -> std::string {
			if (inlineValue)
				return *inlineValue;
			if (i + 1 >= arguments.size())
				refuse(fmt::format("The option {} needs a value.", name));
			return arguments[++i];
		};

		if (name == "-h" || name == "--help")
			helpAsked = true;
		else if (name == "--plugin")
			result.pluginPaths.push_back(value());
		else if (name == "--no-default-plugins")
			result.noDefaultPlugins = true;
		else if (name == "--print-config")
			result.printConfig = true;
		else if (name == "--operations")
			result.listOperations = true;
		else if (name == "--seed")
		{
			const std::string text = value();
			double seed = 0.0;
			if (result.seed)
				refuse("The option --seed may be given only once.");
			// A double holds every whole number up to 4294967295 exactly, so neither the range
			// test nor the cast loses anything. The digit test is needed on top because stod would
			// also take "1e3", "+5" or " 7".
			if (!parseNumbers(text, ',', &seed, 1) || seed < 0.0 || seed > 4294967295.0 || seed != std::floor(seed) ||
				text.find_first_not_of("0123456789") != std::string::npos)
				refuse(fmt::format("The seed \"{}\" of --seed is not a whole number from 0 to 4294967295.", text));
			result.seed = static_cast<unsigned>(seed);
		}
		else if (name == "--config")
		{
			if (!result.configFile.empty())
				refuse("The option --config may be given only once.");
			result.configFile = value();
		}
		else if (name == "--set")
		{
			// The first '=' splits, so "key=a=b" sets key to "a=b" and "key=" gives an empty
			// value. Settings are appended in the order given, repeated keys included.
			std::string assignment = value();
			size_t eq = assignment.find('=');
			if (eq == std::string::npos || eq == 0)
				refuse(fmt::format("The setting \"{}\" is not of the form key=value.", assignment));
			result.settings.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
		}
		else if (name == "--layout")
			result.layout = value();
		else if (name == "--at")
		{
			const std::string text = value();
			// Has no usable content until parseNumbers succeeds, so result.at is assigned only
			// after the check. A repeated --at replaces the earlier point.
			Eigen::Vector3d point;
			if (!parseNumbers(text, ',', point.data(), 3))
				refuse(fmt::format("The point \"{}\" of --at is not of the form x,y,z (millimetres).", text));
			result.at = point;
		}
		else if (name == "--frames")
		{
			const std::string text = value();
			// parseFrameList only appends, so without this a repeated --frames would add to the
			// earlier list instead of replacing it.
			result.frames.clear();
			if (!parseFrameList(text, result.frames))
				refuse(fmt::format("The frames \"{}\" of --frames are not a list of frame numbers from 1 and ranges (\"1-4,9\").", text));
		}
		else if (name == "--camera")
		{
			const std::string text = value();
			Eigen::Vector3d camera;
			// The two angles may be any finite numbers; only the distance is bounded, and 0 must
			// pass because it asks for the nearest view that shows everything.
			if (!parseNumbers(text, ',', camera.data(), 3) || camera.z() < 0.0)
				refuse(fmt::format("The camera \"{}\" of --camera is not of the form azimuth,elevation,distance (degrees, degrees, millimetres "
				                   "from 0 on).",
				                   text));
			result.camera = camera;
		}
		else if (name == "--size")
		{
			const std::string text = value();
			double size[2] = {};
			// Comparing with floor refuses fractions such as 256.5x256, so the casts to int below
			// are exact, and the upper bound keeps them within range.
			if (!parseNumbers(text, 'x', size, 2) || size[0] < 1 || size[1] < 1 || size[0] > 8192 || size[1] > 8192 || size[0] != std::floor(size[0]) ||
			    size[1] != std::floor(size[1]))
				refuse(fmt::format("The size \"{}\" of --size is not of the form WxH with whole numbers from 1 to 8192.", text));
			result.viewWidth = int(size[0]);
			result.viewHeight = int(size[1]);
			// Kept apart from width and height so that the checks after the loop can refuse --size
			// where it has no use, even when it names the default size.
			result.sizeGiven = true;
		}
		else if (name == "-o" || name == "--output")
			result.outputs.push_back(value());
		else if (name == "--open")
			result.openAlgorithms.push_back(value());
		else if (name == "--data-panel")
			result.dataPanels.push_back(value());
		else if (name == "--screenshot")
		{
			if (!result.screenshot.empty())
				refuse("The option --screenshot may be given only once.");
			result.screenshot = value();
			// An empty name would look like no --screenshot at all to the checks after the loop,
			// so it is refused while the option is still known to be there.
			if (result.screenshot.empty())
				refuse("The option --screenshot needs a file name.");
			if (!namesPng(result.screenshot))
				refuse(fmt::format("The option --screenshot writes a PNG picture: name it FILE.png, not {}.", result.screenshot));
		}
		else
			refuse(fmt::format("Unknown option {}.", name));
	}

	// "run ID --help" describes the algorithm's settings; elsewhere --help is this text.
	if (helpAsked && positional.size() >= 2 && positional[0] == "run")
	{
		// Returns before options are matched against the command, so an option that does not
		// belong to "run" goes unremarked here. A malformed or unknown one has already been
		// refused in the loop.
		result.command = Command::Run;
		result.algorithmId = positional[1];
		result.help = true;
		return result;
	}
	// Options without any command, such as "--plugin PATH" alone, lead to the help text as well.
	if (helpAsked || positional.empty())
	{
		result.command = Command::Help;
		return result;
	}

	// A copy is needed, because the erase below moves the next string into the place front()
	// refers to. From here on positional holds only what follows the command.
	const std::string command = positional.front();
	positional.erase(positional.begin());
	// With settingsAllowed, --set passes and is also left out of the options the message names
	// first. "view" and "gui" use this because their settings are addressed to data components.
	auto noRunOptions = [&](const char* what, bool settingsAllowed = false) {
		if (!result.configFile.empty() || (!settingsAllowed && !result.settings.empty()) || result.printConfig)
			refuse(fmt::format("The options --config{} and --print-config belong to \"run\" (--config and --set also to \"operation\"), not to \"{}\".",
				settingsAllowed ? "" : ", --set", what));
	};
	// This test and the next ones run before the command itself is recognised, so an unknown
	// command given with --size is reported for the option, not for its name.
	if (command != "view" && (!result.layout.empty() || result.at || result.sizeGiven || result.camera || !result.frames.empty()))
		refuse(fmt::format("The options --layout, --at, --size, --camera and --frames belong to \"view\", not to \"{}\".", command));

	if (command != "operation" && result.seed)
		refuse(fmt::format("The option --seed belongs to \"operation\", not to \"{}\".", command));
	if (command != "list" && result.listOperations)
		refuse(fmt::format("The option --operations belongs to \"list\", not to \"{}\".", command));

	if (command != "gui" && (!result.openAlgorithms.empty() || !result.dataPanels.empty() || !result.screenshot.empty()))
		refuse(fmt::format("The options --open, --data-panel and --screenshot belong to \"gui\", not to \"{}\".", command));

	if (command == "help")
		result.command = Command::Help;
	else if (command == "list")
	{
		result.command = Command::List;
		noRunOptions("list");
		if (!result.outputs.empty())
			refuse("The command \"list\" writes to standard output and takes no -o.");
		if (result.listOperations && !positional.empty())
			refuse("The command \"list --operations\" takes no files: operations are not offered by the data they take.");
		result.inputs = std::move(positional);
	}
	else if (command == "run")
	{
		result.command = Command::Run;
		if (positional.empty())
			refuse("The command \"run\" needs the id of an algorithm (see \"talvoren list\").");
		// The first operand is the id and the others are inputs, possibly none. The number of
		// outputs is not judged here, since it depends on what the algorithm hands over.
		result.algorithmId = positional.front();
		result.inputs.assign(positional.begin() + 1, positional.end());
	}
	else if (command == "operation")
	{
		result.command = Command::Operation;
		// noRunOptions would refuse --config too, which is valid for an operation, so
		// --print-config is tested by itself.
		if (result.printConfig)
			refuse("The option --print-config belongs to \"run\"; \"talvoren list --operations\" shows the settings of each operation.");
		if (positional.empty())
			refuse("The command \"operation\" needs the name of an operation (see \"talvoren list --operations\").");
		result.algorithmId = positional.front();
		result.inputs.assign(positional.begin() + 1, positional.end());
		// Counted after the name has been taken off: "operation NAME a.tvf" leaves one input,
		// while a second file is refused.
		if (result.inputs.size() != 1)
			refuse("The command \"operation\" needs exactly one input file.");
		if (result.outputs.size() != 1)
			refuse("The command \"operation\" needs exactly one output file: -o FILE.");
	}
	else if (command == "info")
	{
		result.command = Command::Info;
		noRunOptions("info");
		if (positional.empty())
			refuse("The command \"info\" needs at least one file.");
		if (!result.outputs.empty())
			refuse("The command \"info\" writes to standard output and takes no -o.");
		result.inputs = std::move(positional);
	}
	else if (command == "view")
	{
		result.command = Command::View;
		noRunOptions("view", true);
		if (!result.layout.empty() && result.layout != "mpr" && result.layout != "3d" && result.layout != "group" && result.layout != "sheet")
			refuse(fmt::format("Unknown layout \"{}\" for \"view\"; the layouts are mpr, 3d, group and sheet.", result.layout));
		// The layout is now empty or one of the four names, and these tests settle which options
		// fit it: --size any layout, --at all but sheet, --camera 3d and group, --frames sheet
		// alone. The tests for --frames and --camera also catch an empty layout, so the first one
		// need not name them.
		if (result.layout.empty() && (result.at || result.sizeGiven))
			refuse("The options --at and --size of \"view\" need --layout mpr, 3d, group or sheet.");
		if (result.layout == "sheet" && result.at)
			refuse("The option --at of \"view\" needs --layout mpr, 3d or group.");
		if (!result.frames.empty() && result.layout != "sheet")
			refuse("The option --frames of \"view\" needs --layout sheet.");
		if (result.camera && result.layout != "3d" && result.layout != "group")
			refuse("The option --camera of \"view\" needs --layout 3d or group.");
		// Only the slash is looked for: "DisplayOptions2d/window" passes and "window" does not.
		// Whether such a component or key exists is not decided here.
		for (const auto& [key, value] : result.settings)
			if (key.find('/') == std::string::npos)
				refuse(fmt::format("The setting \"{}\" of \"view\" names no data component: use --set COMPONENT/key=value.", key));
		// Without a layout this refuses a missing file as well as several, so the test after it
		// matters only when a layout is given.
		if (result.layout.empty() && positional.size() != 1)
			refuse("The command \"view\" needs exactly one file (several only with --layout mpr, 3d, group or sheet).");
		if (positional.empty())
			refuse("The command \"view\" needs at least one file.");
		// Must come before the PNG test, which reads outputs.front() and needs an element there.
		if (result.outputs.size() != 1)
			refuse("The command \"view\" needs exactly one output picture: -o FILE.png.");
		if (!namesPng(result.outputs.front()))
			refuse(fmt::format("The command \"view\" writes a PNG picture: name its output FILE.png, not {}.", result.outputs.front()));
		result.inputs = std::move(positional);
	}
	else if (command == "gui")
	{
		result.command = Command::Gui;
		noRunOptions("gui", true);
		for (const auto& [key, value] : result.settings)
			if (key.find('/') == std::string::npos)
				refuse(fmt::format("The setting \"{}\" of \"gui\" names no data component: use --set COMPONENT/key=value.", key));
		if (!result.outputs.empty())
			refuse("The command \"gui\" takes no -o; use File > Save As in the window, or --screenshot PNG for its picture.");
		// An empty list is accepted, so the window can be opened without any file.
		result.inputs = std::move(positional);
	}
	else
		refuse(fmt::format("Unknown command \"{}\". The commands are list, run, operation, info, view and gui.", command));
	// Reached only with a recognised command whose checks have passed; the other paths have
	// returned early or thrown.
	return result;
}

}    // namespace Talvoren::Host

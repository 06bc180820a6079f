#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::Host {

/// What the user asked `talvoren` to do, taken from its arguments.
///
///   talvoren [--plugin PATH]... list [FILE]...
///   talvoren [--plugin PATH]... list --operations
///   talvoren [--plugin PATH]... run ID [--config FILE.xml] [--set key=value]... [--print-config] [INPUT]... [-o OUTPUT]...
///   talvoren [--plugin PATH]... run ID --help
///   talvoren [--plugin PATH]... operation NAME [--config FILE.xml] [--set key=value]... [--seed N] INPUT -o OUTPUT
///   talvoren [--plugin PATH]... info FILE...
///   talvoren [--plugin PATH]... view FILE [--set COMPONENT/key=value]... -o PNG
///   talvoren [--plugin PATH]... view FILE... --layout mpr [--at x,y,z] [--size WxH] [--set COMPONENT/key=value]... -o PNG
///   talvoren [--plugin PATH]... view FILE... --layout 3d|group [--camera a,e,d] [--at x,y,z] [--size WxH] [--set ...]... -o PNG
///   talvoren [--plugin PATH]... gui [FILE]... [--set COMPONENT/key=value]... [--open ID]... [--data-panel NAME]... [--screenshot PNG]
///
/// Options may stand anywhere after the program name; "--" ends them.
struct CommandLine
{
	enum class Command
	{
		Help,
		List,
		Run,
		Operation,
		Info,
		View,
		Gui
	};

	Command command = Command::Help;
	std::vector<std::string> pluginPaths;
	/// Skip the plug-ins installed beside the executable.
	bool noDefaultPlugins = false;
	/// `run`: the algorithm's id; `operation`: the learning operation's name.
	std::string algorithmId;
	/// `list --operations`: the learning operations instead of the algorithms.
	bool listOperations = false;
	/// `operation` only: the seed of the operation's random draws, when given.
	std::optional<unsigned> seed;
	/// `run` only: write the algorithm's settings (as XML, for --config) instead of computing.
	bool printConfig = false;
	/// `run ID --help`: describe the algorithm's settings instead of running it.
	bool help = false;
	std::string configFile;
	/// "--set key=value" in the order given; a key may name a sub-block path
	/// ("block/key"). For `view` the first part names a data component.
	std::vector<std::pair<std::string, std::string>> settings;
	/// `view` only: "mpr" for three MPR views of all inputs, "3d" for the 3D
	/// view, "group" for a view group, "sheet" for frames with the points of
	/// point clouds on them; empty for the default picture.
	std::string layout;
	/// `view --layout mpr`: the world point the views cut through, when given.
	std::optional<Eigen::Vector3d> at;
	/// `view --layout 3d|group`: azimuth and elevation (degrees) and distance
	/// (mm, 0 for the nearest that shows everything) of the camera.
	std::optional<Eigen::Vector3d> camera;
	/// `view --layout sheet`: the frames to show (indices from 0, in the
	/// order given); empty for all.
	std::vector<int> frames;
	/// `view --layout mpr|3d|group`: pixels of each view; `sheet`: the
	/// largest picture of one frame.
	int viewWidth = 256;
	int viewHeight = 256;
	bool sizeGiven = false;
	std::vector<std::string> inputs;
	std::vector<std::string> outputs;
	/// `gui` only: algorithms whose panels open on all loaded data, in order.
	std::vector<std::string> openAlgorithms;
	/// `gui` only: data panels to open (full or short name, or title).
	std::vector<std::string> dataPanels;
	/// `gui` only: write the window's picture there after its first complete paint, then quit.
	std::string screenshot;

	/// Throws std::invalid_argument with a sentence a user can act on.
	static CommandLine parse(const std::vector<std::string>& arguments);

	static std::string usage();
};

}    // namespace Talvoren::Host

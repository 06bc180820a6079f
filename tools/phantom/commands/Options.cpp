/*
 * Turns the command line into positional arguments and named options, and holds the checks and
 * file helpers the commands share. A command looks its options up by name, lets prepareRecording
 * check the common ones and create the folder, and saves through the helpers. Each helper prints
 * its own message on failure, so callers only pass on a status. Functions that fill settings leave
 * a value untouched when its option is missing, which keeps the defaults.
 */
#include "tools/phantom/commands/Command.h"

#include "sdk/lib/MetaImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

namespace Talvoren::Tools::Commands {

const std::string* Arguments::option(const std::string& name) const
{
	// The first match wins when an option is repeated. The pointer refers into this object and is
	// valid only as long as its options are unchanged.
	for (const auto& [key, value] : options)
		if (key == name)
			return &value;
	return nullptr;
}

Arguments parse(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued)
{
	const auto among = [](const std::vector<std::string>& names, const std::string& name) {
		return std::find(names.begin(), names.end(), name) != names.end();
	};
	Arguments args;
	for (int i = 1; i < argc; ++i)
	{
		// "-h" is the short form of "--help".
		const std::string a = std::string(argv[i]) == "-h" ? "--help" : argv[i];
		if (a.rfind("--", 0) != 0)
		{
			args.positional.push_back(a);
			continue;
		}
		const std::string name = a.substr(2);
		// Unknown names are stored like flags with the value "1" and are not refused here. A
		// valued option takes the next argument whatever it looks like, so one starting with a
		// dash works as a value.
		if (!among(valued, name) || among(flags, name))
			args.options.emplace_back(name, "1");
		else if (i + 1 < argc)
			args.options.emplace_back(name, argv[++i]);
		else
		{
			args.options.emplace_back(name, std::string());
			args.missingValue = name;
		}
	}
	return args;
}

bool createFolder(const std::filesystem::path& folder)
{
	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	// The error code decides, not the return value, which is false for a folder that already
	// exists.
	if (ec)
		std::fprintf(stderr, "talvoren-phantom: Cannot create the folder %s: %s.\n", folder.c_str(), ec.message().c_str());
	return !ec;
}

int prepareRecording(const Arguments& args, FreehandRecording::Settings& settings, int maximumFrames)
{
	if (!number(args, "seed", settings.seed) || !number(args, "frames", settings.frames))
		return 2;
	if (const std::string* drift = args.option("drift"))
	{
		std::istringstream in(*drift);
		in.imbue(std::locale::classic());
		Eigen::Vector3d d;
		std::string rest;
		// Reading a further word refuses surplus input: "1 2 3 4" leaves "4" in rest.
		if (!(in >> d.x() >> d.y() >> d.z()) || (in >> rest) || !d.allFinite() || d.cwiseAbs().maxCoeff() > 1000.0)
		{
			std::fprintf(stderr, "talvoren-phantom: --drift takes three millimetre values within 1000 mm, \"TX TY TZ\", not \"%s\".\n",
			             drift->c_str());
			return 2;
		}
		settings.drift = d;
	}
	if (settings.frames < 2 || settings.frames > maximumFrames)
	{
		std::fprintf(stderr, "talvoren-phantom: --frames must lie between 2 and %d.\n", maximumFrames);
		return 2;
	}
	const std::filesystem::path folder = args.positional[1];
	// Last step on purpose, so that refused values create no folder; failure here gives 1, not the
	// 2 of a bad option.
	if (!createFolder(folder))
		return 1;
	return 0;
}

bool calibrationOption(const Arguments& args, std::vector<double>& calibration)
{
	const std::string* text = args.option("calibration");
	if (!text)
		return true;
	std::vector<double> values;
	std::size_t start = 0;
	bool ok = true;
	// Reads up to seven values so that a seventh is noticed and fails the count of six. A trailing
	// comma leaves an empty last field, which from_chars rejects.
	while (ok && values.size() < 7)
	{
		const std::size_t comma = std::min(text->find(',', start), text->size());
		double v = 0.0;
		const char* first = text->data() + start;
		const char* last = text->data() + comma;
		const auto [end, ec] = std::from_chars(first, last, v);
		ok = ec == std::errc() && end == last && std::isfinite(v);
		values.push_back(v);
		if (comma == text->size())
			break;
		start = comma + 1;
	}
	ok = ok && values.size() == 6;
	for (std::size_t i = 0; ok && i < 6; ++i)
		ok = std::abs(values[i]) <= (i < 3 ? 1000.0 : 360.0);
	if (!ok)
	{
		std::fprintf(stderr,
		             "talvoren-phantom: --calibration takes six numbers \"tx,ty,tz,rx,ry,rz\" (millimetres within 1000, then degrees within 360), "
		             "not \"%s\".\n",
		             text->c_str());
		return false;
	}
	// Assigned only after all checks, so a refused text leaves the caller's calibration as it was.
	calibration = values;
	return true;
}

bool saveNative(const SharedImageSet& set, const std::filesystem::path& path)
{
	TalvorenFile file(path);
	if (file.save(set))
		return true;
	std::fprintf(stderr, "talvoren-phantom: %s\n", file.error().c_str());
	return false;
}

// Returns null after printing the reason, so the caller must test the result.
std::unique_ptr<SharedImageSet> loadImage(const std::string& path)
{
	std::string error;
	auto set = MetaImage::load(path, &error);
	if (!set)
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
	return set;
}

}    // namespace Talvoren::Tools::Commands

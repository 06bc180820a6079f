#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

bool hostUnknownKeyContains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

/// A settings file for `id` holding one key, given by its path ("a/b/key").
std::string hostUnknownKeyConfig(const std::string& id, const std::string& path, const std::string& value)
{
	std::vector<std::string> blocks;
	size_t start = 0;
	for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
		blocks.push_back(path.substr(start, slash - start));
	std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties version=\"1\" name=\"" + id + "\">\n";
	for (const std::string& block : blocks)
		xml += "<properties name=\"" + block + "\">\n";
	xml += "<param name=\"" + path.substr(start) + "\" value=\"" + value + "\" />\n";
	for (size_t i = 0; i < blocks.size(); ++i)
		xml += "</properties>\n";
	return xml + "</properties>\n";
}

/// The keys of `talvoren run ID --help`, each with whether its line says
/// what the setting means.
std::map<std::string, bool> hostUnknownKeyHelpRows(const std::string& help)
{
	std::map<std::string, bool> rows;
	std::istringstream lines(help);
	std::string line;
	size_t typeColumn = std::string::npos, meaningColumn = std::string::npos;
	while (std::getline(lines, line))
	{
		if (typeColumn == std::string::npos)
		{
			if (line.starts_with("  key ") && line.find("meaning") != std::string::npos)
			{
				typeColumn = line.find("type");
				meaningColumn = line.find("meaning");
			}
			continue;
		}
		if (!line.starts_with("  ") || line.size() <= typeColumn)
			continue;
		std::string key = line.substr(2, typeColumn - 2);
		key.erase(key.find_last_not_of(' ') + 1);
		// A default longer than its column pushes the rest to the right:
		// there is text past the meaning's column either way.
		rows[key] = line.size() > meaningColumn && line.substr(meaningColumn).find_first_not_of(' ') != std::string::npos;
	}
	return rows;
}

/// The paths of the keys an XML settings file of `--print-config` holds,
/// each with its value as written.
std::map<std::string, std::string> hostUnknownKeyPrintedValues(const std::string& xml)
{
	std::map<std::string, std::string> keys;
	std::vector<std::string> blocks;
	std::istringstream lines(xml);
	std::string line;
	auto textOf = [](const std::string& l, const std::string& attribute) {
		const size_t at = l.find(" " + attribute + "=\"") + attribute.size() + 3;
		return l.substr(at, l.find('"', at) - at);
	};
	auto nameOf = [&](const std::string& l) { return textOf(l, "name"); };
	while (std::getline(lines, line))
	{
		const size_t first = line.find_first_not_of(" \t");
		if (first == std::string::npos)
			continue;
		const std::string l = line.substr(first);
		if (l.starts_with("<properties "))
		{
			blocks.push_back(nameOf(l));
			if (l.ends_with("/>"))
				blocks.pop_back();
		}
		else if (l.starts_with("</properties>"))
			blocks.pop_back();
		else if (l.starts_with("<param "))
		{
			std::string path;
			for (size_t i = 1; i < blocks.size(); ++i)    // the outermost block is the algorithm
				path += blocks[i] + "/";
			keys[path + nameOf(l)] = textOf(l, "value");
		}
	}
	return keys;
}

std::set<std::string> hostUnknownKeyPrinted(const std::string& xml)
{
	std::set<std::string> keys;
	for (const auto& [key, value] : hostUnknownKeyPrintedValues(xml))
		keys.insert(key);
	return keys;
}

/// The keys a refusal of an unknown key lists after "its settings are: ".
std::set<std::string> hostUnknownKeyListed(const std::string& err)
{
	const std::string lead = "its settings are: ";
	const size_t at = err.find(lead);
	if (at == std::string::npos)
		return {};
	const std::string list = err.substr(at + lead.size(), err.find(". Nothing was written.", at) - at - lead.size());
	std::set<std::string> keys;
	if (list == "none")
		return keys;
	size_t start = 0;
	for (size_t comma; (comma = list.find(", ", start)) != std::string::npos; start = comma + 2)
		keys.insert(list.substr(start, comma - start));
	keys.insert(list.substr(start));
	return keys;
}

}    // namespace

// A mistyped key ran with the default in its place and only a warning a
// script never reads. Now it is refused with exit status 2 and one line that
// names it (by its whole path inside blocks) and lists the keys the
// algorithm knows, whether it came by --set or in a settings file, and
// before any input is read: the inputs named here do not exist, and no
// output appears.
TEST(HostUnknownKey, AnUnknownKeyIsRefusedBeforeAnyInputIsReadAndNothingIsWritten)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "missing-sweep.tvf").string(), ct = (folder / "missing-ct.mha").string();
	struct Case
	{
		const char* name;
		std::string id;
		std::string key;      // the path as the user wrote it
		std::string known;    // one of the keys the line must list
		std::vector<std::string> inputs;
	};
	const std::vector<Case> cases = {
		{"top level", "US.GlSweepCompounding", "spacng", "spacing", {sweep}},
		{"inside a block", "US.GlSweepCompounding", "Selection/indexes", "Selection/indices", {sweep}},
		{"registration, top level", "US.UltrasoundRegistration", "transformatonMode", "transformationMode", {sweep, ct}},
		{"registration, two blocks deep", "US.UltrasoundRegistration", "Registration Algorithm/Optimizer/maxEvl",
			"Registration Algorithm/Optimizer/maxEval", {sweep, ct}},
		{"registration, a block name with a flipped bit", "US.UltrasoundRegistration", "Registration Algorithm/Optimizes/maxEval",
			"Registration Algorithm/Optimizer/maxEval", {sweep, ct}},
		{"image-based calibration's optimiser", "US.UltrasoundCalibration", "Optimizer/maxEvl", "Optimizer/maxEval", {sweep, sweep}},
		{"global initialisation", "US.SweepGlobalInit", "usePredMapp", "usePredMap", {sweep, ct}},
		{"calibration import", "US.ImportCalibration", "calibratonFile", "calibrationFile", {sweep}},
		{"importer", "US.FreehandUSFileIo", "calibraton", "calibration", {}},
		{"bone segmentation's outlier block", "US.BoneSegmentation", "Outlier Detection/zzz", "Outlier Detection/Smoothing Size", {sweep}},
	};
	for (const Case& c : cases)
		for (const bool byFile : {false, true})
		{
			SCOPED_TRACE(std::string(c.name) + (byFile ? " (--config)" : " (--set)"));
			const fs::path output = folder / "out.tvf";
			std::vector<std::string> arguments = {"run", c.id};
			if (byFile)
			{
				const fs::path config = folder / "settings.xml";
				std::ofstream(config) << hostUnknownKeyConfig(c.id, c.key, "3");
				arguments.insert(arguments.end(), {"--config", config.string()});
			}
			else
				arguments.insert(arguments.end(), {"--set", c.key + "=3"});
			if (c.inputs.empty())
				arguments.insert(arguments.end(), {"--set", "location=" + (folder / "missing.mha").string()});
			arguments.insert(arguments.end(), c.inputs.begin(), c.inputs.end());
			arguments.insert(arguments.end(), {"-o", output.string()});
			const ProcessResult r = runHostHere(arguments);
			EXPECT_EQ(r.exitCode, 2) << r.err;
			EXPECT_TRUE(hostUnknownKeyContains(r.err, "talvoren: " + c.id + " has no setting \"" + c.key + "\"; its settings are: ")) << r.err;
			EXPECT_TRUE(hostUnknownKeyListed(r.err).contains(c.known)) << r.err;
			EXPECT_TRUE(hostUnknownKeyContains(r.err, ". Nothing was written.\n")) << r.err;
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line, and no input was read: " << r.err;
			EXPECT_FALSE(fs::exists(output));
		}
}

// For every algorithm `talvoren list` offers: `--help` lists every setting
// it reads, each with a line of meaning, and `--print-config` (without
// inputs, of the algorithm made without data) writes exactly those keys, so
// that its file can be edited for any of them; read back, that file is
// taken whole and printed again as it was. The keys a refusal of an unknown
// key lists are exactly those of `--help`: one list per algorithm.
TEST(HostUnknownKey, HelpPrintConfigAndTheRefusalListTheSameSettingsForEveryAlgorithm)
{
	TemporaryDirectory folder;
	const ProcessResult list = runHostHere({"list"});
	ASSERT_EQ(list.exitCode, 0) << list.err;
	std::vector<std::string> ids;
	std::istringstream lines(list.out);
	for (std::string line; std::getline(lines, line);)
		if (!line.empty() && line.front() != ' ' && line.find('.') < line.find(' '))
			ids.push_back(line.substr(0, line.find(' ')));
	ASSERT_GE(ids.size(), 33u) << list.out;
	EXPECT_NE(std::find(ids.begin(), ids.end(), "Base.TrackedSharedImageSetProperties"), ids.end()) << list.out;
	for (const std::string& id : ids)
	{
		SCOPED_TRACE(id);
		const ProcessResult help = runHostHere({"run", id, "--help"});
		ASSERT_EQ(help.exitCode, 0) << help.err;
		const std::map<std::string, bool> rows = hostUnknownKeyHelpRows(help.out);
		for (const auto& [key, meaning] : rows)
			EXPECT_TRUE(meaning) << key << " has no meaning in:\n" << help.out;

		const ProcessResult printed = runHostHere({"run", id, "--print-config"});
		if (help.out.find("Its settings depend on its input") != std::string::npos)
		{
			// Nothing to compare without inputs: both say so.
			EXPECT_TRUE(rows.empty()) << help.out;
			EXPECT_EQ(printed.exitCode, 3) << printed.err;
			EXPECT_TRUE(hostUnknownKeyContains(printed.err, "give its input files")) << printed.err;
			continue;
		}
		ASSERT_EQ(printed.exitCode, 0) << printed.err;
		// Settings the algorithm takes are not hidden behind "no settings".
		if (!hostUnknownKeyPrinted(printed.out).empty())
			EXPECT_EQ(help.out.find("It has no settings"), std::string::npos) << help.out;
		const std::map<std::string, std::string> written = hostUnknownKeyPrintedValues(printed.out);
		for (const auto& [key, value] : written)
			EXPECT_TRUE(rows.contains(key)) << key << " is printed but not in --help:\n" << help.out;
		for (const auto& [key, meaning] : rows)
			EXPECT_TRUE(written.contains(key)) << key << " is in --help but not printed:\n" << printed.out;

		// The printed file read back: not refused, not one key unknown, and
		// printed again key for key, value for value.
		const fs::path file = folder / (id + ".xml");
		std::ofstream(file) << printed.out;
		const ProcessResult again = runHostHere({"run", id, "--config", file.string(), "--print-config"});
		ASSERT_EQ(again.exitCode, 0) << again.err << "\nreading back:\n" << printed.out;
		EXPECT_EQ(hostUnknownKeyPrintedValues(again.out), written) << again.out;

		// The refusal's list comes from the same place; a run per algorithm
		// would only repeat that, so a few with blocks stand for all.
		if (id != "US.UltrasoundRegistration" && id != "US.GlSweepCompounding" && id != "US.FreehandUSFileIo" && id != "US.ImportCalibration" &&
			id != "Base.TrackedSharedImageSetProperties")
			continue;
		const ProcessResult refused = runHostHere({"run", id, "--set", "noSuchSetting=1", "--print-config"});
		EXPECT_EQ(refused.exitCode, 2) << refused.err;
		std::set<std::string> helpKeys;
		for (const auto& [key, meaning] : rows)
			helpKeys.insert(key);
		EXPECT_EQ(hostUnknownKeyListed(refused.err), helpKeys) << refused.err << "\n" << help.out;
	}
}

// The range column of --help says what the algorithm checks: a value
// outside it is refused, naming the key, already without inputs.
TEST(HostUnknownKey, HelpSaysTheRangeTheAlgorithmChecks)
{
	struct Case
	{
		std::string id, key, range, outside;
	};
	const std::vector<Case> cases = {
		{"US.GlSweepCompounding", "spacing", "0, or at least 0.001", "1e-9"},
		{"US.GlSweepCompounding", "mode", "0, 1 or 8", "3"},
		{"US.GlSweepCompounding", "frameThickness", "at least 0", "-1"},
		{"US.UltrasoundRegistration", "transformationMode", "between 0 and 7", "9"},
		{"US.UltrasoundRegistration", "relativeSweepSpacingPercent", "between 1 and 1000", "0"},
		{"US.SweepProperties", "applyFan", "between 0 and 3", "7"},
		{"US.SliceToVolumeRegistration", "patchSize", "between 1 and 49", "50"},
		{"US.UltrasoundSimulationHybrid", "focusDepth", "at least 0", "-5"},
		{"US.ProcessUltrasoundClip", "processing/parameters/depth", "between 0 and 1000", "-1"},
		{"US.UltrasoundCalibration", "minOverlap", "between 0 and 100", "101"},
		{"US.GeometryDetection", "geometryType", "between 0 and 3", "4"},
		{"US.BoneSegmentation", "Outlier Detection/Smoothing Size", "at least 1", "0"},
		{"US.BoneSegmentation", "Probability Threshold", "greater than 0 and at most 1", "1.5"},
		{"US.BoneSegmentation", "Quality Threshold", "between 0 and 1", "-1"},
		{"US.BoneSegmentation", "Segmentation Offset", "between 0 and 1000", "-1"},
		{"US.ProcessUltrasoundClip", "processing/parameters/removeColorThreshold", "between 0 and 255", "-1"},
		{"US.GeometryDetection", "closeRadius", "at least 0", "-1"},
		{"US.GeometryDetection", "intensityThreshold", "between 0 and 254", "255"},
		{"US.UltrasoundSimulation", "gain", "at least 0", "-1"},
		{"US.UltrasoundSimulation", "noiseSize", "greater than 0", "0"},
		{"US.SweepWireframe", "lineWidth", "greater than 0", "0"},
		{"US.BoneSegmentation", "Outlier Detection/Image Frames", "each at least 0, at least one", "0 -1"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.id + " " + c.key);
		const ProcessResult help = runHostHere({"run", c.id, "--help"});
		ASSERT_EQ(help.exitCode, 0) << help.err;
		std::istringstream lines(help.out);
		std::string row;
		for (std::string line; std::getline(lines, line);)
			if (line.starts_with("  " + c.key + " "))
				row = line;
		EXPECT_NE(row.find("  " + c.range + "  "), std::string::npos) << row;
		const ProcessResult refused = runHostHere({"run", c.id, "--set", c.key + "=" + c.outside, "--print-config"});
		EXPECT_EQ(refused.exitCode, 2) << refused.err;
		EXPECT_TRUE(hostUnknownKeyContains(refused.err, "refuses the setting " + c.key + "=" + c.outside)) << refused.err;
	}
}

// A configuration printed without inputs offers every setting, those of the
// data (a frame size, a calibration, a fan, a scan geometry) empty: read
// back on a user's data it changes none of them, where it once gave the
// data the stand-ins' 8 mm frames, identity calibration and linear fan.
// What --print-config says of the inputs is the same with it as without,
// and a run with it writes the sweep as it was.
TEST(HostUnknownKey, AConfigurationPrintedWithoutInputsLeavesTheInputsAsTheyAre)
{
	TemporaryDirectory folder;
	const fs::path phantom = folder / "phantom";
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE,
		{"generate", phantom.string(), "--frames", "12", "--frame-width", "64", "--labels", "--seed", "5"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::string sweep = (folder / "sweep.tvf").string(), ct = (phantom / "ct.mha").string(), tissues = (phantom / "tissues.tvf").string();
	r = runHostHere({"run", "US.FreehandUSFileIo", "--config", (phantom / "import.xml").string(), "--set", "location=" + (phantom / "recording.mha").string(),
		"-o", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	struct Case
	{
		std::string id;
		std::vector<std::string> inputs;
	};
	const std::vector<Case> cases = {
		{"Base.TrackedSharedImageSetProperties", {sweep}},
		{"US.SweepProperties", {sweep}},
		{"US.FrameGeometryProperties", {sweep}},
		{"US.GlSweepCompounding", {sweep}},
		{"US.ProcessUltrasoundClip", {sweep}},
		{"US.ImportCalibration", {sweep}},
		{"US.SweepMotion", {sweep}},
		{"US.ScanConversion3D", {tissues}},
		{"US.UltrasoundRegistration", {sweep, ct}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.id);
		const ProcessResult printed = runHostHere({"run", c.id, "--print-config"});
		ASSERT_EQ(printed.exitCode, 0) << printed.err;
		const fs::path file = folder / (c.id + ".xml");
		std::ofstream(file) << printed.out;

		std::vector<std::string> plain = {"run", c.id, "--print-config"};
		plain.insert(plain.end(), c.inputs.begin(), c.inputs.end());
		std::vector<std::string> withFile = {"run", c.id, "--config", file.string(), "--print-config"};
		withFile.insert(withFile.end(), c.inputs.begin(), c.inputs.end());
		const ProcessResult own = runHostHere(plain), read = runHostHere(withFile);
		ASSERT_EQ(own.exitCode, 0) << own.err;
		ASSERT_EQ(read.exitCode, 0) << read.err;
		EXPECT_EQ(hostUnknownKeyPrintedValues(read.out), hostUnknownKeyPrintedValues(own.out)) << "with the file:\n" << read.out << "\nwithout:\n" << own.out;
	}

	// A run: the sweep written is the sweep read.
	for (const char* id : {"Base.TrackedSharedImageSetProperties", "US.SweepProperties"})
	{
		SCOPED_TRACE(id);
		const fs::path out = folder / (std::string(id) + ".tvf");
		r = runHostHere({"run", id, "--config", (folder / (std::string(id) + ".xml")).string(), sweep, "-o", out.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const ProcessResult before = runHostHere({"run", id, "--print-config", sweep}), after = runHostHere({"run", id, "--print-config", out.string()});
		ASSERT_EQ(after.exitCode, 0) << after.err;
		EXPECT_EQ(hostUnknownKeyPrintedValues(after.out), hostUnknownKeyPrintedValues(before.out)) << after.out;
		EXPECT_NE(before.out.find("name=\"sizeX\""), std::string::npos) << before.out;
	}
}

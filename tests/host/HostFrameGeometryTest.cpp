#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;

namespace {

/// A short phantom recording imported as a sweep (a convex fan on 264 x 185
/// frames), made once for the tests of this file.
struct Recording
{
	TemporaryDirectory folder;
	std::string sweep;
	std::string error;

	Recording()
	{
		const std::string scan = (folder / "scan").string();
		ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan, "--frames", "4"});
		if (r.exitCode != 0)
		{
			error = "talvoren-phantom: " + r.err;
			return;
		}
		sweep = (folder / "sweep.tvf").string();
		r = runHost({"run", "US.FreehandUSFileIo", "--config", scan + "/import.xml", "--set", "location=" + scan + "/recording.mha", "-o", sweep});
		if (r.exitCode != 0)
			error = "import: " + r.err;
	}
};

Recording& recording()
{
	static Recording* data = new Recording;
	return *data;
}

/// The numbers of the first `"key": [a, b, c]` or `"key": "a b"` in `info` output.
std::vector<double> numbers(const std::string& info, const std::string& key)
{
	std::smatch match;
	if (!std::regex_search(info, match, std::regex("\"" + key + "\": [\\[\"]([^\\]\"]*)[\\]\"]")))
		return {};
	std::vector<double> values;
	const std::string text = std::regex_replace(match[1].str(), std::regex(","), " ");
	std::istringstream in(text);
	for (double v; in >> v;)
		values.push_back(v);
	return values;
}

}    // namespace

// "Crop" from the command line: the frames shrink to the fan's box and the
// fan moves by what was cut off at the top left.
TEST(HostFrameGeometry, CropToTheFanChangesFrameSizeAndMovesTheFan)
{
	ASSERT_EQ(recording().error, "");
	TemporaryDirectory folder;
	const std::string cropped = (folder / "cropped.tvf").string();
	ProcessResult before = runHostHere({"info", recording().sweep});
	ASSERT_EQ(before.exitCode, 0) << before.err;
	ProcessResult r = runHostHere({"run", "US.FrameGeometryProperties", "--set", "applyFan=2", recording().sweep, "-o", cropped});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	ProcessResult after = runHostHere({"info", cropped});
	ASSERT_EQ(after.exitCode, 0) << after.err;

	const std::vector<double> sizeBefore = numbers(before.out, "size"), sizeAfter = numbers(after.out, "size");
	const std::vector<double> offsetBefore = numbers(before.out, "offset"), offsetAfter = numbers(after.out, "offset");
	ASSERT_EQ(sizeBefore.size(), 3u);
	ASSERT_EQ(sizeAfter.size(), 3u);
	ASSERT_EQ(offsetBefore.size(), 2u);
	ASSERT_EQ(offsetAfter.size(), 2u);
	EXPECT_LT(sizeAfter[0], sizeBefore[0]);
	EXPECT_LE(sizeAfter[1], sizeBefore[1]);
	// The lower crop is whole pixels: the fan moved by it exactly.
	const double movedX = offsetBefore[0] - offsetAfter[0], movedY = offsetBefore[1] - offsetAfter[1];
	EXPECT_GT(movedX, 0.0);
	EXPECT_DOUBLE_EQ(movedX, std::round(movedX));
	EXPECT_NEAR(movedY, std::round(movedY), 1e-9);
	// The source file is untouched.
	EXPECT_EQ(numbers(runHostHere({"info", recording().sweep}).out, "size"), sizeBefore);
}

// A settings file sets the fan (and may crop to it in the same run); a fan
// that already fills the frame keeps every pixel.
TEST(HostFrameGeometry, ConfigFileSetsTheFanAndACropOfAFillingFanKeepsEveryPixel)
{
	ASSERT_EQ(recording().error, "");
	TemporaryDirectory folder;
	const std::string config = (folder / "fan.xml").string();
	std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	                         "<properties version=\"1\" name=\"US.FrameGeometryProperties\">\n"
	                         "  <properties name=\"frameGeometry\">\n"
	                         "    <properties name=\"FrameGeometryLinear\">\n"
	                         "      <param name=\"offset\" value=\"131.5 20\" />\n"
	                         "      <param name=\"coordinateSystem\" value=\"0\" />\n"
	                         "      <param name=\"width\" value=\"100\" />\n"
	                         "      <param name=\"depth\" value=\"120\" />\n"
	                         "    </properties>\n"
	                         "  </properties>\n"
	                         "</properties>\n";
	const std::string fanned = (folder / "fanned.tvf").string();
	ProcessResult r = runHostHere({"run", "US.FrameGeometryProperties", "--config", config, recording().sweep, "-o", fanned});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	ProcessResult info = runHostHere({"info", fanned});
	ASSERT_EQ(info.exitCode, 0) << info.err;
	EXPECT_NE(info.out.find("\"FrameGeometryLinear\""), std::string::npos) << info.out;
	EXPECT_EQ(numbers(info.out, "offset"), (std::vector<double>{131.5, 20.0}));
	EXPECT_EQ(numbers(info.out, "size"), numbers(runHostHere({"info", recording().sweep}).out, "size")) << "configure crops nothing";

	// Cropped once, the fan fills the frame: a second crop has nothing to do.
	const std::string once = (folder / "once.tvf").string();
	r = runHostHere({"run", "US.FrameGeometryProperties", "--set", "applyFan=2", fanned, "-o", once});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// 100 mm across from 81.5 to 181.5 keeps the centres 82 to 181; 120 deep
	// from 20 to 140 keeps the centres 20 to 140, both borders included.
	EXPECT_EQ(numbers(runHostHere({"info", once}).out, "size"), (std::vector<double>{100.0, 121.0, 1.0}));
	const std::string twice = (folder / "twice.tvf").string();
	r = runHostHere({"run", "US.FrameGeometryProperties", "--set", "applyFan=2", once, "-o", twice});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(numbers(runHostHere({"info", twice}).out, "size"), (std::vector<double>{100.0, 121.0, 1.0})) << "every pixel kept";
}

// The fan mask chosen on the command line is kept by the native file: the
// frames of the written sweep share a fan mask when it is read again, and
// the same toggle there removes it. Values no frame can have are refused
// with a line naming them, and nothing is written.
TEST(HostFrameGeometry, TheFanMaskIsKeptInTheFileAndAbsurdValuesWriteNothing)
{
	ASSERT_EQ(recording().error, "");
	TemporaryDirectory folder;
	const auto masks = [](const std::string& file) {
		const ProcessResult info = runHostHere({"info", file});
		EXPECT_EQ(info.exitCode, 0) << info.err;
		std::smatch match;
		if (!std::regex_search(info.out, match, std::regex("\"masks\": \\[([^\\]]*)\\]")))
			return std::string("(no masks key)");
		return std::regex_replace(std::regex_replace(match[1].str(), std::regex("\\s+"), " "), std::regex("^ | $"), "");
	};
	EXPECT_EQ(masks(recording().sweep), "");
	const std::string masked = (folder / "masked.tvf").string();
	ProcessResult r = runHostHere({"run", "US.FrameGeometryProperties", "--set", "applyFan=1", recording().sweep, "-o", masked});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(masks(masked), "{ \"type\": \"FanMask\", \"frames\": 4 }");
	const std::string unmasked = (folder / "unmasked.tvf").string();
	r = runHostHere({"run", "US.FrameGeometryProperties", "--set", "applyFan=1", masked, "-o", unmasked});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(masks(unmasked), "");

	const std::string stretched = (folder / "stretched.tvf").string();
	r = runHostHere({"run", "US.SweepProperties", "--set", "verticalStretch=1e308", recording().sweep, "-o", stretched});
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("verticalStretch"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(stretched));

	const std::string config = (folder / "absurd.xml").string();
	std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
	                         "<properties version=\"1\" name=\"US.FrameGeometryProperties\">\n"
	                         "  <param name=\"applyFan\" value=\"2\" />\n"
	                         "  <properties name=\"frameGeometry\">\n"
	                         "    <properties name=\"FrameGeometryLinear\">\n"
	                         "      <param name=\"offset\" value=\"131.5 20\" />\n"
	                         "      <param name=\"coordinateSystem\" value=\"0\" />\n"
	                         "      <param name=\"width\" value=\"1e308\" />\n"
	                         "      <param name=\"depth\" value=\"120\" />\n"
	                         "    </properties>\n"
	                         "  </properties>\n"
	                         "</properties>\n";
	const std::string cropped = (folder / "cropped.tvf").string();
	r = runHostHere({"run", "US.FrameGeometryProperties", "--config", config, recording().sweep, "-o", cropped});
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("does not fit the frames"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(cropped));

	// A fan opening more than half a turn, or ending above its top arc, covers nothing.
	const std::pair<const char*, const char*> fans[] = {
	    {"frameGeometry/FrameGeometryConvex/openingAngle=500",
	     "refuses the setting frameGeometry/FrameGeometryConvex/openingAngle=500: the opening angle must lie between 0 and 90 degrees"},
	    {"frameGeometry/FrameGeometryConvex/longRadius=1", "refuses the setting frameGeometry/FrameGeometryConvex/longRadius=1: the long radius must exceed"},
	    {"frameGeometry/FrameGeometryConvex/shortRadius=4000",
	     "refuses the setting frameGeometry/FrameGeometryConvex/shortRadius=4000: the short radius must stay below the long radius"},
	};
	for (const auto& [setting, said] : fans)
	{
		SCOPED_TRACE(setting);
		const std::string out = (folder / "fan.tvf").string();
		r = runHostHere({"run", "US.FrameGeometryProperties", "--set", setting, recording().sweep, "-o", out});
		EXPECT_NE(r.exitCode, 0);
		EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
		EXPECT_FALSE(std::filesystem::exists(out));
	}
}

// Keys of the fan given on the command line change the sweep's own fan: the
// keys not given keep their values (a fan made of the given keys alone had
// its apex at 0 0 and no radii). A key of another kind switches the kind,
// starting from the fan's values carried over to it (a steered convex fan
// from a convex fan's radii and opening, unsteered).
TEST(HostFrameGeometry, FanKeysGivenChangeTheSweepsFanAndTheOthersKeepTheirValues)
{
	ASSERT_EQ(recording().error, "");
	TemporaryDirectory folder;
	// The kind and its values as `info` prints them ("key" -> text).
	const auto fan = [](const std::string& file) {
		const ProcessResult info = runHostHere({"info", file});
		EXPECT_EQ(info.exitCode, 0) << info.err;
		std::map<std::string, std::string> values;
		std::smatch match;
		if (!std::regex_search(info.out, match, std::regex("\"(FrameGeometry\\w+)\": \\{([^{]*)")))
			return values;
		values["kind"] = match[1].str();
		const std::string block = match[2].str();
		const std::regex pair("\"(\\w+)\": \"?([^\",\\n]*)\"?");
		for (auto it = std::sregex_iterator(block.begin(), block.end(), pair); it != std::sregex_iterator(); ++it)
			values[(*it)[1].str()] = (*it)[2].str();
		return values;
	};
	const std::map<std::string, std::string> before = fan(recording().sweep);
	ASSERT_EQ(before.at("kind"), "FrameGeometryConvex");
	ASSERT_NE(before.at("openingAngle"), "20");
	const double depthBefore = std::stod(before.at("longRadius")) - std::stod(before.at("shortRadius"));
	ASSERT_GT(depthBefore, 20.0);

	struct Case
	{
		const char* algorithm;
		const char* setting;
		const char* kind;
		std::map<std::string, std::string> changed;    // the other keys of the kind keep their values
	};
	const std::vector<Case> cases = {
		{"US.FrameGeometryProperties", "frameGeometry/FrameGeometryConvex/openingAngle=20", "FrameGeometryConvex", {{"openingAngle", "20"}}},
		{"US.SweepProperties", "frameGeometry/FrameGeometryConvex/openingAngle=20", "FrameGeometryConvex", {{"openingAngle", "20"}}},
		{"US.SweepProperties", "frameGeometry/FrameGeometryConvex/longRadius=200", "FrameGeometryConvex", {{"longRadius", "200"}}},
		{"US.FrameGeometryProperties", "frameGeometry/FrameGeometryLinear/width=30", "FrameGeometryLinear", {{"width", "30"}}},
		{"US.SweepProperties", "frameGeometry/FrameGeometryLinear/depth=20", "FrameGeometryLinear", {{"depth", "20"}}},
		{"US.FrameGeometryProperties", "frameGeometry/FrameGeometryConvexSteered/shortRadius=150", "FrameGeometryConvexSteered", {{"shortRadius", "150"}}},
		{"US.SweepProperties", "frameGeometry/FrameGeometryConvexSteered/steeringAngle=10", "FrameGeometryConvexSteered", {{"steeringAngle", "10"}}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.algorithm) + " " + c.setting);
		const std::string out = (folder / "out.tvf").string();
		std::filesystem::remove(out);
		const ProcessResult r = runHostHere({"run", c.algorithm, "--set", c.setting, recording().sweep, "-o", out});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const std::map<std::string, std::string> after = fan(out);
		ASSERT_EQ(after.count("kind"), 1u);
		EXPECT_EQ(after.at("kind"), c.kind);
		for (const auto& [key, value] : c.changed)
			EXPECT_EQ(after.count(key) ? after.at(key) : "(none)", value) << key;
		for (const char* kept : {"offset", "isTopDown", "indicatorPosition", "coordinateSystem"})
			EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
		if (after.at("kind") == before.at("kind"))
		{
			for (const auto& [key, value] : before)
				if (!c.changed.count(key))
					EXPECT_EQ(after.count(key) ? after.at(key) : "(none)", value) << key;
		}
		else if (after.at("kind") == "FrameGeometryConvexSteered")
		{
			// The convex fan steered: its radii and opening stay, its steering is 0 unless given.
			for (const char* kept : {"shortRadius", "longRadius", "openingAngle"})
				if (!c.changed.count(kept))
					EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
			if (!c.changed.count("steeringAngle"))
				EXPECT_EQ(after.at("steeringAngle"), "0");
		}
		else
		{
			// The band of a convex fan: as deep as the fan, unless given.
			if (!c.changed.count("depth"))
				EXPECT_NEAR(std::stod(after.at("depth")), depthBefore, 1e-9);
			if (!c.changed.count("width"))
				EXPECT_GT(std::stod(after.at("width")), 0.0);
		}
	}
}

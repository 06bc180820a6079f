/*
 * Feeds objects built in memory to InfoCommand::describe and searches the JSON text that a
 * JsonWriter leaves in a string stream. The first test compares a whole document, which fixes the
 * indentation, separators and line ends that the fragments in the later tests rely on. The last
 * test covers the way into a run instead: RunCommand turns path-like keys into nested Properties
 * and lists them again.
 */
#include "host/InfoCommand.h"
#include "host/JsonWriter.h"
#include "host/RunCommand.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Talvoren;
using Talvoren::Host::InfoCommand;
using Talvoren::Host::JsonWriter;
using Talvoren::Host::RunCommand;

TEST(JsonWriter, EscapesTextAndNestsWithCommas)
{
	std::ostringstream out;
	JsonWriter json(out);
	json.beginObject().key("a\"b").value("line\nbreak\t\x01").key("list").beginArray().value(1).value(2.5).value(true).null().endArray();
	// NaN has no JSON form and becomes null; numbers() keeps its array on one line, where
	// beginArray() puts each element on its own.
	json.key("empty").beginObject().endObject().key("nan").value(std::nan("")).key("v").numbers({1, 0.5}).endObject();
	EXPECT_EQ(out.str(),
		"{\n"
		"  \"a\\\"b\": \"line\\nbreak\\t\\u0001\",\n"
		"  \"list\": [\n"
		"    1,\n"
		"    2.5,\n"
		"    true,\n"
		"    null\n"
		"  ],\n"
		"  \"empty\": {},\n"
		"  \"nan\": null,\n"
		"  \"v\": [1, 0.5]\n"
		"}\n");
}

TEST(InfoCommand, PropertiesBecomeTypedMembersAndRepeatedBlocksArrays)
{
	Properties p;
	p.setParam("depth", 45.5);
	p.setParam("name", std::string("probe 1"));
	p.setParam("flag", true);
	p.setParamType("flag", PropertiesDetail::Checkbox);
	p.setParam("offset", Eigen::Vector3d(1, 2, 3));
	// Adding a block under a name already in use appends a second one, and the two come out as an
	// array; the lone "Single" stays a plain object.
	p.addSubProperties("Calibration")->setParam("id", 1);
	p.addSubProperties("Calibration")->setParam("id", 2);
	p.addSubProperties("Single");
	std::ostringstream out;
	JsonWriter json(out);
	InfoCommand::describe(json, p);
	const std::string text = out.str();
	EXPECT_NE(text.find("\"depth\": 45.5"), std::string::npos) << text;
	EXPECT_NE(text.find("\"name\": \"probe 1\""), std::string::npos) << text;
	EXPECT_NE(text.find("\"flag\": true"), std::string::npos) << text;
	EXPECT_NE(text.find("\"offset\": \"1 2 3\""), std::string::npos) << text;
	EXPECT_NE(text.find("\"Calibration\": [\n    {\n      \"id\": 1\n    },\n    {\n      \"id\": 2"), std::string::npos) << text;
	EXPECT_NE(text.find("\"Single\": {}"), std::string::npos) << text;
}

// Digits led by a 0 are an identifier, not a number: a Patient ID "007" was
// shown as 7.
TEST(InfoCommand, TextThatOnlyReadsAsANumberStaysText)
{
	struct Case
	{
		const char* text;
		const char* shown;
	};
	// Only text in JSON's own number form loses its quotes: a single 0, or a 0 before the point,
	// is allowed, while "00" and "+5" are not.
	const std::vector<Case> cases = {
		{"007", "\"007\""}, {"-007", "\"-007\""}, {"00", "\"00\""}, {"0", "0"}, {"0.25", "0.25"}, {"-0.25", "-0.25"}, {"1e+300", "1e+300"},
		{"+5", "\"+5\""}, {"20240101", "20240101"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		Properties p;
		p.setParamText("patientId", c.text);
		std::ostringstream out;
		JsonWriter json(out);
		InfoCommand::describe(json, p);
		// The closing line break ends the match at the value; without it an expected 0 would also
		// be found in 0.25.
		EXPECT_NE(out.str().find(std::string("\"patientId\": ") + c.shown + "\n"), std::string::npos) << out.str();
	}
}

// A value kept as text (a DICOM name, identifier, description) is shown as
// the text it is, whatever it would read as; "nan" and "inf" are no JSON
// numbers and stay text everywhere.
TEST(InfoCommand, ValuesKeptAsTextAreShownAsText)
{
	struct Case
	{
		const char* text;
		int type;
		const char* shown;
	};
	// The kind decides, not the text: "1.50" keeps its last zero as Text but is written as 1.5
	// with kind None.
	const std::vector<Case> cases = {
		{"1e3", PropertiesDetail::Text, "\"1e3\""},
		{"123", PropertiesDetail::Text, "\"123\""},
		{"1.50", PropertiesDetail::Text, "\"1.50\""},
		{"-0", PropertiesDetail::Text, "\"-0\""},
		{"nan", PropertiesDetail::Text, "\"nan\""},
		{"12", PropertiesDetail::FilePath, "\"12\""},
		{"7", PropertiesDetail::MultiLineText, "\"7\""},
		{"nan", PropertiesDetail::None, "\"nan\""},
		{"inf", PropertiesDetail::None, "\"inf\""},
		{"-inf", PropertiesDetail::Real, "\"-inf\""},
		{"1.50", PropertiesDetail::None, "1.5"},
		{"123", PropertiesDetail::Integer, "123"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.text) + " of kind " + std::to_string(c.type));
		Properties p;
		p.setParamText("patientId", c.text);
		p.setParamType("patientId", c.type);
		std::ostringstream out;
		JsonWriter json(out);
		InfoCommand::describe(json, p);
		EXPECT_NE(out.str().find(std::string("\"patientId\": ") + c.shown + "\n"), std::string::npos) << out.str();
	}
}

TEST(InfoCommand, TrackedSetReportsFramesTimestampsAndTracking)
{
	TrackedSharedImageSet set;
	set.setName("sweep");
	set.setModality(Data::Ultrasound);
	for (int i = 0; i < 3; ++i)
		set.add(std::make_shared<SharedImage>(ImageDescriptor(UByte, 4, 2)), 10.0 * i);
	// Five samples 5 apart end at 20, as do the three images 10 apart, so "last" is 20 for both.
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < 5; ++i)
		tracking->add(Eigen::Matrix4d::Identity(), 5.0 * i, 1.0);
	set.addTracking(std::move(tracking));

	std::ostringstream out;
	JsonWriter json(out);
	InfoCommand::describe(json, set);
	const std::string text = out.str();
	for (const char* expected : {"\"kind\": \"image set\"", "\"type\": \"TrackedSharedImageSet\"", "\"modality\": \"ultrasound\"", "\"frames\": 3", "\"pixelType\": \"uint8\"",
			 "\"size\": [4, 2, 1]", "\"spacing\": [1, 1, 1]", "\"focusRange\": [0, 0]", "\"count\": 3", "\"last\": 20", "\"name\": \"probe\"",
			 "\"samples\": 5", "\"quality\": [1, 1]"})
		EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
}

// A cloud reads as a point cloud with what each point carries, and its
// bounds in world coordinates (the pose moves them).
TEST(InfoCommand, PointCloudListsPointsNormalsColoursAndWorldBounds)
{
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {10, 2, -4}};
	const std::vector<Eigen::Vector3d> normals{{0, 0, 1}, {0, 1, 0}};
	PointCloud plain(points, {}, {}, 0, 0, "plain");
	// Moves the cloud by 100 along x: the points span 0 to 10, 0 to 2 and -4 to 0, so the bounds
	// run from [100, 0, -4] to [110, 2, 0].
	plain.setMatrixToWorld(Pose::eulerToMat(std::vector<double>{100.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
	FrameBasedPointCloud frames({}, {0, FrameBasedPointCloud::setStride + 7}, points, normals, {{1, 0, 0}, {0, 1, 0}}, "bone");
	struct Case
	{
		// Held by reference, so describe has to find the actual cloud type through the base class.
		const Data& data;
		std::vector<const char*> expected;
	};
	const Case cases[] = {
		{plain, {"\"kind\": \"point cloud\"", "\"type\": \"PointCloud\"", "\"points\": 2", "\"normals\": false", "\"colors\": false",
					"\"boundsMin\": [100, 0, -4]", "\"boundsMax\": [110, 2, 0]"}},
		{frames, {"\"kind\": \"point cloud\"", "\"type\": \"FrameBasedPointCloud\"", "\"points\": 2", "\"normals\": true", "\"colors\": true",
					 "\"frameReferences\": 2", "\"boundsMin\": [0, 0, -4]"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.data.name());
		EXPECT_EQ(c.data.kind(), Data::PointSet);
		std::ostringstream out;
		JsonWriter json(out);
		InfoCommand::describe(json, c.data);
		const std::string text = out.str();
		for (const char* expected : c.expected)
			EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
	}
}

TEST(RunCommand, SettingsReachSubBlocksByPath)
{
	Properties settings;
	RunCommand::applySetting(settings, "threshold", "12");
	RunCommand::applySetting(settings, "Tracking Sequence/location", "/data/t.txt");
	RunCommand::applySetting(settings, "Tracking Sequence/offset", "5");
	EXPECT_EQ(settings.paramText("threshold"), "12");
	ASSERT_TRUE(settings.subProperties("Tracking Sequence"));
	EXPECT_EQ(settings.subProperties("Tracking Sequence")->paramText("location"), "/data/t.txt");
	// The second setting with the same prefix reuses the block the first one created.
	EXPECT_EQ(settings.numSubProperties(), 1u);
	EXPECT_EQ(RunCommand::settingKeys(settings),
		(std::vector<std::string>{"threshold", "Tracking Sequence/location", "Tracking Sequence/offset"}));
}

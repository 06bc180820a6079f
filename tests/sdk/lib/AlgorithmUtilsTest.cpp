/*
 * Tests the helpers that split algorithm names and run an algorithm in one call, and then the
 * location, settings and file name rules of IoAlgorithm. Producer is run through
 * AlgorithmUtils::execute, which creates, configures and computes it and then takes its output;
 * the global g_status decides whether that run counts as a success. FolderReader and a local
 * Writer expose the constructor arguments of IoAlgorithm, so that each location kind and mode can
 * be tried without real file formats.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;

TEST(AlgorithmUtils, ParseAlgorithmNameTakesTheLastComponent)
{
	struct Case
	{
		std::string path;
		std::string name;
		std::vector<std::string> categories;
	};
	// One trailing separator is ignored, so "Ultrasound;Advanced;" yields "Advanced". An empty
	// component in the middle is kept: "A;;B" gives the categories "A" and "".
	const std::vector<Case> cases = {
		{"Ultrasound;Sweep Compounding", "Sweep Compounding", {"Ultrasound"}},
		{"IO;Ultrasound;Freehand Ultrasound File", "Freehand Ultrasound File", {"IO", "Ultrasound"}},
		{"Sweep Display", "Sweep Display", {}},
		{"", "", {}},
		{"Ultrasound;Advanced;", "Advanced", {"Ultrasound"}},
		{"A;;B", "B", {"A", ""}},
	};
	for (const Case& c : cases)
	{
		// The stale entry shows that the categories are replaced and not appended to, also when
		// the path has none.
		std::vector<std::string> categories{"stale"};
		EXPECT_EQ(AlgorithmUtils::parseAlgorithmName(c.path, &categories), c.name) << c.path;
		EXPECT_EQ(categories, c.categories) << c.path;
	}
}

namespace {

// Read at the end of Producer::compute. A test that changes it sets it back to Success for the
// others.
int g_status = Algorithm::Success;

/// Makes a copy of its input frame count as output; its status is set from outside.
class Producer : public Algorithm
{
public:
	Parameter<int> frames{"frames", 1, this};

	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		// Refusing all input gives the tests a simple way to reach the incompatible-data path of
		// execute.
		if (!data.empty())
			return false;
		if (out)
			*out = new Producer();
		return true;
	}
	void compute() override
	{
		// The output is built whatever the status will be, so an empty result after a failure
		// shows that execute held it back.
		m_output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			m_output->add(std::make_shared<SharedImage>(ImageDescriptor(UByte, 2, 2)));
		setStatus(g_status);
	}
	// Moves the set out, so ownership passes to the caller and a second call without a new compute
	// returns an empty list.
	OwningDataList takeOutput() override
	{
		OwningDataList list;
		if (m_output)
			list.add(std::move(m_output));
		return list;
	}

private:
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace

TEST(AlgorithmUtils, ExecuteConfiguresComputesAndHandsOverOnlySuccessfulOutput)
{
	Properties settings;
	settings.setParam("frames", 3);
	g_status = Algorithm::Success;
	OwningDataList result = AlgorithmUtils::execute<Producer>(DataList(), settings);
	// Three frames still make one data object, because they all sit in one image set.
	ASSERT_EQ(result.size(), 1);

	Log::CaptureSink log;
	g_status = Algorithm::InvalidInput;
	// Same settings as before; only the status differs, and the output is dropped.
	EXPECT_EQ(AlgorithmUtils::execute<Producer>(DataList(), settings).size(), 0);
	EXPECT_EQ(log.entries(Log::Error, "AlgorithmUtils").at(0).message, "Execution of algorithm failed, returned status code: 2");

	// One entry is enough for Producer to refuse, so nothing is computed and the result is empty.
	SharedImageSet input;
	DataList refused;
	refused.add(&input);
	EXPECT_EQ(AlgorithmUtils::execute<Producer>(refused, settings).size(), 0);
	EXPECT_TRUE(log.contains(Log::Error, "Called execute with incompatible input data list."));
	g_status = Algorithm::Success;
}

namespace {

// Takes location kind and extensions from outside, so one class covers all the rows of the canLoad
// table.
class FolderReader : public IoAlgorithm
{
public:
	explicit FolderReader(int kind, std::vector<std::string> extensions = {}) : IoAlgorithm(Load, kind), m_extensions(std::move(extensions)) {}
	std::vector<std::string> supportedFileExtensions() const override { return m_extensions; }
	Parameter<int> skip{"skip", 0, this};
	void compute() override {}

private:
	std::vector<std::string> m_extensions;
};

}    // namespace

TEST(IoAlgorithm, CanLoadFollowsLocationKindAndExtensions)
{
	const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "io-algorithm-test";
	std::filesystem::create_directories(folder);
	// Covers an upper-case ending, an unlisted ending, a two-part ending and a name without a dot.
	for (const char* name : {"scan.MHA", "scan.mhd", "notes.txt", "archive.nii.gz", "mha"})
		std::ofstream(folder / name) << "x";

	struct Case
	{
		int kind;
		std::vector<std::string> extensions;
		std::string name;
		bool expected;
	};
	// "nii.gz" has to match as a whole ending, since the part after the last dot is only "gz". An
	// empty extension list accepts any name, but the location must still exist and be of the right
	// kind.
	const std::vector<Case> cases = {
		{IoAlgorithm::SingleFile, {"mha", "mhd"}, "scan.MHA", true},
		{IoAlgorithm::SingleFile, {"mha", "mhd"}, "scan.mhd", true},
		{IoAlgorithm::SingleFile, {"mha", "mhd"}, "notes.txt", false},
		{IoAlgorithm::SingleFile, {"mha"}, "mha", false},    // a bare name is no extension
		{IoAlgorithm::SingleFile, {"nii.gz"}, "archive.nii.gz", true},
		{IoAlgorithm::SingleFile, {}, "notes.txt", true},
		{IoAlgorithm::SingleFile, {}, "missing.txt", false},
		{IoAlgorithm::SingleFile, {}, "", false},            // the folder itself
		{IoAlgorithm::Folder, {}, "", true},
		{IoAlgorithm::Folder, {}, "notes.txt", false},
	};
	for (const Case& c : cases)
	{
		FolderReader reader(c.kind, c.extensions);
		// An empty name stands for the folder itself; joining it to the path would add a trailing
		// separator.
		const std::string path = c.name.empty() ? folder.string() : (folder / c.name).string();
		EXPECT_EQ(reader.canLoad(path), c.expected) << path << " kind " << c.kind;
	}
	std::filesystem::remove_all(folder);
}

TEST(IoAlgorithm, LocationIsTheFirstSettingAndFailFollowsTheStatus)
{
	FolderReader reader(IoAlgorithm::Folder);
	Properties p;
	p.setParam("skip", 2);
	p.setParam("location", std::string("/data/rec"));
	reader.configure(&p);
	EXPECT_EQ(reader.location(), "/data/rec");
	EXPECT_EQ(reader.skip.value(), 2);

	Properties written;
	// The location is written along with the algorithm's own parameters, although FolderReader
	// does not declare it.
	reader.configuration(&written);
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"location", "skip"}));
	// A null pointer is accepted and leaves the current values alone.
	reader.configure(nullptr);
	EXPECT_EQ(reader.location(), "/data/rec");

	EXPECT_FALSE(reader.fail()) << "not computed is no failure";
	EXPECT_EQ(reader.ioMode(), IoAlgorithm::Load);
	EXPECT_EQ(reader.supportedLocations(), IoAlgorithm::Folder);
}

TEST(IoAlgorithm, SuggestsASaveNameFromTheSelectedData)
{
	class Writer : public IoAlgorithm
	{
	public:
		explicit Writer(int mode) : IoAlgorithm(mode, SingleFile) {}
		std::vector<std::string> supportedFileExtensions() const override { return {"mha", "mhd"}; }
		void compute() override {}
	};
	SharedImageSet set;
	set.setName("Sweep 1: left/right?");
	Writer writer(IoAlgorithm::Save);
	EXPECT_EQ(writer.suggestedSaveFileName(), "") << "nothing selected yet";
	// The suggestion is drawn from the data in the factory info, so it stays empty until that is
	// set.
	writer.setFactoryInfo({"T.Write", "Writer", DataList{&set}});
	// The characters ":", "/" and "?" each become "_", the spaces stay, and the first supported
	// extension is appended.
	EXPECT_EQ(writer.suggestedSaveFileName(), "Sweep 1_ left_right_.mha");
	// Has the same data and extensions as the writer; only the Load mode makes the suggestion
	// empty.
	Writer reader(IoAlgorithm::Load);
	reader.setFactoryInfo({"T.Read", "Reader", DataList{&set}});
	EXPECT_EQ(reader.suggestedSaveFileName(), "");
}

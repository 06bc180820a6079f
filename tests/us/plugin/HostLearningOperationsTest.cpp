/*
 * Exercises the host's learning operations from the command line: listing them, cutting frames out
 * of a volume, repeating a random cut and refusing bad arguments. Each call starts a separate
 * process, so results are judged by exit code, printed text and output files. The tests share one
 * pair of input files, written on first use, and put their own outputs into temporary folders.
 */
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/ml/OperationFactory.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/us/processing/Geometry3DTestSupport.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace Talvoren;
using Talvoren::Test::ProcessResult;

namespace {

// Loads just the ultrasound plug-in, whatever else is installed, and puts these options before the
// command and its arguments.
ProcessResult hostLearningOperationsHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

std::string contents(const std::filesystem::path& path)
{
	// Binary mode keeps the bytes as they are, which the comparison of whole files needs. A file
	// that cannot be opened gives an empty string.
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A Cartesian volume of the phantom's 3D probe with its geometry, and a
/// plain 2D image set, written once for the tests of this file.
struct HostLearningOperationsInputs
{
	// Has to stay the first member: the paths below are built from it, and members are initialised
	// in the order of their declaration.
	Talvoren::Test::TemporaryDirectory folder;
	std::string volume = (folder / "cartesian.tvf").string();
	std::string flat = (folder / "flat.tvf").string();
	// Keeps a failure of the setup for later, because a constructor cannot use googletest's fatal
	// assertions. The tests that need the files check first that it is empty.
	std::string error;

	HostLearningOperationsInputs()
	{
		// The frames come back as a sweep, which the plug-in's file reader reads.
		TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
		auto cartesian = US::Test::cartesianProbeVolume(false, 0.8);
		TalvorenFile file(volume);
		if (!cartesian || !file.save(*cartesian))
			error = "the probe volume could not be written: " + file.error();
		SharedImageSet frames;
		frames.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 16, 16, 1))));
		frames.setModality(Data::Ultrasound);
		TalvorenFile flatFile(flat);
		if (!flatFile.save(frames))
			error = "the 2D image could not be written: " + flatFile.error();
	}
};

HostLearningOperationsInputs& inputs()
{
	// Built by the first test that asks and kept until the process ends, so the volume is computed
	// and written once.
	static HostLearningOperationsInputs* data = new HostLearningOperationsInputs;
	return *data;
}

}    // namespace

TEST(HostLearningOperations, ListsTheOperationsWithTheirSettings)
{
	const ProcessResult r = hostLearningOperationsHost({"list", "--operations"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The match includes the spacing between the columns and the line end, so an added, missing or
	// reordered setting fails as well.
	EXPECT_NE(r.out.find("FrameFromVolume        settings: output_size, angles, rotation_axis\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("RandomFrameFromVolume  settings: output_size, rotation_axis, probability, angles_range\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Resample"), std::string::npos) << "the learning library's own";
	EXPECT_EQ(r.out.find("US."), std::string::npos) << "no algorithms";

	const ProcessResult help = hostLearningOperationsHost({"--help"});
	EXPECT_NE(help.out.find("list --operations"), std::string::npos);
	EXPECT_NE(help.out.find("operation NAME [--config FILE.xml] [--set key=value]... [--seed N] INPUT -o OUTPUT"), std::string::npos);
}

TEST(HostLearningOperations, CutsFramesOutOfAVolume)
{
	ASSERT_EQ(inputs().error, "");
	const Talvoren::Test::TemporaryDirectory folder;
	const auto output = folder / "frames.tvf";
	const ProcessResult r = hostLearningOperationsHost({"operation", "FrameFromVolume", "--set", "angles=0 45 90", "--set", "output_size=64 48", inputs().volume, "-o",
		output.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	TalvorenFile file(output);
	auto loaded = file.load();
	ASSERT_TRUE(loaded) << file.error();
	SharedImageSet* frames = loaded->getImage(Data::AnyKind, Data::AnyModality);
	ASSERT_NE(frames, nullptr);
	// One frame for each of the three angles 0, 45 and 90.
	EXPECT_EQ(frames->size(), 3);
	EXPECT_EQ(frames->get(0)->descriptor().dimensions(), Eigen::Vector3i(64, 48, 1));
	// The phantom probe's beams run from 20 to 100 mm.
	EXPECT_NEAR(frames->get(0)->descriptor().spacing().y() * 48, 80.0, 1e-9);

	// A settings file serves as well as --set.
	const auto config = folder / "angles.xml";
	// The stream is a temporary and closes at the end of this statement, so the file is complete
	// before the host opens it.
	std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties version=\"1\">\n"
							 "\t<param name=\"angles\" value=\"10 20\" />\n\t<param name=\"output_size\" value=\"32 32\" />\n</properties>\n";
	const ProcessResult fromFile =
		hostLearningOperationsHost({"operation", "FrameFromVolume", "--config", config.string(), inputs().volume, "-o", (folder / "two.tvf").string()});
	ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
	TalvorenFile two(folder / "two.tvf");
	auto twoFrames = two.load();
	ASSERT_TRUE(twoFrames) << two.error();
	EXPECT_EQ(twoFrames->getImage(Data::AnyKind, Data::AnyModality)->size(), 2);
}

TEST(HostLearningOperations, TheSameSeedWritesTheSameFile)
{
	ASSERT_EQ(inputs().error, "");
	const Talvoren::Test::TemporaryDirectory folder;
	// Returns the bytes of the output file. A failed run is recorded with EXPECT, since a lambda
	// that returns a value cannot use the fatal form.
	auto run = [&](const char* seed, const char* name) {
		const auto output = folder / name;
		const ProcessResult r = hostLearningOperationsHost({"operation", "RandomFrameFromVolume", "--seed", seed, "--set", "angles_range=0 180", "--set",
			"output_size=48 48", inputs().volume, "-o", output.string()});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		return contents(output);
	};
	const std::string first = run("7", "first.tvf");
	// Two runs that wrote nothing would both return an empty string and count as equal, so the
	// first result is checked before it is compared.
	ASSERT_FALSE(first.empty());
	EXPECT_EQ(run("7", "again.tvf"), first);
	// A different seed has to give a different file, or the equality above could come from a seed
	// that is ignored.
	EXPECT_NE(run("8", "other.tvf"), first);
}

TEST(HostLearningOperations, RefusesWhatItCannotUseWithAReason)
{
	ASSERT_EQ(inputs().error, "");
	const Talvoren::Test::TemporaryDirectory folder;
	// Shared by nearly all cases. None of them may create it, which the loop checks after each
	// one.
	const std::string out = (folder / "out.tvf").string();
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
		int exitCode;
		std::string message;
	};
	const std::string& volume = inputs().volume;
	const std::string copy = (folder / "volume.tvf").string();
	// The last case names its input as its output. It works on a copy, so a host that did
	// overwrite it would not spoil the volume shared with the other tests.
	std::filesystem::copy_file(volume, copy);
	const auto bytes = [](const std::string& file) {
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	};
	const std::string volumeBytes = bytes(copy);
	// Among these cases, 2 stands for arguments or settings that cannot be used, 3 for an unknown
	// operation or a missing input file, 4 for an output that cannot be written and 1 for an
	// operation that fails on its input. The rows without any setting expect the message on their
	// own mistake, not one about the missing angles.
	const std::vector<Case> cases = {
		{"an unknown name", {"operation", "FrameFromVolumes", volume, "-o", out}, 3,
			"There is no operation named \"FrameFromVolumes\"; the operations are: Resample, ReplaceLabelsValues, FrameFromVolume, "
			"RandomFrameFromVolume"},
		{"a value out of range", {"operation", "FrameFromVolume", "--set", "output_size=0 256", volume, "-o", out}, 2,
			"Parameter 'output_size' cannot take the value '0 256': each side must lie between 1 and 16384 pixels"},
		{"a value that does not parse", {"operation", "FrameFromVolume", "--set", "angles=0 forty-five", volume, "-o", out}, 2,
			"Parameter 'angles' could not be parsed"},
		{"a value that is not finite", {"operation", "RandomFrameFromVolume", "--set", "angles_range=0 inf", volume, "-o", out}, 2,
			"Parameter 'angles_range' cannot take the value '0 inf'"},
		{"a missing required setting", {"operation", "RandomFrameFromVolume", "--set", "probability=0.5", volume, "-o", out}, 2,
			"Missing required configure parameter 'angles_range'"},
		{"an unknown setting", {"operation", "FrameFromVolume", "--set", "angles=0", "--set", "angels=45", volume, "-o", out}, 2,
			"FrameFromVolume has no setting \"angels\"; its settings are: output_size, angles, rotation_axis."},
		// A mistyped required setting is named beside the one missing.
		{"a required setting mistyped", {"operation", "FrameFromVolume", "--set", "angels=45", volume, "-o", out}, 2,
			"Missing required configure parameter 'angles' (given instead: 'angels', which the operation does not know)"},
		// Settings that replace nothing, or pair old and new values unevenly, before the volume is read.
		{"nothing to replace", {"operation", "ReplaceLabelsValues", "--set", "old_values=", "--set", "new_values=", volume, "-o", out}, 2,
			"'old_values' and 'new_values' are both empty and there is no 'default_value'"},
		{"old and new values unpaired", {"operation", "ReplaceLabelsValues", "--set", "old_values=1 2", "--set", "new_values=0", volume, "-o", out}, 2,
			"'old_values' holds 2 values and 'new_values' 1"},
		{"a missing input", {"operation", "FrameFromVolume", (folder / "none.tvf").string(), "-o", out}, 3, "none.tvf"},
		{"an input that is no volume", {"operation", "FrameFromVolume", inputs().flat, "-o", out}, 1,
			"FrameFromVolume failed: The input is no volume"},
		{"no output", {"operation", "FrameFromVolume", volume}, 2, "needs exactly one output file"},
		{"two inputs", {"operation", "FrameFromVolume", volume, volume, "-o", out}, 2, "needs exactly one input file"},
		{"a seed that is no number", {"operation", "RandomFrameFromVolume", "--seed", "-1", volume, "-o", out}, 2,
			"The seed \"-1\" of --seed is not a whole number from 0 to 4294967295."},
		{"a seed for an algorithm", {"run", "US.ScanConversion3D", "--seed", "3", volume, "-o", out}, 2,
			"The option --seed belongs to \"operation\""},
		// Found before the volume is read or anything cut out of it.
		{"an unwritable output", {"operation", "FrameFromVolume", volume, "-o", (folder / "missing" / "out.tvf").string()}, 4,
			"the folder " + (folder / "missing").string() + " does not exist. Nothing was computed."},
		// The frame cut out of a volume replaced the volume it came from.
		{"the input as output", {"operation", "FrameFromVolume", "--set", "angles=0", copy, "-o", copy}, 2,
			"talvoren: Will not write " + copy + ": it is the operation's input file, which the result would replace; write to another file."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const ProcessResult r = hostLearningOperationsHost(c.arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		// Searches for a part of the error output, so further text around the message does no
		// harm.
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_FALSE(std::filesystem::exists(out));
	}
	// The refused overwrite must leave the file as it was, byte for byte, and not just report an
	// error.
	EXPECT_EQ(bytes(copy), volumeBytes);
}

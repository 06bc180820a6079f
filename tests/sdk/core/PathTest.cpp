/*
 * Checks how paths are split and joined, how whole files are written and read, and how a path
 * behaves as a parameter value. The first test works on text alone, the second follows one file in
 * a temporary folder through creation, replacement and refused reads, and the third sends paths
 * through Properties in both directions.
 */
#include "sdk/core/File.h"
#include "sdk/core/Path.h"

#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;
using Filesystem::Path;

TEST(Path, PartsOfAPath)
{
	struct Case
	{
		std::string path;
		std::string fileName;
		std::string extension;
		std::string baseName;
		std::string parent;
	};
	// A leading dot starts no extension, so ".config" is all base name. A trailing slash is
	// dropped before splitting, and the dot in the folder of "a/b.c/file" does not count.
	const std::vector<Case> cases = {
		{"/data/scan.tar.gz", "scan.tar.gz", "gz", "scan.tar", "/data"},
		{"sweep.MHD", "sweep.MHD", "MHD", "sweep", ""},
		{"rec/frames/", "frames", "", "frames", "rec"},
		{"/home/u/.config", ".config", "", ".config", "/home/u"},
		{"a/b.c/file", "file", "", "file", "a/b.c"},
		{"/", "", "", "", "/"},
		{"", "", "", "", ""},
	};
	for (const Case& c : cases)
	{
		Path p(c.path);
		EXPECT_EQ(p.fileName(), c.fileName) << c.path;
		EXPECT_EQ(p.extension(), c.extension) << c.path;
		EXPECT_EQ(p.baseName(), c.baseName) << c.path;
		EXPECT_EQ(p.parent().str(), c.parent) << c.path;
	}
	EXPECT_EQ((Path("a") / "b" / "c.txt").str(), "a/b/c.txt");
	// An absolute right-hand side replaces the left one instead of being appended.
	EXPECT_EQ((Path("a") / "/abs").str(), "/abs");
	EXPECT_EQ((Path() / "x").str(), "x");
	EXPECT_EQ(Path("a/./b/../c").normalized().str(), "a/c");
	EXPECT_EQ(Path("dir/video.avi").withExtension("txt").str(), "dir/video.txt");
	EXPECT_EQ(Path("dir/video.avi").withExtension("").str(), "dir/video");
	EXPECT_TRUE(Path("a/b") == Path("a/b/"));
}

TEST(Path, ExistenceAndWholeFiles)
{
	Talvoren::Test::TemporaryDirectory dir;
	Path folder(dir.path());
	Path file = folder / "sub" / "calibration.xml";
	EXPECT_FALSE(file.exists());
	EXPECT_EQ(file.asFile().size(), 0u);
	EXPECT_TRUE(folder.isDirectory());
	EXPECT_FALSE(folder.isFile());

	// The folder "sub" does not exist yet, so this write has to create it too.
	ASSERT_TRUE(file.asFile().writeAtomically(ByteBuffer::fromString("first")));
	EXPECT_TRUE(file.exists());
	EXPECT_TRUE(file.isFile());
	EXPECT_EQ(file.asFile().size(), 5u);
	ASSERT_TRUE(file.asFile().writeAtomically(ByteBuffer::fromString("second version")));
	auto content = file.asFile().readAll();
	ASSERT_TRUE(content);
	EXPECT_EQ(content->toString(), "second version");
	// No temporary file is left beside the target.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent().stdPath()), std::filesystem::directory_iterator()), 1);

	Log::CaptureSink capture;
	// The file holds 14 bytes, so a limit of 4 makes the read fail; it does not return the first
	// four bytes.
	EXPECT_FALSE(file.asFile().readAll(4));
	EXPECT_TRUE(capture.contains(Log::Error, "exceed the limit"));
	EXPECT_FALSE((folder / "missing").asFile().readAll());
	// A folder is never replaced by a file, and no temporary file stays behind.
	EXPECT_FALSE((folder / "sub").asFile().writeAtomically(ByteBuffer::fromString("x")));
	EXPECT_TRUE((folder / "sub").isDirectory());
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.stdPath()), std::filesystem::directory_iterator()), 1);
}

TEST(Path, IsASettingLikeAnyValue)
{
	Configurable owner;
	Parameter<Path> path("path", Path(""), &owner);
	path.setAttribute("type", "OpenFile");
	int changes = 0;
	path.changed.connect([&] { ++changes; });
	path = Path("/data/calibration.xml");
	path = Path("/data/calibration.xml");
	// Assigning an equal path the second time does not signal.
	EXPECT_EQ(changes, 1);

	Properties p;
	owner.configuration(&p);
	EXPECT_EQ(p.paramText("path"), "/data/calibration.xml");
	Properties other;
	other.setParam("path", Path("/other/file.xml"));
	owner.configure(&other);
	EXPECT_EQ(path.value().str(), "/other/file.xml");
}

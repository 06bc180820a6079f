/*
 * Runs the host's view and info commands as child processes and checks their exit codes, their
 * output and the PNG files they write. The input is either a phantom generated by the phantom tool
 * or a small image set built here and saved through DataIO, in a temporary directory of the test's
 * own. For the MPR views the phantom is also loaded in this process, and its voxels give the
 * expected pixels; other tests count bright pixels or search the output for a message.
 */
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"

#include <QImage>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace Talvoren;
using namespace Talvoren::Test;

namespace {

bool viewCommandContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Binary mode keeps the bytes as they are, so two reads can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string viewFileBytes(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return std::move(bytes).str();
}

}    // namespace

// Three MPR views cut through a world point: the centre pixel of each shows
// the phantom's voxel there.
TEST(HostView, MprLayoutCentresEachViewOnTheWorldPoint)
{
	TemporaryDirectory folder;
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "2"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::string phantom = (folder / "scan" / "phantom.mha").string();
	std::string error;
	auto loaded = DataIO::load(phantom, &error);
	ASSERT_TRUE(loaded) << error;
	auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
	ASSERT_NE(set, nullptr);
	const MemImage& image = *set->mem(-1);
	const ImageDescriptor& d = image.descriptor();

	// Voxels whose value differs from a neighbour's along every axis (at
	// borders of the phantom's structures), so that a view off by a voxel
	// would show.
	auto differsAlong = [&](int i, int j, int k, const Eigen::Vector3i& step) {
		// Reads both neighbours without a bounds check, so the loops below stop one short of the
		// last voxel and begin at 1 or at a third of the size, which is at least 1 from a size of
		// 3 on.
		const double v = image.valueAsDouble(i, j, k);
		return v != image.valueAsDouble(i + step.x(), j + step.y(), k + step.z()) ||
		       v != image.valueAsDouble(i - step.x(), j - step.y(), k - step.z());
	};
	// Counts the points checked; two are enough, as every one costs a run of the host. All three
	// loops test it, since a break would leave only the innermost.
	int tried = 0;
	for (int k = d.slices() / 3; k < d.slices() - 1 && tried < 2; ++k)
		for (int j = 1; j < d.height() - 1 && tried < 2; ++j)
			for (int i = d.width() / 3; i < d.width() - 1 && tried < 2; ++i)
		{
			if (!differsAlong(i, j, k, {1, 0, 0}) || !differsAlong(i, j, k, {0, 1, 0}) || !differsAlong(i, j, k, {0, 0, 1}))
				continue;
			const double value = image.valueAsDouble(i, j, k);
			++tried;
			// A little off the voxel's centre: nearest sampling must still find it.
			const Eigen::Vector3d pixel = Eigen::Vector3d(i, j, k) + Eigen::Vector3d(0.1, -0.15, 0.2);
			// The command takes world coordinates: the voxel position goes to image space first,
			// then through the set's matrix. The offsets stay below half a voxel, so rounding
			// leads back to (i, j, k).
			const Eigen::Vector3d world = (set->matrix(-1) * d.pixelToImage(pixel).homogeneous()).head<3>();
			const std::string png = (folder / fmt::format("mpr{}.png", tried)).string();
			// Interpolation 0 is nearest: the pixel then holds one voxel's value. Linear would
			// blend in the neighbours, which differ here by choice.
			r = runHost({"view", phantom, "--layout", "mpr", "--at", fmt::format("{},{},{}", world.x(), world.y(), world.z()), "--size", "65x45", "--set",
			             "DisplayOptions2d/interpolation=0", "-o", png});
			ASSERT_EQ(r.exitCode, 0) << r.err;
			QImage picture(QString::fromStdString(png));
			ASSERT_EQ(picture.width(), 3 * 65 + 2 * 4);
			ASSERT_EQ(picture.height(), 45);
			// The odd size 65x45 has a single centre pixel, (32, 22). With gaps of 4 the views
			// start at 0, 69 and 138, so the columns read are 32, 101 and 170. The comparison
			// needs voxel values to reach the screen unstretched.
			for (int view = 0; view < 3; ++view)
				EXPECT_EQ(qRed(picture.pixel(view * (65 + 4) + 32, 22)), int(value)) << "view " << view << " at voxel " << i << "," << j << "," << k;
			k += d.slices() / 4;    // the second point elsewhere
		}
	// Without this the test would pass if no voxel qualified and nothing was compared.
	EXPECT_EQ(tried, 2);
}

// The view group: the 2D view and the 3D view above the three MPR views,
// every one of them drawn; the 3D view shows the phantom's bright
// structures through its transparent soft tissue.
TEST(HostView, GroupLayoutDrawsEveryViewAndTheVolumeIn3d)
{
	TemporaryDirectory folder;
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "2"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::string phantom = (folder / "scan" / "phantom.mha").string();
	const std::string png = (folder / "group.png").string();
	r = runHost({"view", phantom, "--layout", "group", "--size", "90x60", "--set", "DisplayOptions3d/transferFunction=bone", "-o", png});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const QImage picture(QString::fromStdString(png));
	ASSERT_EQ(picture.width(), 3 * 90 + 2 * 4);
	ASSERT_EQ(picture.height(), 2 * 60 + 4);
	struct Rectangle
	{
		const char* name;
		int left, top, width, height;
	};
	// Cells are 90 x 60 with gaps of 4, so columns start at 0, 94 and 188 and the lower row at 64.
	// The 3D view spans two columns and the gap between them: 2 * 90 + 4 = 184.
	const Rectangle views[] = {{"2D", 0, 0, 90, 60},        {"3D", 94, 0, 184, 60},         {"axial", 0, 64, 90, 60},
	                           {"sagittal", 94, 64, 90, 60}, {"coronal", 188, 64, 90, 60}};
	for (const Rectangle& view : views)
	{
		// More than a twentieth of the view must be brighter than 40: 270 of the 5400 pixels in a
		// 90 x 60 view, 552 of 11040 in the 3D view.
		int lit = 0;
		for (int y = view.top; y < view.top + view.height; ++y)
			for (int x = view.left; x < view.left + view.width; ++x)
				lit += qGray(picture.pixel(x, y)) > 40;
		EXPECT_GT(lit, view.width * view.height / 20) << view.name;
	}

	// One 3D view from a given camera; the same camera farther away shows the volume smaller.
	auto litPixels = [&](const std::string& camera) {
		// Each call overwrites the same file, so the pixels are counted before the next one. The
		// checks are EXPECT because gtest's ASSERT returns without a value, which a lambda
		// returning int cannot do.
		const std::string file = (folder / "three.png").string();
		const ProcessResult three = runHost({"view", phantom, "--layout", "3d", "--camera", camera, "--size", "80x80", "-o", file});
		EXPECT_EQ(three.exitCode, 0) << three.err;
		const QImage image(QString::fromStdString(file));
		EXPECT_EQ(image.size(), QSize(80, 80));
		int lit = 0;
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
				lit += qGray(image.pixel(x, y)) > 20;
		return lit;
	};
	// Only the distance differs. The far volume must cover less than a quarter of the near one's
	// pixels, yet more than 10, so that an empty picture does not pass as a small one.
	const int near = litPixels("30,20,0"), far = litPixels("30,20,1000");
	EXPECT_GT(near, 500);
	EXPECT_GT(far, 10);
	EXPECT_LT(far * 4, near);
}

// Bad arguments must end with exit code 2 and a message that names the problem, write no picture
// and leave the input file as it was. The successful run comes last, because it creates the
// picture whose absence the earlier checks rely on.
TEST(HostView, LayoutsComponentsAndKeysThatDoNotExistAreRefused)
{
	TemporaryDirectory folder;
	ImageDescriptor descriptor(5121, Eigen::Vector3i(4, 4, 4));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(MemImage::create(descriptor)));
	const std::string file = (folder / "cube.tvf").string();
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(set.get())}, file));
	const std::string png = (folder / "x.png").string();
	struct Case
	{
		std::vector<std::string> arguments;
		int exitCode;
		std::string message;
	};
	// The message need only be a part of the error output. Some values are well formed but out of
	// range: the size 0x5 and the camera distance -5 get the same message as a wrong form. NaN,
	// abc and 1e400 fail for different reasons: not finite, not a number, and beyond the largest
	// double, about 1.8e308.
	const std::vector<Case> cases = {
	    {{"view", file, "--layout", "cube", "-o", png}, 2, "Unknown layout \"cube\""},
	    {{"view", file, "--at", "1,2,3", "-o", png}, 2, "need --layout mpr"},
	    {{"view", file, "--layout", "mpr", "--at", "1,2", "-o", png}, 2, "not of the form x,y,z"},
	    {{"view", file, "--layout", "mpr", "--size", "0x5", "-o", png}, 2, "not of the form WxH"},
	    {{"view", file, "--set", "window=3", "-o", png}, 2, "names no data component"},
	    {{"view", file, "--layout", "mpr", "--set", "Colours/window=3", "-o", png}, 2, "no data component \"Colours\""},
	    {{"view", file, "--layout", "mpr", "--set", "DisplayOptions2d/windw=3", "-o", png}, 2, "has no setting \"windw\""},
	    {{"view", file, file, "-o", png}, 2, "several only with --layout mpr"},
	    {{"view", file, "--camera", "10,20,30", "-o", png}, 2, "needs --layout 3d or group"},
	    {{"view", file, "--layout", "3d", "--camera", "10,20", "-o", png}, 2, "not of the form azimuth,elevation,distance"},
	    {{"view", file, "--layout", "group", "--camera", "10,20,-5", "-o", png}, 2, "not of the form azimuth,elevation,distance"},
	    {{"view", file, "--layout", "3d", "--set", "DisplayOptions3d/transferFunction=rainbow", "-o", png}, 2, "no transfer function preset"},
	    // A value the options cannot take is refused, not drawn with the one before.
	    {{"view", file, "--set", "DisplayOptions2d/window=NaN", "-o", png}, 2,
	     "talvoren: refuses the setting DisplayOptions2d/window=NaN: it is not a finite number; nothing was drawn."},
	    {{"view", file, "--set", "DisplayOptions2d/window=0", "-o", png}, 2, "A display window of 0 cannot be used"},
	    {{"view", file, "--set", "DisplayOptions2d/window=abc", "-o", png}, 2, "DisplayOptions2d/window=abc: it is not a number"},
	    {{"view", file, "--set", "DisplayOptions2d/level=1e400", "-o", png}, 2, "DisplayOptions2d/level=1e400: it is beyond its range"},
	    {{"view", file, "--set", "DisplayOptions2d/gamma=-1", "-o", png}, 2, "A display gamma of -1 cannot be used"},
	    {{"view", file, "--set", "DisplayOptions2d/interpolation=7", "-o", png}, 2, "An interpolation of 7 is neither 0 (nearest) nor 1 (linear)"},
	    {{"view", file, "--set", "DisplayOptions2d/lookup=nope", "-o", png}, 2, "There is no lookup \"nope\""},
	};
	// Taken before the first run, to show that viewing never writes to its input.
	const std::string bytes = viewFileBytes(file);
	// A copy, because the loop inserts an argument and the table is const.
	for (Case c : cases)
	{
		SCOPED_TRACE(c.message);
		c.arguments.insert(c.arguments.begin(), "--no-default-plugins");
		const ProcessResult r = runHost(c.arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		EXPECT_TRUE(viewCommandContains(r.err, c.message)) << r.err;
		EXPECT_FALSE(std::filesystem::exists(png));
		EXPECT_EQ(viewFileBytes(file), bytes);
	}
	// The desktop application refuses it alike, before any window (the
	// offscreen platform keeps its screen to the end: no leak check).
	const ProcessResult gui = runProcess("/usr/bin/env", {"ASAN_OPTIONS=detect_leaks=0", "QT_QPA_PLATFORM=offscreen", TALVOREN_HOST_EXECUTABLE, "gui", file,
	                                                      "--set", "DisplayOptions2d/windw=3", "--screenshot", png});
	EXPECT_EQ(gui.exitCode, 2) << gui.err;
	EXPECT_TRUE(viewCommandContains(gui.err, "has no setting \"windw\"")) << gui.err;
	EXPECT_FALSE(std::filesystem::exists(png));
	// Without an OpenGL context (no EGL vendor library) the view fails with a message.
	const ProcessResult noContext =
	    runProcess("/usr/bin/env", {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json", TALVOREN_HOST_EXECUTABLE, "view", file, "-o", png});
	// Any failure code will do here, unlike the 2 required for refused arguments.
	EXPECT_NE(noContext.exitCode, 0);
	EXPECT_TRUE(viewCommandContains(noContext.err, "no OpenGL context")) << noContext.err;
	EXPECT_FALSE(std::filesystem::exists(png));

	// Several files in the MPR layout, with a lookup.
	const ProcessResult r = runHost({"view", file, file, "--layout", "mpr", "--size", "20x10", "--set", "DisplayOptions2d/lookup=hot", "-o", png});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(QImage(QString::fromStdString(png)).width(), 3 * 20 + 2 * 4);
}

// Display options set on an image set are saved with it, and info reads them back from the file in
// another process.
TEST(HostView, InfoListsTheDisplayOptionsKeptInTheFile)
{
	TemporaryDirectory folder;
	ImageDescriptor descriptor(5123, Eigen::Vector3i(4, 4, 2));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(MemImage::create(descriptor)));
	auto& options = LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*set);
	// The options are changed through a reference into the set, so saving the set is enough.
	// Window and level differ, so swapping them would show.
	options.setWindowLevel(321, 123);
	ASSERT_TRUE(options.setLookup("bone"));
	const std::string file = (folder / "options.tvf").string();
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(set.get())}, file));
	const ProcessResult r = runHost({"--no-default-plugins", "info", file});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(viewCommandContains(r.out, "\"DisplayOptions2d\"")) << r.out;
	EXPECT_TRUE(viewCommandContains(r.out, "\"window\": 321")) << r.out;
	EXPECT_TRUE(viewCommandContains(r.out, "\"lookup\": \"bone\"")) << r.out;
}

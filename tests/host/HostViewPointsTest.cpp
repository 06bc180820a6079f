/*
 * Runs the phantom generator and the host program as child processes and judges the host's "view"
 * command by the PNGs it writes, read back pixel by pixel. Both tests start from importedSweep,
 * which generates a recording, imports it to sweep.tvf and leaves the scan folder beside it. Each
 * then loads that sweep in the test process to take poses and image geometry from it, so the
 * expected positions rest on the same file the host draws. Exit codes and printed text are checked
 * before a picture is opened.
 */
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"

#include <QImage>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

using namespace Talvoren;
using namespace Talvoren::Test;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A short phantom recording imported as a sweep (`sweep.tvf` in the folder); with its scan lines when asked.
std::string importedSweep(const TemporaryDirectory& folder, bool scanlines = false)
{
	// The generator fills this folder; the import below reads import.xml and recording.mha from
	// it, and the scan line test takes scanlines.tvf from it.
	const std::string scan = (folder / "scan").string();
	std::vector<std::string> arguments = {"generate", scan, "--frames", "3"};
	if (scanlines)
		arguments.push_back("--scanlines");
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, arguments);
	// ASSERT_* works only in functions returning void, so a failed step is recorded here and the
	// path is returned all the same; the caller's check of the loaded file then ends the test.
	EXPECT_EQ(r.exitCode, 0) << r.err;
	const std::string sweep = (folder / "sweep.tvf").string();
	r = runHost({"run", "US.FreehandUSFileIo", "--config", scan + "/import.xml", "--set", "location=" + scan + "/recording.mha", "-o", sweep});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	return sweep;
}

// A grey pixel has three equal channels and cannot be below 60 in one and above 200 in another, so
// image content does not count as a mark.
bool cyan(QRgb pixel) { return qRed(pixel) < 60 && qGreen(pixel) > 200 && qBlue(pixel) > 200; }

}    // namespace

// A point cloud file (the bone segmentation's output) is drawn in the 3D
// view on its own, and on the frames it was found on in a sheet: each point
// at its pixel, on its own frame only, counted per frame.
TEST(HostViewPoints, PointCloudFileIsDrawnAloneAndOnItsFramesInASheet)
{
	TemporaryDirectory folder;
	const std::string sweepFile = importedSweep(folder);
	std::string error;
	auto loaded = DataIO::load(sweepFile, &error);
	ASSERT_TRUE(loaded) << error;
	// The raw pointer is taken out of loaded, so loaded has to stay in scope as long as sweep is
	// used.
	auto* sweep = dynamic_cast<SharedImageSet*>((*loaded)[0]);
	ASSERT_NE(sweep, nullptr);
	ASSERT_EQ(sweep->size(), 3);
	const ImageDescriptor& d = sweep->img(0)->descriptor();
	// Takes pixel (i, j) to image coordinates, shifts it by off along the image's own z axis, then
	// applies the frame's pose; the shift comes before the pose, so it is square to the frame
	// however that is turned.
	auto world = [&](int frame, double i, double j, double off = 0.0) {
		return Eigen::Vector3d((sweep->matrix(frame) * (d.pixelToImage(Eigen::Vector3d(i, j, 0)) + Eigen::Vector3d(0, 0, off)).homogeneous()).head<3>());
	};
	struct Mark
	{
		int frame, i, j;
	};
	// Frames count from 0 here but from 1 on the command line and in the output: two marks on
	// frame 1 and one on frame 2 are reported as "Frame 2: 2 points" and "Frame 3: 1 point".
	const std::vector<Mark> marks = {{1, 60, 40}, {1, 200, 150}, {2, 130, 90}};
	std::vector<Eigen::Vector3d> points;
	for (const Mark& m : marks)
		points.push_back(world(m.frame, m.i, m.j));
	// Two millimetres before frame 2: on no frame.
	points.push_back(world(1, 100, 100, 2.0));
	PointCloud cloud(points, {}, std::vector<Eigen::Vector3d>(points.size(), Eigen::Vector3d(1, 0, 0)));
	const std::string cloudFile = (folder / "cloud.tvf").string();
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(&cloud)}, cloudFile, &error)) << error;

	// Alone: the 3D view, the points red.
	const std::string alone = (folder / "cloud.png").string();
	ProcessResult r = runHost({"view", cloudFile, "-o", alone});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const QImage picture(QString::fromStdString(alone));
	ASSERT_EQ(picture.size(), QSize(512, 512));
	int red = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			red += qRed(picture.pixel(x, y)) > 100 && qGreen(picture.pixel(x, y)) < 60;
	// Of 512 x 512 pixels, at least one per point has to be red; the upper limit of 100 per point
	// catches dots drawn far too large.
	EXPECT_GE(red, 4) << "four points, each a few pixels";
	EXPECT_LT(red, 400);

	// In a sheet of frames 2 and 3 at their full size: the marks at their pixels.
	const std::string sheet = (folder / "sheet.png").string();
	// The size is that of one tile, so with the image's own width and height one image pixel falls
	// on one sheet pixel and the marks can be looked up directly.
	r = runHost({"view", sweepFile, cloudFile, "--layout", "sheet", "--frames", "2-3", "--size", fmt::format("{}x{}", d.width(), d.height()), "-o", sheet});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(has(r.out, "Frame 2: 2 points\nFrame 3: 1 point\n")) << r.out;
	EXPECT_TRUE(has(r.out, "2 frames, 2 with points; 3 points drawn of the clouds' 4.")) << r.out;
	const QImage tiles(QString::fromStdString(sheet));
	// Two tiles side by side with a gap of 4 pixels.
	ASSERT_EQ(tiles.size(), QSize(2 * d.width() + 4, d.height()));
	int marked = 0;
	for (int y = 0; y < tiles.height(); ++y)
		for (int x = 0; x < tiles.width(); ++x)
			marked += cyan(tiles.pixel(x, y));
	for (const Mark& m : marks)
	{
		// The sheet starts at frame index 1, so index 1 has its tile at 0 and index 2 at width +
		// 4; otherLeft below swaps the two, as 2 - 1 = 1 and 2 - 2 = 0.
		const int left = (m.frame - 1) * (d.width() + 4);
		EXPECT_TRUE(cyan(tiles.pixel(left + m.i, m.j))) << "frame " << m.frame + 1 << " pixel " << m.i << "," << m.j;
		// The same pixel of the other frame stays unmarked.
		const int otherLeft = (2 - m.frame) * (d.width() + 4);
		EXPECT_FALSE(cyan(tiles.pixel(otherLeft + m.i, m.j))) << "frame " << m.frame + 1 << "'s point on the other frame";
	}
	EXPECT_LE(marked, 3 * 9) << "each mark a dot of three pixels across";

	// What cannot be shown is refused with the reason; nothing is written.
	FrameBasedPointCloud framed({}, {0, 0, 1, 2}, points, {}, {});
	// The framed cloud carries the same four points with a reference for each, so it is refused
	// for its kind and not for being empty.
	const std::string framedFile = (folder / "framed.tvf").string();
	ASSERT_TRUE(DataIO::save(DataList{static_cast<Data*>(&framed)}, framedFile, &error)) << error;
	const PointCloud none;
	const std::string emptyFile = (folder / "empty.tvf").string();
	ASSERT_TRUE(DataIO::save(DataList{const_cast<PointCloud*>(&none)}, emptyFile, &error)) << error;
	const std::string refused = (folder / "refused.png").string();
	struct Case
	{
		std::vector<std::string> arguments;
		int exitCode;
		std::string message;
	};
	// Code 2 stands for a command line that is wrong in itself, code 3 for one that reads well but
	// does not fit the files: "3,4" is a proper list, yet the sweep ends at frame 3, while "0-2"
	// and "3-2" are no lists at all.
	const std::vector<Case> cases = {
	    {{"view", framedFile, "-o", refused}, 3, "frame-based"},
	    {{"view", emptyFile, "-o", refused}, 3, "holds no image to show"},
	    {{"view", sweepFile, emptyFile, "--layout", "sheet", "-o", refused}, 3, "holds no point cloud with points"},
	    {{"view", cloudFile, "--layout", "sheet", "-o", refused}, 3, "holds no image to show"},
	    {{"view", sweepFile, cloudFile, "--layout", "sheet", "--frames", "3,4", "-o", refused}, 3, "there is no frame 4"},
	    {{"view", sweepFile, cloudFile, "--layout", "sheet", "--frames", "0-2", "-o", refused}, 2, "not a list of frame numbers"},
	    {{"view", sweepFile, cloudFile, "--layout", "sheet", "--frames", "3-2", "-o", refused}, 2, "not a list of frame numbers"},
	    {{"view", sweepFile, "--frames", "1", "-o", refused}, 2, "--frames of \"view\" needs --layout sheet"},
	    {{"info", sweepFile, "--frames", "1"}, 2, "belong to \"view\""},
	};
	for (const Case& c : cases)
	{
		const ProcessResult refusal = runHost(c.arguments);
		EXPECT_EQ(refusal.exitCode, c.exitCode) << fmt::format("{}", fmt::join(c.arguments, " ")) << "\n" << refusal.err;
		EXPECT_TRUE(has(refusal.err, c.message)) << refusal.err;
		// All "view" cases share one output path, so a picture written by one of them would fail
		// the later cases too.
		EXPECT_FALSE(std::filesystem::exists(refused));
	}
}

// A sweep of scan lines is drawn in 3D as the B-mode frames it makes, in
// their fans at their poses: the picture matches the imported B-mode
// recording's from the same camera, and no warning of an empty selection.
TEST(HostViewPoints, ScanLineSweepIsDrawnIn3dAsTheFramesItMakes)
{
	TemporaryDirectory folder;
	const std::string sweepFile = importedSweep(folder, true);
	std::string error;
	auto loaded = DataIO::load(sweepFile, &error);
	ASSERT_TRUE(loaded) << error;
	auto* sweep = dynamic_cast<SharedImageSet*>((*loaded)[0]);
	ASSERT_NE(sweep, nullptr);
	// The translation column of the middle frame's pose; both pictures aim at this one point,
	// without which they could not be compared pixel by pixel.
	const Eigen::Vector3d centre = sweep->matrix(1).block<3, 1>(0, 3);
	const std::string at = fmt::format("{},{},{}", centre.x(), centre.y(), centre.z());
	auto picture = [&](const std::string& file, const std::string& name) {
		const std::string png = (folder / name).string();
		const ProcessResult r = runHost({"view", file, "--layout", "3d", "--camera", "30,20,160", "--at", at, "--size", "96x96", "-o", png});
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_FALSE(has(r.err, "Selection")) << r.err;
		return QImage(QString::fromStdString(png));
	};
	const QImage bmode = picture(sweepFile, "bmode.png");
	const QImage lines = picture((folder / "scan" / "scanlines.tvf").string(), "lines.png");
	ASSERT_EQ(bmode.size(), lines.size());
	int both = 0, either = 0;
	double sumA = 0, sumB = 0, sumAB = 0, sumAA = 0, sumBB = 0;
	const int n = bmode.width() * bmode.height();
	for (int y = 0; y < bmode.height(); ++y)
		for (int x = 0; x < bmode.width(); ++x)
		{
			// Grey values up to 8 count as background; both and either then give the overlap of
			// the two drawn areas as intersection over union.
			const int a = qGray(bmode.pixel(x, y)), b = qGray(lines.pixel(x, y));
			both += a > 8 && b > 8;
			either += a > 8 || b > 8;
			sumA += a, sumB += b, sumAB += a * b, sumAA += a * a, sumBB += b * b;
		}
	// With 96 x 96 pixels more than 460 must be lit. This also stops the test before the divisions
	// below when neither picture could be read and n and either are 0.
	ASSERT_GT(either, n / 20) << "the frames show";
	EXPECT_GT(double(both) / either, 0.8) << "the scan lines cover the fans the B-mode frames cover";
	// Pearson's correlation from the running sums. It ignores a uniform difference in brightness
	// or contrast, so it compares the pattern inside the fans where the overlap compares their
	// outline. A picture of a single grey gives no number here, which fails the check.
	const double correlation = (sumAB - sumA * sumB / n) / std::sqrt((sumAA - sumA * sumA / n) * (sumBB - sumB * sumB / n));
	EXPECT_GT(correlation, 0.8);
}

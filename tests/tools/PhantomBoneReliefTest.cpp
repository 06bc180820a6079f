// The phantom's bone relief: ridges and processes rising out of the bone's
// plane, in the CT and in the frames alike; without it the bone stays the
// plane it always was.
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

constexpr double relief = 4.0;

Phantom::Shape reliefShape()
{
	Phantom::Shape shape;
	shape.boneRelief = relief;
	return shape;
}

/// The depth of the bone surface in the CT's column at (x, z) (a voxel
/// centre): the muscle's share of the column's voxels adds up to how far the
/// surface lies below the first voxel's top.
double ctBoneDepth(const SharedImageSet& ct, double x, double z)
{
	const MemImage& c = *ct.mem(0);
	const Eigen::Matrix4d phantomToPixel = (ct.matrix(0) * c.descriptor().pixelToImageMatrix()).inverse() * FreehandRecording::phantomToReference();
	const Eigen::Matrix4d pixelToPhantom = phantomToPixel.inverse();
	const double from = 36.0, to = 55.0, muscle = 45.0, bone = 1200.0;
	const Eigen::Vector3i top = (phantomToPixel * Eigen::Vector4d(x, from, z, 1.0)).head<3>().array().round().cast<int>();
	const Eigen::Vector3i bottom = (phantomToPixel * Eigen::Vector4d(x, to, z, 1.0)).head<3>().array().round().cast<int>();
	EXPECT_EQ(top.x(), bottom.x());
	EXPECT_EQ(top.z(), bottom.z());
	double above = 0.0;
	for (int y = std::min(top.y(), bottom.y()); y <= std::max(top.y(), bottom.y()); ++y)
		above += (bone - c.valueAsDouble(top.x(), y, top.z())) / (bone - muscle);
	const double firstTop = std::min((pixelToPhantom * Eigen::Vector4d(top.x(), top.y(), top.z(), 1.0)).y(),
	                                 (pixelToPhantom * Eigen::Vector4d(bottom.x(), bottom.y(), bottom.z(), 1.0)).y()) - 0.5;
	return firstTop + above;
}

}    // namespace

// The ridges run along the sweep every 22 mm across and across it every 19
// mm along; each family lifts the surface by its share of the relief on its
// crests (0.45 and 0.25 of it), and where two crests cross a process stands
// the whole relief high. The CT's bone surface (each voxel the mean over its
// volume) lies that much above the plane of the phantom without relief, in
// the column under each point (whose CT puts the plane where it lies).
TEST(PhantomBoneRelief, TheCtsBoneSurfaceRisesByTheReliefAboveThePlane)
{
	const Phantom plane;
	const Phantom raised(reliefShape());
	const auto ridged = raised.rasteriseHounsfield(1.0, FreehandRecording::phantomToReference(), Phantom::ctGridShift());
	struct Column
	{
		const char* where;
		double x, z, rise;    // mm
	};
	const Column columns[] = {
	    {"a process, where two crests cross", 0.0, 0.0, relief},
	    {"the next process across", 22.0, 0.0, relief},
	    {"the next process along", 0.0, -19.0, relief},
	    {"a crest along, between the crests across", 11.0, 0.0, 0.25 * relief},
	    {"a crest across, between the crests along (9.5 mm)", 0.0, 10.0, 0.45 * relief},
	    {"between the crests both ways", -11.0, 10.0, 0.0},
	};
	for (const Column& c : columns)
	{
		SCOPED_TRACE(c.where);
		// 10 mm lies half a millimetre off the trough along: 0.015 mm of rise.
		EXPECT_NEAR(plane.boneTop(c.x, c.z) - ctBoneDepth(*ridged, c.x, c.z), c.rise, 0.08);
		EXPECT_NEAR(ctBoneDepth(*ridged, c.x, c.z), raised.boneTop(c.x, c.z), 0.07);
	}
	// Without a relief the bone is the plane, voxel for voxel.
	Phantom::Shape none;
	none.boneRelief = 0.0;
	const auto noRelief = Phantom(none).rasteriseHounsfield(2.0, FreehandRecording::phantomToReference(), Phantom::ctGridShift());
	const auto flat = plane.rasteriseHounsfield(2.0, FreehandRecording::phantomToReference(), Phantom::ctGridShift());
	ASSERT_EQ(noRelief->mem(0)->dimensions(), flat->mem(0)->dimensions());
	EXPECT_EQ(std::memcmp(noRelief->mem(0)->data(), flat->mem(0)->data(), flat->mem(0)->byteSize()), 0);
}

// The frames draw the bone's echo where the relief puts the surface: in
// each column of the middle frame the brightest pixel of the band the bone
// can lie in sits at the relief's surface (the echo's upper edge, 0.4 mm
// thick, on 0.3 mm pixels), not at the plane, and the labels' bone line
// follows it. Across the frame the line climbs and falls by most of the
// relief.
TEST(PhantomBoneRelief, TheFramesBoneEchoFollowsTheRelief)
{
	FreehandRecording::Settings settings;
	settings.frames = 3;
	settings.phantom = reliefShape();
	const FreehandRecording recording(settings);
	const Phantom plane;
	const Phantom& phantom = recording.phantom();
	const ConvexProbe& probe = recording.probe();
	const int frame = 1;
	const std::vector<std::uint8_t> pixels = recording.renderFrame(frame);
	const std::vector<std::uint8_t> labels = recording.renderLabels(frame);
	const Eigen::Matrix4d imageToPhantom = FreehandRecording::phantomToReference().inverse() * recording.imageToWorld(frame);
	const auto phantomPoint = [&](int i, int j) { return (imageToPhantom * probe.imagePoint(i, j).homogeneous()).head<3>().eval(); };

	double lowest = 1e9, highest = -1e9;
	int columns = 0;
	for (int i = 0; i < probe.width(); i += 8)
	{
		int brightest = -1, firstLabel = -1;
		bool inside = true;
		for (int j = 0; j < probe.height(); ++j)
		{
			const Eigen::Vector3d p = phantomPoint(i, j);
			const double planeTop = plane.boneTop(p.x(), p.z());
			if (p.y() < planeTop - relief - 2.0 || p.y() > planeTop + 2.0)
				continue;
			inside = inside && probe.insideFan(probe.imagePoint(i, j));
			const size_t k = size_t(j) * size_t(probe.width()) + size_t(i);
			if (brightest < 0 || pixels[k] > pixels[size_t(brightest) * size_t(probe.width()) + size_t(i)])
				brightest = j;
			if (firstLabel < 0 && labels[k] == FreehandRecording::BoneSurface)
				firstLabel = j;
		}
		if (!inside || brightest < 0)
			continue;
		SCOPED_TRACE(::testing::Message() << "column " << i);
		++columns;
		const Eigen::Vector3d echo = phantomPoint(i, brightest);
		const double top = phantom.boneTop(echo.x(), echo.z());
		EXPECT_NEAR(echo.y(), top + 0.5 * Phantom::boneEchoThickness, 0.5);
		ASSERT_GE(firstLabel, 0);
		EXPECT_NEAR(phantomPoint(i, firstLabel).y(), top, 0.5);
		const double rise = plane.boneTop(echo.x(), echo.z()) - echo.y();
		lowest = std::min(lowest, rise);
		highest = std::max(highest, rise);
	}
	EXPECT_GT(columns, 10);
	EXPECT_GT(highest - lowest, 0.6 * relief);
}

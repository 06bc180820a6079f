/*
 * Builds small GE movies in memory, has GeVividScanlineVolumeDatasetHandler split or load them,
 * and checks the image sets, metadata and log messages that come back. movie3d() makes one
 * SimplexMovie, dataset() wraps a list of them in a DcmDataset, geVividScanlineVolumeLoad() runs
 * the handler and takes the images out, and metaData() reads single numbers from a set. Scanline
 * output is tested without a GL fixture, Cartesian output on one derived from GlTest.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/dicom/GeMovieFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/dicom/GeVividScanlineVolumeDatasetHandler.h"
#include "us/sweep/FrameGeometry3D.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <limits>

using namespace Talvoren;
using namespace Talvoren::Test;
using GeVividScanlineVolumeHandler = US::GeVividScanlineVolumeDatasetHandler;

namespace {

// Samples along a scanline, scanlines and planes: 8 * 6 * 4 = 192 bytes a frame. The three sizes
// differ, so swapped axes fail the dimension checks.
const Eigen::Vector3i grid(8, 6, 4);

/// A 3D SimplexMovie of two frames; parameters named in `leaveOut` are not written.
GeMovieWriter::SimplexMovie movie3d(double elevationWidth = 0.8, std::vector<std::string> leaveOut = {}, int first = 0)
{
	GeMovieWriter::SimplexMovie simplex;
	// GridSize has to stay first, because other tests replace it through parameters.front().
	// Depths are in metres and angles in radians; the handler turns them into millimetres and
	// degrees, so DepthStart 0.01 becomes 10 and Width 1.0 becomes 57.2958.
	const std::vector<P> all = {P::ints("GridSize", {grid.x(), grid.y(), grid.z()}),
	                            P::real("DepthStart", 0.01),
	                            P::real("DepthEnd", 0.15),
	                            P::real("Width", 1.0),
	                            P::real("Tilt", 0.1),
	                            P::real("ElevationWidth", elevationWidth),
	                            P::real("ElevationTilt", -0.05)};
	for (const P& p : all)
		if (std::find(leaveOut.begin(), leaveOut.end(), p.name) == leaveOut.end())
			simplex.parameters.push_back(p);
	// Both frames lie back to back in one buffer of 384 bytes, so the second starts at byte 192.
	simplex.frameData = {ramp(size_t(grid.prod()) * 2, first)};
	return simplex;
}

// Puts the movies into one Movie of one MovieGroup. Their position in the vector is the number
// after "SimplexMovie #" in the expected log messages.
std::shared_ptr<DcmDataset> dataset(std::vector<GeMovieWriter::SimplexMovie> simplexMovies)
{
	auto d = std::make_shared<DcmDataset>();
	d->putAndInsertString(DCM_PatientName, "Vivid^Test");
	GeMovieWriter::Movie movie;
	movie.simplexMovies = std::move(simplexMovies);
	GeMovieWriter::MovieGroup group;
	group.movies.push_back(std::move(movie));
	GeMovieWriter::write(*d, {group});
	return d;
}

// A null list is reported here and then replaced by an empty vector, so callers can check the size
// without dereferencing it. The sets belong to the caller afterwards and outlive the list.
std::vector<std::unique_ptr<SharedImageSet>> geVividScanlineVolumeLoad(GeVividScanlineVolumeHandler& handler, const std::shared_ptr<DcmDataset>& d)
{
	auto list = handler.load(d, nullptr);
	EXPECT_TRUE(list);
	return list ? list->extractAllImages() : std::vector<std::unique_ptr<SharedImageSet>>{};
}

// Yields NaN if the MetaData block is absent. NaN equals nothing, so an EXPECT_EQ on it fails
// instead of matching some default.
double metaData(const SharedImageSet& set, const char* key)
{
	double value = std::numeric_limits<double>::quiet_NaN();
	if (const Properties* block = set.properties().subProperties("MetaData"))
		block->param(key, value);
	return value;
}

}    // namespace

TEST(GeVividScanlineVolume, LoadsGeometryAndFlippedFrames)
{
	GeVividScanlineVolumeHandler handler;
	auto sets = geVividScanlineVolumeLoad(handler, dataset({movie3d()}));
	ASSERT_EQ(sets.size(), 1u);
	const SharedImageSet& set = *sets[0];
	ASSERT_EQ(set.size(), 2);
	EXPECT_EQ(set.mem(0)->dimensions(), grid);
	// Frame 1, sample (x, y, z) comes from stored row grid.y - 1 - y.
	const auto bytes = ramp(size_t(grid.prod()) * 2);
	// For (2, 0, 3) the stored row is 3 * 6 + 5 = 23, so the byte is 192 + 23 * 8 + 2 = 378.
	// Without the flip it would come from row 18.
	EXPECT_EQ(set.mem(1)->valueAsDouble(2, 0, 3), bytes[size_t(grid.prod()) + (size_t(3) * grid.y() + grid.y() - 1) * grid.x() + 2]);
	EXPECT_EQ(metaData(set, "beamLateralSpan"), 57.29577951308232);
	// The tilt enters with its sign turned: -(0.1 + 1.0 / 2) = -0.6 rad, or -34.377 degrees.
	EXPECT_EQ(metaData(set, "beamLateralMin"), -34.37746770784939);
	EXPECT_EQ(metaData(set, "beamAxialMin"), 10.0);
	// The comparison is exact, so it pins the rounding too: the same formula in another order of
	// operations may give 140.0 and fail.
	EXPECT_EQ(metaData(set, "beamAxialSpan"), 139.99999999999997);
	EXPECT_EQ(metaData(set, "zLateralSpan"), 0.8 * 180.0 / 3.141592653589793);
	// The start depth is projected with the cosine of the lateral minimum: cos(-0.6) * 10 is about
	// 8.25.
	EXPECT_EQ(metaData(set, "zAxialMin"), std::cos(-34.37746770784939 * 3.141592653589793 / 180.0) * 10.0);
	const auto* geometry = set.components().get<US::FrameGeometry3D>();
	ASSERT_TRUE(geometry && geometry->convex.has_value());
	EXPECT_EQ(geometry->beamStartDepth.value(), 10.0);
	EXPECT_EQ(geometry->beamEndDepth.value(), 149.99999999999997);
	EXPECT_FALSE(geometry->convex->pyramidMode.value());
	int topDown = 0;
	EXPECT_TRUE(set.properties().param("topDown", topDown) && topDown == 1);
	EXPECT_EQ(set.modality(), Data::Ultrasound);
	EXPECT_FALSE(set.hasTimestamps());
	const auto* info = set.components().get<Dicom::ImageInfoDataComponent>();
	ASSERT_TRUE(info);
	EXPECT_EQ(info->patientName, "Vivid^Test");
	EXPECT_TRUE(set.components().get<Dicom::TagStoreDataComponent>());
}

TEST(GeVividScanlineVolume, SkipsMoviesItCannotUse)
{
	// A 2D movie, one without Width, one without Tilt (0 then), and a good one.
	GeMovieWriter::SimplexMovie flat = movie3d();
	flat.parameters.front() = P::ints("GridSize", {8, 6});
	Log::CaptureSink log;
	GeVividScanlineVolumeHandler handler;
	auto sets = geVividScanlineVolumeLoad(handler, dataset({flat, movie3d(0.8, {"Width"}), movie3d(0.8, {"Tilt"}), movie3d()}));
	// Movies #2 and #3 survive, in file order. The one without Tilt starts at -0.5 rad, half its
	// width to the side, the complete one at -0.6 rad.
	ASSERT_EQ(sets.size(), 2u);
	EXPECT_EQ(metaData(*sets[0], "beamLateralMin"), -57.29577951308232 * 0.5);
	EXPECT_EQ(metaData(*sets[1], "beamLateralMin"), -34.37746770784939);
	EXPECT_EQ(log.entries(Log::Diagnostic, "US.DicomGeVividScanlineVolume").size(), 1u);
	EXPECT_TRUE(log.contains(Log::Diagnostic, "SimplexMovie #0 does not contain 3D data, skipping"));
	EXPECT_TRUE(log.contains(Log::Error, "SimplexMovie #1 does not contain Width parameter, cannot load scanline data"));

	// Missing depths and elevation, and frame data the reader refuses.
	GeMovieWriter::SimplexMovie noData = movie3d();
	noData.frameData.clear();
	// The sink gathers messages across loads, so it is emptied before #0 and #1 are looked for
	// again.
	log.clear();
	sets = geVividScanlineVolumeLoad(handler, dataset({movie3d(0.8, {"DepthEnd"}), movie3d(0.8, {"ElevationWidth"}), noData, movie3d()}));
	EXPECT_EQ(sets.size(), 1u);
	EXPECT_TRUE(log.contains(Log::Error, "SimplexMovie #0 does not contain DepthStart/End parameters, cannot load scanline data"));
	EXPECT_TRUE(log.contains(Log::Error, "SimplexMovie #1 does not contain ElevationWidth parameter, cannot load scanline data"));
	EXPECT_TRUE(log.contains(Log::Warning, "Simplex movie buffer error: could not find frame data"));
}

// A file that names a volume but whose movies hold none loads nothing, and
// says why: a grid of one sample and one scanline is damaged, and a file of
// 2D movies alone has no volume.
TEST(GeVividScanlineVolume, AFileWhoseMoviesHoldNoVolumeSaysWhy)
{
	struct Case
	{
		const char* name;
		std::vector<int> grid;
		const char* warning;    // empty: none
	};
	// Fewer than two samples or scanlines bring a warning with the grid in it; for a single plane
	// there is no warning to look for. The error that no movie could be loaded follows in each
	// case.
	const std::vector<Case> cases = {
		{"one sample of one scanline", {1, 1, 1}, "SimplexMovie #0 has a GridSize of 1 x 1 x 1: fewer than 2 samples along a scanline or 2 scanlines"},
		{"one scanline in depth", {8, 1, 4}, "SimplexMovie #0 has a GridSize of 8 x 1 x 4"},
		{"a single plane", {8, 6, 1}, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GeMovieWriter::SimplexMovie movie = movie3d();
		movie.parameters.front() = P::ints("GridSize", c.grid);
		Log::CaptureSink log;
		GeVividScanlineVolumeHandler handler;
		EXPECT_TRUE(geVividScanlineVolumeLoad(handler, dataset({movie})).empty());
		if (*c.warning)
			EXPECT_TRUE(log.contains(Log::Warning, c.warning));
		EXPECT_TRUE(log.contains(Log::Error, "none of its movies holds one that can be loaded"));
	}
}

TEST(GeVividScanlineVolume, FlatElevationIsLeftToOthers)
{
	auto flat = dataset({movie3d(0.0), movie3d(0.0)});
	auto volume = dataset({movie3d()});
	GeVividScanlineVolumeHandler handler;
	EXPECT_FALSE(GeVividScanlineVolumeHandler::hasGeVividVolumeData(*flat));
	// An ElevationWidth of 0 in both movies leaves the data set in rest, although its GridSize has
	// three values. The null entry lands in neither list.
	auto split = handler.split({flat, nullptr, volume});
	EXPECT_EQ(split.taken, (Dicom::DatasetHandler::Datasets{volume}));
	EXPECT_EQ(split.rest, (Dicom::DatasetHandler::Datasets{flat}));
	// With this option on, the volume data set is passed on in rest as well.
	handler.loadScreencapture = true;
	split = handler.split({flat, volume});
	EXPECT_EQ(split.rest, (Dicom::DatasetHandler::Datasets{flat, volume}));

	Log::CaptureSink log;
	// Loading a data set that split() turns down still gives a list, but an empty one, and logs an
	// error.
	EXPECT_TRUE(geVividScanlineVolumeLoad(handler, flat).empty());
	EXPECT_TRUE(log.contains(Log::Error, "Dataset does not contain GE Vivid scanline volume data"));

	// Both options off: nothing is taken, nothing loads.
	handler.loadScanlines = false;
	split = handler.split({flat, volume});
	EXPECT_TRUE(split.taken.empty());
	EXPECT_EQ(split.rest.size(), 2u);
	EXPECT_TRUE(geVividScanlineVolumeLoad(handler, volume).empty());
	EXPECT_EQ(handler.name(), "Ultrasound GE Vivid 3D");
}

// Tests that convert to Cartesian volumes run on this fixture. gtest makes a new one for each
// test, so sources exists before the test body and goes after it.
class GeVividCartesian : public GlTest
{
protected:
	PluginShaderSources sources;
};

TEST_F(GeVividCartesian, ScanlineSetsComeBeforeTheirCartesianSets)
{
	GeVividScanlineVolumeHandler handler;
	handler.loadCartesian = true;
	// The elevation widths differ, so finding 0.6 at index 1 shows that the sets keep the order of
	// the movies.
	auto sets = geVividScanlineVolumeLoad(handler, dataset({movie3d(0.8, {}, 0), movie3d(0.6, {}, 100)}));
	ASSERT_EQ(sets.size(), 4u);
	EXPECT_EQ(sets[0]->mem(0)->dimensions(), grid);
	EXPECT_EQ(sets[1]->mem(0)->dimensions(), grid);
	EXPECT_EQ(metaData(*sets[1], "zLateralSpan"), 0.6 * 180.0 / 3.141592653589793);
	// The converted sets follow both scanline sets. Their grid is another one, but the two frames
	// and the tag store carry over.
	for (int k : {2, 3})
	{
		EXPECT_NE(sets[k]->mem(0)->dimensions(), grid);
		EXPECT_EQ(sets[k]->size(), 2);
		EXPECT_TRUE(sets[k]->components().get<Dicom::TagStoreDataComponent>());
	}
	// loadCartesian is still on, so the one set left is the converted one.
	handler.loadScanlines = false;
	EXPECT_EQ(geVividScanlineVolumeLoad(handler, dataset({movie3d()})).size(), 1u);
}

/*
 * Covers the way from a GE movie tree to loaded raw data sets, volumes and frame geometries. The
 * fixture writes small DICOM files with such a tree, loads them with both extensions registered
 * and inspects the B-mode set, its raw data component and the log. A second group of tests calls
 * GeMovieGeometry directly on hand-made trees and blank images, which gives free choice of region
 * and spacing. Depths and widths in the tree are in metres and angles in radians, while the
 * expected spacings are in millimetres and opening angles in degrees.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/dicom/DicomFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/us/dicom/GeMovieFixtures.h"
#include "us/dicom/GeMovieGeometry.h"
#include "us/dicom/GeMovieNode.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/RawDataComponent.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::Dicom;
using namespace Talvoren::Test;

namespace {

constexpr double pi = 3.14159265358979323846;

/// The registry holds the region extension and the GE extension, as the
/// plug-in registers them.
class GeRawData : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The registry outlives a single test, so leftovers of another one are removed before the
		// two extensions go in.
		IOD_Registry::clear();
		IOD_Registry::registerDefaultExtension(std::make_unique<UltrasoundROIExtension>());
		IOD_Registry::registerDefaultExtension(std::make_unique<UltrasoundGEExtension>());
	}
	void TearDown() override { IOD_Registry::clear(); }

	/// A GE B-mode file of `frames` black frames of width × height with one
	/// region, carrying the movie tree.
	std::unique_ptr<OwningDataList> load(const std::vector<GeMovieWriter::MovieGroup>& groups, int width = 64, int height = 48, int frames = 2,
										 const std::vector<uint8_t>* pixels = nullptr)
	{
		// Without pixels the frames are black, so no depth mark can be found in them. A caller's
		// buffer must hold width * height * frames bytes.
		DicomFixture f(width, height, frames);
		f.text(DCM_Manufacturer, "GE Healthcare");
		if (pixels)
			f.pixels(*pixels, 1, 8, "MONOCHROME2", frames);
		else
			f.pixels(std::vector<uint8_t>(size_t(width) * height * frames, 0), 1, 8, "MONOCHROME2", frames);
		// The inset differs per side, so mixed-up edges show: a 64 x 48 image gets the region (4,
		// 2) to (59, 45).
		DicomFixture::Region r;
		r.x0 = 4;
		r.y0 = 2;
		r.x1 = width - 5;
		r.y1 = height - 3;
		// Region spacing is in centimetres per pixel, so 0.01 means 0.1 mm and one millimetre
		// covers 10 pixels.
		r.dx = r.dy = 0.01;
		f.addRegion(r);
		// The tree has to be in the data set before it is saved, because the loader reads the file
		// and not this object.
		GeMovieWriter::write(f.dataset(), groups);
		const auto path = f.save(m_dir.path() / ("ge" + std::to_string(m_files++) + ".dcm"));
		return Loader::load(path);
	}

	// The pointer belongs to data, and so does the one raw() gives; neither may be used after the
	// list is gone.
	static SharedImageSet* bmode(const OwningDataList& data) { return dynamic_cast<SharedImageSet*>(data[0]); }
	static US::RawDataComponent* raw(const OwningDataList& data) { return bmode(data)->components().get<US::RawDataComponent>(); }

	TemporaryDirectory m_dir;
	// Numbers the files, so that a test can load several times without overwriting an earlier one.
	int m_files = 0;
};

GeMovieWriter::SimplexMovie geRawDataSimplexOf(std::vector<P> parameters, std::vector<std::vector<uint8_t>> data)
{
	GeMovieWriter::SimplexMovie s;
	s.parameters = std::move(parameters);
	s.frameData = std::move(data);
	return s;
}

// Keeps the order of logging, so whole lists can be compared and an extra line fails a test too.
std::vector<std::string> messages(const Log::CaptureSink& sink, int level)
{
	std::vector<std::string> out;
	for (const auto& e : sink.entries(level, "US.DicomGE"))
		out.push_back(e.message);
	return out;
}

std::vector<uint8_t> floats(const std::vector<float>& values)
{
	// Copies the bit patterns, four bytes per value: 256 floats become 1024 bytes.
	std::vector<uint8_t> bytes(values.size() * 4);
	std::memcpy(bytes.data(), values.data(), bytes.size());
	return bytes;
}

}    // namespace

TEST_F(GeRawData, TissueAndIqMoviesBecomeNamedRawSetsOfTheBmodeSet)
{
	GeMovieWriter::Movie movie;
	// The IQ movie has 256 floats, 1024 bytes. At 8 bytes per sample and 128 samples per frame
	// that makes one frame, while the 256 one-byte samples of the first movie make two.
	movie.simplexMovies = {
		geRawDataSimplexOf({P::ints("GridSize", {16, 8}), P::text("SampleType", "Tissue"), P::real("Tilt", 0.1)}, {ramp(2 * 128)}),
		geRawDataSimplexOf({P::ints("GridSize", {16, 8}), P::text("SampleType", "IQ"), P::unsignedInt("SampleSize", 8), P::real("Tilt", -0.2147)},
				  {floats(std::vector<float>(2 * 128, 1.5f))}),
		geRawDataSimplexOf({P::ints("GridSize", {16, 8})}, {ramp(128, 7)}),
	};
	GeMovieWriter::MovieGroup group;
	group.movies = {movie};
	Log::CaptureSink sink;
	auto data = load({group});
	ASSERT_TRUE(data);
	// Raw sets are reached through the component and do not appear as further entries of the list.
	EXPECT_EQ(data->size(), 1);
	US::RawDataComponent* component = raw(*data);
	ASSERT_TRUE(component);
	ASSERT_EQ(component->size(), 3u);

	const SharedImageSet& tissue = (*component)[0];
	// A tilt of 0.1 rad is 5.73 degrees, rounded to 6 in the name; the metadata keeps the
	// unrounded value. The IQ movie has a tilt as well, but its name does not show it.
	EXPECT_EQ(tissue.name(), "Tissue 6 deg");
	EXPECT_EQ(component->type(0), US::RawDataComponent::Tissue);
	const Properties* meta = tissue.properties().subProperties("MetaData");
	ASSERT_TRUE(meta);
	EXPECT_DOUBLE_EQ(meta->param<double>("tilt", 0.0), 5.729577951308232);
	ASSERT_EQ(tissue.size(), 2);
	EXPECT_EQ(tissue.modality(), Data::Ultrasound);
	// Scanlines run down the image: 8 scanlines across, 16 samples down; a
	// quarter turn puts scanline y at column 7 - y.
	const MemImage& frame = *tissue.mem(1);
	EXPECT_EQ(frame.dimensions(), Eigen::Vector3i(8, 16, 1));
	// Frame 1 begins at byte 128. Sample 5 of scanline 2 is byte 128 + 2 * 16 + 5 = 165 and lies
	// at column 7 - 2 = 5, row 5.
	for (const auto& [sample, line] : std::vector<std::pair<int, int>>{{0, 0}, {5, 2}, {15, 7}})
		EXPECT_EQ(frame.valueAsDouble(7 - line, sample), double((128 + line * 16 + sample) & 0xff));
	EXPECT_TRUE(tissue.properties().param<bool>("topDown", false));
	// The set has to own its pixels, since it outlives the file that the loader read.
	EXPECT_TRUE(frame.ownsMemory());

	const SharedImageSet& iq = (*component)[1];
	EXPECT_EQ(iq.name(), "IQ");
	EXPECT_EQ(component->type(1), US::RawDataComponent::IQ);
	EXPECT_EQ(iq.mem(0)->descriptor().pixelType(), Float);
	EXPECT_EQ(iq.mem(0)->channels(), 2);
	EXPECT_EQ(iq.size(), 1);

	// Without a SampleType the movie counts as tissue, and its set keeps the name of a newly made
	// one.
	EXPECT_EQ(component->type(2), US::RawDataComponent::Tissue);
	EXPECT_EQ((*component)[2].name(), SharedImageSet().name());
	EXPECT_TRUE(messages(sink, Log::Warning).empty());
}

TEST_F(GeRawData, LeftRightMirrorsEveryRawFrame)
{
	// The flag belongs to the movie and not to the SimplexMovie, so it applies to the raw frames
	// below it.
	auto data = load(oneMovie(geRawDataSimplexOf({P::ints("GridSize", {16, 8})}, {ramp(128)}), {P::flag("LeftRight", true)}));
	ASSERT_TRUE(data && raw(*data));
	const MemImage& frame = *(*raw(*data))[0].mem(0);
	// Mirroring cancels the reversal by the quarter turn: scanline 2 is now at column 2 instead of
	// 5.
	for (const auto& [sample, line] : std::vector<std::pair<int, int>>{{0, 0}, {5, 2}, {15, 7}})
		EXPECT_EQ(frame.valueAsDouble(line, sample), double(line * 16 + sample));
}

TEST_F(GeRawData, ScanlineVolumeWithoutDepthsIsReturnedWithItsMetaData)
{
	Log::CaptureSink sink;
	auto data = load(oneMovie(
		geRawDataSimplexOf({P::ints("GridSize", {4, 3, 2}), P::real("Width", 1.0), P::real("ElevationWidth", 0.5), P::real("Tilt", 0.1)}, {ramp(24)})));
	ASSERT_TRUE(data);
	// A grid with depth becomes a list entry of its own, and the B-mode set gets no raw data
	// component.
	ASSERT_EQ(data->size(), 2);
	EXPECT_FALSE(raw(*data));
	auto* volume = dynamic_cast<SharedImageSet*>((*data)[1]);
	ASSERT_TRUE(volume);
	EXPECT_EQ(volume->mem(0)->dimensions(), Eigen::Vector3i(4, 3, 2));
	EXPECT_EQ(volume->modality(), Data::Ultrasound);
	const Properties* meta = volume->properties().subProperties("MetaData");
	ASSERT_TRUE(meta);
	// One radian in degrees, about 57.3, which is the lateral span for a Width of 1.0.
	const double span = 180.0 / pi;
	EXPECT_DOUBLE_EQ(meta->param<double>("beamLateralSpan", -1), span);
	// Half the span to the left, shifted by the tilt: -28.65 - 5.73 = -34.38 degrees.
	EXPECT_DOUBLE_EQ(meta->param<double>("beamLateralMin", -1), -span * 0.5 - 0.1 * span);
	EXPECT_DOUBLE_EQ(meta->param<double>("zLateralSpan", -1), 0.5 * span);
	EXPECT_DOUBLE_EQ(meta->param<double>("zLateralMin", -1), -0.25 * span);
	// The default of -1 tells a stored zero from a missing entry; without depths the axial values
	// are present and zero.
	EXPECT_EQ(meta->param<double>("beamAxialSpan", -1), 0.0);
	EXPECT_EQ(meta->param<double>("beamAxialMin", -1), 0.0);
	EXPECT_EQ(meta->param<double>("zAxialMin", -1), 0.0);
	EXPECT_FALSE(meta->hasParam("pyramidMode"));
	// Flipped along y: the first row is the grid's last.
	EXPECT_EQ(volume->mem(0)->valueAsDouble(0, 0, 0), 8.0);
}

TEST_F(GeRawData, Post3DVolumeHasItsSpacingAndTheHalfTurn)
{
	// The three sizes describe 4 * 3 * 2 = 24 samples, just what the frame data holds. The
	// GridSize of 9 x 9 x 9 in the same tree would need 729, so the load works only if these sizes
	// take precedence.
	std::vector<P> movie = {P::text("#Echo3D.ThreeDType", "Post3D"),
							P::signedInt("#Echo3D_PP_Tolume0.SizeX", 4),
							P::signedInt("#Echo3D_PP_Tolume0.SizeY", 3),
							P::signedInt("#Echo3D_PP_Tolume0.SizeZ", 2),
							P::real("#Echo3D_PP_Tolume0.X", 0.5),
							P::real("#Echo3D_PP_Tolume0.Y", 0.6),
							P::real("#Echo3D_PP_Tolume0.Z", 0.7)};
	// Matrix keys count from 1 to 9 and position keys from 0 to 2.
	for (int k = 1; k <= 9; ++k)
		movie.push_back(P::real("#Echo3D_PP.PosMat_Mat" + std::to_string(k), 0.0));
	for (int k = 0; k <= 2; ++k)
		movie.push_back(P::real("#Echo3D_PP.PosMat_Pos" + std::to_string(k), 0.0));
	Log::CaptureSink sink;
	auto data = load(oneMovie(geRawDataSimplexOf({P::ints("GridSize", {9, 9, 9})}, {ramp(24)}), movie));
	ASSERT_TRUE(data);
	ASSERT_EQ(data->size(), 2);
	auto* volume = dynamic_cast<SharedImageSet*>((*data)[1]);
	ASSERT_TRUE(volume);
	ASSERT_EQ(volume->size(), 1);
	EXPECT_EQ(volume->mem(0)->dimensions(), Eigen::Vector3i(4, 3, 2));
	EXPECT_TRUE(volume->mem(0)->spacing().isApprox(Eigen::Vector3d(0.5, 0.6, 0.7)));
	// With all matrix and position entries zero, what remains is the half turn about y.
	EXPECT_TRUE(volume->matrix(0).isApprox(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 180, 0))));
	EXPECT_EQ(messages(sink, Log::Info), std::vector<std::string>{"Movie #0: Found Echo3D type Post3D"});
	EXPECT_TRUE(messages(sink, Log::Warning).empty());

	// Without SizeY the grid is read instead, and signed 16-bit volumes are
	// stored unsigned with their original values and a window.
	movie.erase(movie.begin() + 2);
	// Drops the lines of the first load, so the warning list below belongs to the second.
	sink.clear();
	data = load(oneMovie(geRawDataSimplexOf({P::ints("GridSize", {2, 2, 2}), P::unsignedInt("SampleSize", 2), P::text("#SampleType", "Tissue(16)")},
								   {std::vector<uint8_t>{0x00, 0x80, 0xff, 0xff, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0xff, 0x7f}}),
							  movie));
	ASSERT_TRUE(data);
	ASSERT_EQ(data->size(), 2);
	volume = dynamic_cast<SharedImageSet*>((*data)[1]);
	EXPECT_EQ(messages(sink, Log::Warning), std::vector<std::string>{"Did not find Echo3D dimensions"});
	// An Echo3D volume is marked as CT, unlike the scanline volume, which is marked as ultrasound.
	EXPECT_EQ(volume->modality(), Data::CT);
	const MemImage& image = *volume->mem(0);
	EXPECT_EQ(image.descriptor().pixelType(), UShort);
	// After the flip along y, row 0 of slice 0 holds the grid's row 1: 0, 1.
	EXPECT_EQ(image.descriptor().storageToOriginal(image.valueAsDouble(0, 1, 0)), -32768.0);
	// storageToOriginal undoes the mapping into the unsigned type, so negative samples can be
	// compared with their original values.
	EXPECT_EQ(image.descriptor().storageToOriginal(image.valueAsDouble(1, 1, 0)), -1.0);
	// After the flip, the first row of slice 1 is the grid's last row, so this is the last of the
	// eight samples.
	EXPECT_EQ(image.descriptor().storageToOriginal(image.valueAsDouble(1, 0, 1)), 32767.0);
	EXPECT_TRUE(Utils::window(*volume).has_value());
}

TEST_F(GeRawData, UnreadableMoviesAreSkippedAndTheRestLoads)
{
	// line is the first warning expected; a failing movie may log more after it.
	struct Case
	{
		const char* name;
		GeMovieWriter::SimplexMovie bad;
		std::string line;
	};
	const std::vector<Case> cases = {
		{"sample size 6", geRawDataSimplexOf({P::ints("GridSize", {16, 8}), P::unsignedInt("SampleSize", 6)}, {ramp(6 * 128)}),
			"Could not load Movie #0 SimplexMovie #0"},
		{"no frame data", geRawDataSimplexOf({P::ints("GridSize", {16, 8})}, {}), "Skipped Movie #0 SimplexMovie #0: could not find frame data"},
		{"grid of one entry", geRawDataSimplexOf({P::ints("GridSize", {16})}, {ramp(128)}), "Skipped Movie #0 SimplexMovie #0: could not retrieve dimensions"},
		{"negative grid", geRawDataSimplexOf({P::ints("GridSize", {-16, -8})}, {ramp(128)}),
			"Skipped Movie #0 SimplexMovie #0: could not initialize frame buffer"},
		{"wrong frame size", geRawDataSimplexOf({P::ints("GridSize", {16, 8})}, {ramp(200)}), "Frame size mismatch, expected 128, got 200"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GeMovieWriter::Movie movie;
		// The bad movie comes first, so the good one loads only if reading goes on after the
		// failure.
		movie.simplexMovies = {c.bad, geRawDataSimplexOf({P::ints("GridSize", {16, 8}), P::text("SampleType", "IQ")}, {ramp(128)})};
		GeMovieWriter::MovieGroup group;
		group.movies = {movie};
		Log::CaptureSink sink;
		auto data = load({group});
		ASSERT_TRUE(data);
		ASSERT_TRUE(bmode(*data));
		// Trouble in the raw data must not cost any of the two B-mode frames.
		EXPECT_EQ(bmode(*data)->size(), 2);
		const auto lines = messages(sink, Log::Warning);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.front(), c.line);
		ASSERT_TRUE(raw(*data));
		ASSERT_EQ(raw(*data)->size(), 1u);
		// The name shows that the remaining set is the second movie and not a half-read first one.
		EXPECT_EQ((*raw(*data))[0].name(), "IQ");
	}
}

TEST_F(GeRawData, OnlyTheFirstDescriptorReadsAndTwoGroupsAreReportedOnce)
{
	GeMovieWriter::Movie movie;
	movie.simplexMovies = {geRawDataSimplexOf({P::ints("GridSize", {16, 8})}, {ramp(128)})};
	GeMovieWriter::MovieGroup group;
	group.movies = {movie};
	Log::CaptureSink sink;
	// The file has two frames, yet the second group is to be reported once and not once per frame.
	// Groups are numbered from 0.
	auto data = load({group, group});
	ASSERT_TRUE(data && raw(*data));
	EXPECT_EQ(raw(*data)->size(), 2u);
	EXPECT_EQ(messages(sink, Log::Warning), std::vector<std::string>{"Found MovieGroup #1"});

	sink.clear();
	data = load({group});
	EXPECT_TRUE(messages(sink, Log::Warning).empty());

	UltrasoundGEExtension extension;
	SharedImageSet set;
	FrameDescriptor later;
	// Describes the second frame of a group, for which the extension returns nothing and leaves
	// the set without raw data.
	later.groupIndex = 0;
	later.indexInGroup = 1;
	EXPECT_TRUE(extension.load(later, set).empty());
	EXPECT_EQ(set.components().get<US::RawDataComponent>(), nullptr);
	EXPECT_EQ(extension.name(), "Ultrasound GE");
	EXPECT_TRUE(dynamic_cast<UltrasoundGEExtension*>(extension.clone().get()));
}

TEST_F(GeRawData, FanFromTheZeroMarkServesEveryLaterSimplexMovie)
{
	// B-mode frames of 200 × 120 with a depth-scale mark at row 57 left of
	// the region's right edge; the region runs from (4, 2) to (195, 117).
	const int width = 200, height = 120;
	std::vector<uint8_t> pixels(size_t(width) * height * 2, 0);
	// Covers columns 176 to 195, which is 20 pixels ending on the region's right edge. Without a
	// frame offset in the index, the mark is drawn in the first frame.
	for (int x = 195 - 19; x <= 195; ++x)
		pixels[size_t(57) * width + size_t(x)] = 200;
	// The origin lies 2 mm above depth 0, so the radii are 2 and 2 + 5 = 7 mm, or 20 and 70 pixels
	// at 0.1 mm. The outer angles -0.6 and 0.4 span 1 rad.
	const std::vector<P> fan = {P::ints("GridSize", {16, 8}),
								P::flag("LinearScan", false),
								P::real("DepthStart", 0.0),
								P::real("DepthEnd", 0.005),
								P::origo({0.0, -0.002}),
								P::reals("VectorAngles", {-0.6, -0.2, 0.4})};
	GeMovieWriter::Movie movie;
	movie.simplexMovies = {geRawDataSimplexOf(fan, {ramp(128)}), geRawDataSimplexOf(fan, {ramp(128)})};
	GeMovieWriter::MovieGroup group;
	group.movies = {movie};
	Log::CaptureSink sink;
	auto data = load({group}, width, height, 2, &pixels);
	ASSERT_TRUE(data && raw(*data));
	ASSERT_EQ(raw(*data)->size(), 2u);
	// One line for two SimplexMovies: the mark is searched once and its row reused.
	EXPECT_EQ(messages(sink, Log::Info), std::vector<std::string>{"Found zero cm mark at y=57, 20 pixels wide"});
	for (size_t i = 0; i < 2; ++i)
	{
		const auto* meta = (*raw(*data))[i].components().get<US::FrameGeometryMetadata>();
		ASSERT_TRUE(meta && meta->frameGeometry());
		const auto* convex = dynamic_cast<const US::FrameGeometryConvex*>(meta->frameGeometry());
		ASSERT_TRUE(convex);
		// The region is 192 columns wide, so its middle is 4 + 96 = 100; the arc starts one row
		// below the mark at 57.
		EXPECT_EQ(convex->offset(), Eigen::Vector2d(100, 58));
		// Half of the 1 rad span, 0.5 rad, in degrees.
		EXPECT_DOUBLE_EQ(convex->openingAngle(), 28.64788975654116);
		EXPECT_NEAR(convex->shortRadius(), 20.0, 1e-9);
		EXPECT_NEAR(convex->longRadius(), 70.0, 1e-9);
	}
	// The B-mode set gets a clone of the first geometry.
	const auto* own = bmode(*data)->components().get<US::FrameGeometryMetadata>();
	ASSERT_TRUE(own && own->frameGeometry());
	EXPECT_EQ(own->frameGeometry()->offset(), Eigen::Vector2d(100, 58));
	// Spacing: 5 mm over 16 samples; sin(0.5) · (5 + 4) mm over 8 lines; not metric for a fan.
	const MemImage& frame = *(*raw(*data))[0].mem(0);
	EXPECT_NEAR(frame.spacing()[1], 5.0 / 16, 1e-12);
	// This is the chord at the mean radius of 4.5 mm, 2 * sin(0.5) * 4.5 = 4.31 mm, spread over 8
	// lines.
	EXPECT_NEAR(frame.spacing()[0], std::sin(0.5) * 9.0 / 8, 1e-12);
	EXPECT_FALSE(frame.isMetric());
}

namespace {

/// The first SimplexMovie of a written tree, with the tree kept alive.
struct GeometryCase
{
	DcmDataset dataset;
	std::unique_ptr<GeMovieNode> root;
	GeMovieNode* simplex = nullptr;

	explicit GeometryCase(std::vector<P> parameters)
	{
		GeMovieWriter::write(dataset, oneMovie(geRawDataSimplexOf(std::move(parameters), {ramp(128)})));
		root = std::make_unique<GeMovieNode>(dataset);
		// Stepped without null checks, which holds because oneMovie writes one child at every
		// level.
		simplex = root->nextMovieGroup()->nextMovie()->nextSimplexMovie();
	}
};

std::unique_ptr<SharedImageSet> blankBmode(int width, int height, double spacing = 0.1, int channels = 1)
{
	auto set = std::make_unique<SharedImageSet>();
	auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(UByte, width, height, 1, channels));
	// The default of 0.1 mm makes one millimetre 10 pixels, the scale behind the radii expected
	// below.
	image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
	set->add(std::shared_ptr<MemImage>(image));
	return set;
}

}    // namespace

TEST(GeMovieGeometry, LinearRegionAndFanWithoutMark)
{
	auto loaded = blankBmode(700, 600);
	// Both corners belong to the region: 611 - 100 + 1 = 512 columns and 500 - 50 + 1 = 451 rows.
	const std::vector<int> roi = {100, 50, 611, 500};
	{
		GeometryCase c({P::real("DepthStart", 0.0), P::real("DepthEnd", 0.04), P::real("Width", 0.03)});
		// The mark is passed by reference to keep it between calls: -2 means not searched yet, -1
		// searched and not found.
		int mark = -2;
		auto result = GeMovieGeometry::compute(*c.simplex, {16, 8, 1}, *loaded, roi, mark);
		// Metres become millimetres: 40 mm over 16 samples is 2.5, and 30 mm over 8 lines is 3.75.
		EXPECT_DOUBLE_EQ(result.axialSpacing, 40.0 / 16);
		EXPECT_DOUBLE_EQ(result.lateralSpacing, 30.0 / 8);
		ASSERT_TRUE(result.geometry);
		const auto* linear = dynamic_cast<const US::FrameGeometryLinear*>(result.geometry->frameGeometry());
		ASSERT_TRUE(linear);
		EXPECT_EQ(linear->width(), 512);
		EXPECT_EQ(linear->depth(), 451);
		// The horizontal centre is 100 + 512 / 2 = 356.
		EXPECT_EQ(linear->offset(), Eigen::Vector2d(356, 50));
		EXPECT_EQ(mark, -2);    // no search for linear data
	}
	{
		GeometryCase c({P::flag("LinearScan", false), P::real("DepthStart", 0.0), P::real("DepthEnd", 0.02), P::origo({0.0, -0.02}),
						P::reals("VectorAngles", {-0.6, 0.1, 0.4})});
		int mark = -2;
		auto result = GeMovieGeometry::compute(*c.simplex, {16, 8, 1}, *loaded, roi, mark);
		EXPECT_EQ(mark, -1);
		ASSERT_TRUE(result.geometry);
		const auto* convex = dynamic_cast<const US::FrameGeometryConvex*>(result.geometry->frameGeometry());
		ASSERT_TRUE(convex);
		EXPECT_DOUBLE_EQ(convex->openingAngle(), 28.64788975654116);
		// The origin is 20 mm above depth 0 and the scan ends 20 mm below it, so the radii are 20
		// and 40 mm, or 200 and 400 pixels.
		EXPECT_DOUBLE_EQ(convex->shortRadius(), 200.0);
		EXPECT_DOUBLE_EQ(convex->longRadius(), 400.0);
		// Without a mark, the ends of the near arc touch the region's top. The steeper side, 0.6
		// rad, sets how far the middle hangs below it: (1 - cos 0.6) * 200 = 34.9 rows.
		EXPECT_DOUBLE_EQ(convex->offset().y(), 50 + (1 - std::cos(0.6)) * 200.0);
		EXPECT_EQ(convex->offset().x(), 356);
		// 3D data never gets a fan, but gets the region.
		auto volume = GeMovieGeometry::compute(*c.simplex, {16, 8, 4}, *loaded, roi, mark);
		ASSERT_TRUE(volume.geometry);
		EXPECT_TRUE(dynamic_cast<const US::FrameGeometryLinear*>(volume.geometry->frameGeometry()));
	}
	{
		// "Origo" of one entry: no geometry, the lateral spacing stays W · 1000 / y.
		GeometryCase c({P::flag("LinearScan", false), P::real("Width", 0.8), P::origo({0.0})});
		int mark = -2;
		auto result = GeMovieGeometry::compute(*c.simplex, {16, 8, 1}, *loaded, roi, mark);
		EXPECT_FALSE(result.geometry);
		// 0.8 * 1000 / 8 lines = 100; the fan formula is not applied because there is no usable
		// origin.
		EXPECT_DOUBLE_EQ(result.lateralSpacing, 100.0);
	}
}

TEST(GeMovieGeometry, FansThatCannotBeDrawnAreNotMade)
{
	auto loaded = blankBmode(100, 100);
	struct Case
	{
		const char* name;
		std::vector<P> parameters;
		std::vector<int> roi;
	};
	// In the first case the radii are 50 and 30 mm, in the second both angles are equal, and in
	// the third the right edge 40 lies left of the left edge 50.
	const std::vector<Case> cases = {
		{"long radius below the short one", {P::flag("LinearScan", false), P::real("DepthStart", 0.05), P::real("DepthEnd", 0.03), P::origo({0, 0}),
			P::reals("VectorAngles", {-0.5, 0.5})}, {}},
		{"no opening", {P::flag("LinearScan", false), P::real("DepthStart", 0.0), P::real("DepthEnd", 0.03), P::origo({0, 0}),
			P::reals("VectorAngles", {0.5, 0.5})}, {}},
		{"a region of no width", {P::real("DepthEnd", 0.03)}, {50, 10, 40, 90}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GeometryCase g(c.parameters);
		Log::CaptureSink sink;
		int mark = -2;
		auto result = GeMovieGeometry::compute(*g.simplex, {16, 8, 1}, *loaded, c.roi, mark);
		EXPECT_FALSE(result.geometry);
		// Exactly one warning, so the missing geometry is neither silent nor reported twice.
		EXPECT_EQ(sink.entries(Log::Warning, "US.DicomGE").size(), 1u);
	}
}

TEST(GeMovieGeometry, ZeroMarkSearch)
{
	// Draws a horizontal run of the given length in row 30 that ends at the last column, 119. For
	// three channels the last pixel gets its own red and blue values.
	auto image = [](int channels, int bright, int red, int blue) {
		auto img = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(UByte, 120, 100, 1, channels));
		for (int x = 119 - bright + 1; x <= 119; ++x)
			img->at(x, 30, 0, 0) = 200;
		if (channels == 3)
		{
			img->at(119, 30, 0, 0) = static_cast<uint8_t>(red);
			img->at(119, 30, 0, 2) = static_cast<uint8_t>(blue);
		}
		return img;
	};
	// The right edge of 500 is beyond the image, whose last column is 119; the mark is found all
	// the same.
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*image(1, 20, 0, 0), 0, 500, 10), 30);
	// A grey run of 12 is too short, though 20 was enough above.
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*image(1, 12, 0, 0), 0, 119, 10), -1);
	// In colour a run of 12 is accepted if its end has strong red and little blue; raising blue
	// from 50 to 150 rejects it, and so does a run of 44.
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*image(3, 12, 200, 50), 0, 119, 10), 30);
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*image(3, 12, 200, 150), 0, 119, 10), -1);
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*image(3, 44, 200, 50), 0, 119, 10), -1);
	// The depth range ends the search above the mark.
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*image(1, 20, 0, 0), 0, 119, 70), -1);
	// Rows above the image and columns left of it are never read.
	auto narrow = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(UByte, 20, 10));
	for (int x = 0; x < 20; ++x)
		narrow->at(x, 4) = 255;
	// The search starts at row -50, and the bright row fills all 20 columns, so the run reaches
	// the left border.
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(*narrow, -50, 19, 0), 4);
	EXPECT_EQ(GeMovieGeometry::detectZeroCmMark(TypedImage<uint16_t>(ImageDescriptor(UShort, 20, 10)), 0, 19, 0), -1);
}

TEST(GeMovieGeometry, ASetWithAGeometryKeepsIt)
{
	auto loaded = blankBmode(100, 100);
	auto raw = std::make_unique<SharedImageSet>();
	auto first = std::make_unique<US::FrameGeometryMetadata>();
	// A geometry for the whole image is linear and the second one is convex, so the type alone
	// tells below which one a set holds.
	first->setFrameGeometry(US::FrameGeometryUtils::entireImage(loaded->get(0)->descriptor()));
	loaded->components().add(std::move(first));
	auto second = std::make_unique<US::FrameGeometryMetadata>();
	second->setFrameGeometry(
		US::FrameGeometryUtils::createConvex(US::CoordinateSystem::Pixel, loaded->get(0)->descriptor(), {50, 10}, 30, 10, 80, true));
	// The new geometry goes to the raw set in any case; the loaded set takes a copy only if it has
	// none.
	GeMovieGeometry::attach(std::move(second), *raw, *loaded);
	EXPECT_TRUE(dynamic_cast<const US::FrameGeometryLinear*>(loaded->components().get<US::FrameGeometryMetadata>()->frameGeometry()));
	EXPECT_TRUE(dynamic_cast<const US::FrameGeometryConvex*>(raw->components().get<US::FrameGeometryMetadata>()->frameGeometry()));
}

/*
 * Tests how a 3D ultrasound probe geometry is recovered from voxels, from whole runs down to
 * single fits. The whole runs strip the geometry from a scan-converted volume, let
 * Geometry3DDetectionAlgorithm find it again and compare the result with the known probe, or check
 * what a failed run reports. The lower tests drive DetectionState directly: detectPoints turns
 * voxels into boundary points, and the fits then refine the apex, depths and angles held in that
 * same state. The order is end sphere, elevational angles, lateral angles, top sphere, because
 * later fits read what earlier ones stored. Tests that skip a step set the fields it would have
 * left behind.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/processing/Geometry3DTestSupport.h"
#include "us/processing/DetectionState.h"
#include "us/processing/Geometry3DDetectionAlgorithm.h"
#include "us/processing/ScanConversion3D.h"
#include "us/sweep/FrameGeometry3D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numbers>

namespace Talvoren::US {
namespace {

using Points = DetectionState::Points;

double radians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

/// The Cartesian volumes are the slow part; each is made once.
SharedImageSet& probeVolume(bool pyramid, double spacing)
{
	// The double in the key is compared exactly, which works because callers pass the same
	// literals, 0.4 and 0.6. The volumes live until the process ends and are shared between tests,
	// so a test that changes its input has to work on a copy from withoutGeometry.
	static std::map<std::pair<bool, double>, std::unique_ptr<SharedImageSet>> cache;
	auto& slot = cache[{pyramid, spacing}];
	// A new key first yields a null slot. If building the volume throws, the slot stays null and
	// the next call tries again.
	if (!slot)
		slot = Test::cartesianProbeVolume(pyramid, spacing);
	return *slot;
}

/// A copy of the volume without its geometry component.
std::unique_ptr<SharedImageSet> withoutGeometry(const SharedImageSet& volume)
{
	// Starting from a fresh set is what drops the components. Only the first image is carried
	// over, and the modality has to be set again by hand.
	auto copy = std::make_unique<SharedImageSet>();
	copy->add(std::shared_ptr<MemImage>(volume.get(0)->mem()->clone()));
	copy->setModality(Data::Ultrasound);
	return copy;
}

std::string lastError(const Log::CaptureSink& log)
{
	// Entries are filtered by level and by the detection's own log channel, and the newest one
	// wins. The sink must exist before compute() runs, or there is nothing to read.
	const auto entries = log.entries(Log::Error, "US.Geometry3DDetection");
	return entries.empty() ? std::string() : entries.back().message;
}

/// The message of the std::runtime_error that `call` throws; empty without one.
std::string thrownMessage(const std::function<void()>& call)
{
	// Other exception types pass through and fail the test. An expected value of "" therefore
	// stands for a call that should return normally.
	try
	{
		call();
	}
	catch (const std::runtime_error& e)
	{
		return e.what();
	}
	return {};
}

struct RoundTrip
{
	bool pyramid;
	double spacing;
};

// Runs the full detection on both probe shapes at two voxel spacings. The expected values are
// those of the probe behind the volume: depths 20 to 100, lateral angles -35 to 35 and elevational
// angles -30 to 30 degrees.
class Geometry3DRoundTrip : public ::testing::TestWithParam<RoundTrip>
{
};

TEST_P(Geometry3DRoundTrip, DetectionRecoversTheProbe)
{
	const RoundTrip c = GetParam();
	const auto volume = withoutGeometry(probeVolume(c.pyramid, c.spacing));
	Geometry3DDetectionAlgorithm detection(*volume);
	// Makes the run fail if the fitted geometry does not match the image size, so success here
	// also covers checkVolumeExtent on a real volume.
	detection.checkVolume = true;
	Log::CaptureSink log(Log::Error);
	detection.compute();
	ASSERT_EQ(detection.status(), Algorithm::Success) << lastError(log);

	const FrameGeometry3D* geometry = volume->components().get<FrameGeometry3D>();
	ASSERT_NE(geometry, nullptr) << "no component added";
	// The component on the volume and the algorithm's own result must agree by value.
	EXPECT_EQ(*geometry, *detection.geometry3D());
	// Voxels do not reveal how many beams or samples the original scan had, so a newly added
	// component leaves the counts unset.
	EXPECT_FALSE(geometry->scanlineDimensions.has_value());
	EXPECT_NEAR(geometry->beamStartDepth.value(), 20.0, 0.5);
	EXPECT_NEAR(geometry->beamEndDepth.value(), 100.0, 0.5);
	ASSERT_TRUE(geometry->convex.has_value());
	const FrameGeometryConvex3D& convex = *geometry->convex;
	EXPECT_EQ(convex.pyramidMode.value(), c.pyramid);
	// A pyramid has no elevational offset: detection reports 0.
	EXPECT_NEAR(convex.zAxialMin.value(), c.pyramid ? 0.0 : 5.0, 0.5);
	EXPECT_NEAR(convex.steeringLateralMin.value(), -35.0, 0.5);
	EXPECT_NEAR(convex.steeringLateralSpan.value(), 70.0, 0.5);
	EXPECT_NEAR(convex.steeringElevationalMin.value(), -30.0, 0.5);
	EXPECT_NEAR(convex.steeringElevationalSpan.value(), 60.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(ConvexAndPyramid, Geometry3DRoundTrip,
                         ::testing::Values(RoundTrip{false, 0.4}, RoundTrip{false, 0.6}, RoundTrip{true, 0.4}, RoundTrip{true, 0.6}),
                         [](const auto& info) {
	                         // Test names must be unique and may not contain a dot, hence
	                         // "Pyramid04" rather than 0.4. The exact comparison holds because the
	                         // parameter comes from the same literal.
	                         return std::string(info.param.pyramid ? "Pyramid" : "Convex") + (info.param.spacing == 0.4 ? "04" : "06");
                         });

// When the volume already has a geometry component, detection writes into that object instead of
// adding a second one. Pointers and signal connections held elsewhere stay valid, and the scanline
// counts, which detection cannot derive, survive.
TEST(Geometry3DDetection, AnAttachedComponentKeepsItsScanlineCountsForTheInverseConversion)
{
	const SharedImageSet& converted = probeVolume(false, 0.6);
	auto volume = withoutGeometry(converted);
	// What a reader might attach: the scanline counts with the wrong geometry.
	auto attached = std::make_unique<FrameGeometry3D>(*converted.components().get<FrameGeometry3D>());
	ASSERT_TRUE(attached->scanlineDimensions.has_value());
	// Depths of 50 and 140 are far from the true 20 and 100, so a run that left the component
	// alone would fail the checks below.
	attached->beamStartDepth = 50.0;
	attached->beamEndDepth = 140.0;
	attached->convex = FrameGeometryConvex3D();
	FrameGeometry3D* component = volume->components().add(std::move(attached));
	int changes = 0;
	const auto connection = component->parameterChanged.connect([&](ParameterBase*) { ++changes; });

	Geometry3DDetectionAlgorithm detection(*volume);
	detection.compute();
	ASSERT_EQ(detection.status(), Algorithm::Success);
	ASSERT_EQ(volume->components().size(), 1u);
	// Compares addresses, not values: the object itself must still be the one that was attached.
	EXPECT_EQ(volume->components().get<FrameGeometry3D>(), component);
	EXPECT_GT(changes, 0);
	ASSERT_TRUE(component->scanlineDimensions.has_value());
	EXPECT_EQ(component->scanlineDimensions->numSamples.value(), 40);
	EXPECT_EQ(component->scanlineDimensions->numBeamsLateral.value(), 24);
	EXPECT_EQ(component->scanlineDimensions->numBeamsElevational.value(), 16);
	EXPECT_NEAR(component->beamEndDepth.value(), 100.0, 0.5);
	EXPECT_NEAR(component->convex->steeringLateralSpan.value(), 70.0, 0.5);

	// The inverse conversion reads the detected geometry and the kept counts.
	ScanConversion3D inverse(volume.get());
	// The conversion has already taken its depths from the component when it was constructed, as
	// the check before compute() shows, so it has to be created after the detection has run.
	inverse.inverse = true;
	inverse.forceCPU = true;
	EXPECT_NEAR(inverse.beamEndDepth.value(), component->beamEndDepth.value(), 1e-12);
	inverse.compute();
	ASSERT_EQ(inverse.status(), Algorithm::Success);
	OwningDataList out = inverse.takeOutput();
	const auto scanlines = out.extractFirstImage();
	ASSERT_TRUE(scanlines);
	// The kept counts become the image size in the order samples, lateral beams, elevational
	// beams: 40 × 24 × 16.
	EXPECT_EQ(scanlines->get(0)->descriptor().dimensions(), Eigen::Vector3i(40, 24, 16));
}

TEST(Geometry3DDetection, WithoutApplyTheInputIsUntouched)
{
	auto volume = withoutGeometry(probeVolume(true, 0.6));
	// A byte copy taken before the run, so that the later memcmp also catches changes to the
	// pixels and not just to the components.
	const std::vector<uint8_t> before(static_cast<const uint8_t*>(volume->get(0)->mem()->data()),
	                                  static_cast<const uint8_t*>(volume->get(0)->mem()->data()) + volume->get(0)->mem()->byteSize());
	Geometry3DDetectionAlgorithm detection(*volume);
	detection.applyGeometry = false;
	detection.compute();
	ASSERT_EQ(detection.status(), Algorithm::Success);
	EXPECT_TRUE(volume->components().empty());
	EXPECT_EQ(std::memcmp(before.data(), volume->get(0)->mem()->data(), before.size()), 0);
	// The result is not handed over as output data. With applyGeometry off, it can be read through
	// geometry3D(), apex() and state().
	EXPECT_TRUE(detection.takeOutput().size() == 0);
	const auto fitted = detection.geometry3D();
	EXPECT_NEAR(fitted->beamEndDepth.value(), 100.0, 0.5);
	EXPECT_TRUE(fitted->convex->pyramidMode.value());
	EXPECT_TRUE(detection.apex().allFinite());
	EXPECT_EQ(detection.apex(), detection.state().apex);
}

TEST(Geometry3DDetection, FailedRunsApplyNothingAndSayWhy)
{
	// A volume wider than the scan: the fitted geometry does not fill it.
	const MemImage& scan = *probeVolume(false, 0.6).get(0)->mem();
	const Eigen::Vector3i n = scan.dimensions();
	// Ten extra columns go beyond the two voxels of slack that checkVolumeExtent grants, while the
	// scan itself still fits well.
	ImageDescriptor wider(UByte, Eigen::Vector3i(n.x() + 10, n.y(), n.z()));
	wider.setSpacing(scan.spacing(), true);
	std::shared_ptr<MemImage> padded = MemImage::create(wider);
	// Copies the scan row by row, starting 5 voxels into the wider row, which leaves 5 empty
	// columns on both sides. The offsets are in bytes and hold because a UByte voxel takes one
	// byte. The margins count on MemImage::create handing out zeroed pixels, as does the empty
	// volume below.
	for (long row = 0; row < static_cast<long>(n.y()) * n.z(); ++row)
		std::memcpy(static_cast<uint8_t*>(padded->data()) + row * (n.x() + 10) + 5, static_cast<const uint8_t*>(scan.data()) + row * n.x(),
		            static_cast<size_t>(n.x()));
	SharedImageSet padVolume;
	padVolume.add(padded);
	padVolume.setModality(Data::Ultrasound);

	// An empty volume: nothing to fit.
	SharedImageSet empty;
	empty.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 32, 32, 32))));
	empty.setModality(Data::Ultrasound);

	// A 2D image set.
	SharedImageSet frames;
	frames.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 32, 32, 1))));
	frames.setModality(Data::Ultrasound);

	struct Case
	{
		SharedImageSet* input;
		bool check;
		const char* message;
	};
	// The cases stop at different stages: before any point is collected, in the first fit, and in
	// the final size check after all fits have succeeded.
	const Case cases[] = {
	    {&frames, false, "image not a 3D volume"},
	    {&empty, false, "failed to fit end sphere: 0 end points, at least 11 needed"},
	    {&padVolume, true, "FrameGeometry3D inconsistent with image dimension"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		Geometry3DDetectionAlgorithm detection(*c.input);
		detection.checkVolume = c.check;
		Log::CaptureSink log(Log::Error);
		detection.compute();
		EXPECT_EQ(detection.status(), Algorithm::Error);
		EXPECT_EQ(lastError(log), std::string("Error in Geometry3DDetectionAlgorithm::compute(): ") + c.message);
		// A failed run must not leave a half-fitted component behind.
		EXPECT_TRUE(c.input->components().empty());
	}
	// Without the check the wider volume is detected all the same.
	Geometry3DDetectionAlgorithm unchecked(padVolume);
	unchecked.compute();
	EXPECT_EQ(unchecked.status(), Algorithm::Success);
	EXPECT_NE(padVolume.components().get<FrameGeometry3D>(), nullptr);
}

// The algorithm is offered for exactly one image set, which must be ultrasound and have more than
// one slice. The set may hold several volumes.
TEST(Geometry3DDetection, OfferedForUltrasoundVolumesOnly)
{
	auto make = [](int slices, int count, Data::Modality modality) {
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < count; ++i)
			set->add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 8, 8, slices))));
		set->setModality(modality);
		return set;
	};
	const auto volume = make(8, 1, Data::Ultrasound);
	const auto volumes = make(8, 2, Data::Ultrasound);
	const auto frames = make(1, 2, Data::Ultrasound);
	const auto ct = make(8, 1, Data::CT);
	auto offered = [](std::vector<Data*> items) {
		DataList list;
		for (Data* d : items)
			list.add(d);
		// A null second argument only asks whether the input fits; no algorithm is created.
		return Geometry3DDetectionAlgorithm::createCompatible(list, nullptr);
	};
	EXPECT_TRUE(offered({volume.get()}));
	EXPECT_TRUE(offered({volumes.get()}));
	EXPECT_FALSE(offered({frames.get()}));
	EXPECT_FALSE(offered({ct.get()}));
	EXPECT_FALSE(offered({volume.get(), volumes.get()}));
	DataList list;
	list.add(volumes.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(Geometry3DDetectionAlgorithm::createCompatible(list, &created));
	// The caller owns the algorithm returned through the pointer, so it is wrapped before the
	// check that follows.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<Geometry3DDetectionAlgorithm*>(created), nullptr);
}

// ---- point collection ----

/// A 20 × 20 × 16 volume of type T: a block x, y in [5, 13], z in [3, 10]; a
/// column x, y in [16, 18] through every slice; a stub x, y in [1, 2] from slice 0 to 5.
template <typename T>
std::unique_ptr<SharedImageSet> blockVolume(double inside)
{
	ImageDescriptor d(Utils::pixelTypeId<T>(), 20, 20, 16, 2);
	// The three spacings differ so that swapped axes or a missing scale show up in the expected
	// coordinates.
	d.setSpacing(Eigen::Vector3d(0.5, 0.75, 2.0), true);
	std::shared_ptr<MemImage> image = MemImage::create(d);
	for (int z = 0; z < 16; ++z)
		for (int y = 0; y < 20; ++y)
			for (int x = 0; x < 20; ++x)
			{
				const bool block = x >= 5 && x <= 13 && y >= 5 && y <= 13 && z >= 3 && z <= 10;
				const bool column = x >= 16 && x <= 18 && y >= 16 && y <= 18;
				const bool stub = x >= 1 && x <= 2 && y >= 1 && y <= 2 && z <= 5;
				if (block || column || stub)
					image->setValueFromDouble(inside, x, y, z, 0);
				// The second channel never counts.
				image->setValueFromDouble(7.0, x, y, z, 1);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	set->setModality(Data::Ultrasound);
	return set;
}

// Checks detectPoints against coordinates worked out by hand. The expected points correspond to
// columns sampled every 4 voxels from index 1: 1 hits the stub, 5, 9 and 13 the block, and 17 the
// full column. A boundary lies halfway between a filled and an empty slice, so the block's top
// after slice 10 is at 10.5 · 2.0 = 21.
template <typename T>
void expectBlockPoints(double inside)
{
	auto set = blockVolume<T>(inside);
	DetectionState state(*set);
	state.sidePoints[2].push_back(Eigen::Vector3d::Zero());    // stale: cleared
	state.detectPoints();
	EXPECT_EQ(state.maxSpacing, 2.0);
	EXPECT_EQ(state.apex, Eigen::Vector3d(10.0, 10.0, 16.0));
	EXPECT_EQ(state.geometry.beamEndDepth.value(), 16.0);
	// Start points: the nine block columns at the block's top, and the stub
	// (the column through every slice gives none).
	Points start;
	// Vector equality also compares order: rows run outside, columns inside, so the stub at (1, 1)
	// comes before the block.
	start.emplace_back(0.5, 0.75, 5.5 * 2.0);
	for (int j : {5, 9, 13})
		for (int i : {5, 9, 13})
			start.emplace_back(i * 0.5, j * 0.75, 10.5 * 2.0);
	EXPECT_EQ(state.startPoints, start);
	// Side points: one per face; corners (two empty neighbours) and the stub give none.
	EXPECT_EQ(state.sidePoints[0], Points{Eigen::Vector3d(2.5, 6.75, 21.0)});
	EXPECT_EQ(state.sidePoints[1], Points{Eigen::Vector3d(4.5, 3.75, 21.0)});
	EXPECT_EQ(state.sidePoints[2], Points{Eigen::Vector3d(4.5, 9.75, 21.0)});
	EXPECT_EQ(state.sidePoints[3], Points{Eigen::Vector3d(6.5, 6.75, 21.0)});
	// End points: the block's bottom only (the column and the stub reach slice 0).
	ASSERT_EQ(state.endPoints.size(), 9u);
	for (const Eigen::Vector3d& p : state.endPoints)
		EXPECT_EQ(p.z(), 2.5 * 2.0);
}

TEST(Geometry3DDetection, PointsOfEveryPixelType)
{
	// The values probe the limits of the types: negative ones must count as filled, 60000 and 4e9
	// overflow the signed type of the same width, and 1e-300 would become zero if it passed
	// through float.
	expectBlockPoints<int8_t>(-3.0);
	expectBlockPoints<uint8_t>(200.0);
	expectBlockPoints<int16_t>(-1000.0);
	expectBlockPoints<uint16_t>(60000.0);
	expectBlockPoints<int32_t>(1.0);
	expectBlockPoints<uint32_t>(4e9);
	expectBlockPoints<float>(0.25);
	expectBlockPoints<double>(1e-300);
	// NaN is data too.
	expectBlockPoints<float>(std::numeric_limits<double>::quiet_NaN());
	expectBlockPoints<double>(std::numeric_limits<double>::quiet_NaN());
}

TEST(Geometry3DDetection, ThinVolumesGiveNoPoints)
{
	ImageDescriptor d(UByte, 20, 3, 16);
	auto set = std::make_unique<SharedImageSet>();
	std::shared_ptr<MemImage> image = MemImage::create(d);
	std::memset(image->data(), 1, image->byteSize());
	set->add(image);
	DetectionState state(*set);
	state.detectPoints();
	EXPECT_TRUE(state.startPoints.empty());
	EXPECT_TRUE(state.endPoints.empty());
}

// ---- the fits on points made from a known probe ----

/// Boundary points of a probe about `apex`, in the detection's layout.
struct Probe
{
	Eigen::Vector3d apex{40.0, 30.0, 110.0};
	double start = 20.0;
	double end = 100.0;
	double lateralMin = -35.0, lateralMax = 35.0;
	double elevationalMin = -30.0, elevationalMax = 30.0;
	double offset = 0.0;    ///< convex: lateral fans turn this far below the apex
	bool pyramid = true;

	/// The point at depth r of the beam (lateral, elevational), in degrees.
	Eigen::Vector3d at(double r, double lateral, double elevational) const
	{
		const double l = radians(lateral);
		const double e = radians(elevational);
		if (pyramid)
		{
			// Planes dx = −tan(l)·dz and dy = −tan(e)·dz, at distance r.
			const Eigen::Vector3d direction = Eigen::Vector3d(std::tan(l), std::tan(e), -1.0).normalized();
			// Beams run towards negative z and r is the true distance from the apex, not the depth
			// along z. On the axis, at(100, 0, 0) is (40, 30, 10).
			return apex + r * direction;
		}
		// The lateral fan at elevation 0 is swung about the line through the apex parallel to x.
		// With offset 11 and e = 0 its centre lies at (40, 30, 121), so the end of the central
		// beam is at z = 121 - 100 = 21.
		const Eigen::Vector3d fanCentre = apex + offset * Eigen::Vector3d(0.0, -std::sin(e), std::cos(e));
		return fanCentre + Eigen::Vector3d(r * std::sin(l), r * std::cos(l) * std::sin(e), -r * std::cos(l) * std::cos(e));
	}

	void fill(DetectionState& state) const
	{
		// Starts the state away from the truth, 90 instead of 100 for the end depth, so that the
		// fit has to move to pass.
		state.apex = apex + Eigen::Vector3d(1.0, -1.0, 3.0);
		state.geometry.beamEndDepth = end * 0.9;
		for (auto& side : state.sidePoints)
			side.clear();
		state.startPoints.clear();
		state.endPoints.clear();
		// A step of 0.125 is exact in binary, so both ends of the range are reached and each list
		// gets 9 × 9 = 81 points.
		for (double u = 0.0; u <= 1.0; u += 0.125)
			for (double v = 0.0; v <= 1.0; v += 0.125)
			{
				const double lateral = lateralMin + u * (lateralMax - lateralMin);
				const double elevational = elevationalMin + v * (elevationalMax - elevationalMin);
				state.endPoints.push_back(at(end, lateral, elevational));
				state.startPoints.push_back(at(start, lateral, elevational));
				const double r = start + u * (end - start);
				state.sidePoints[0].push_back(at(r, lateralMin, elevational));
				state.sidePoints[3].push_back(at(r, lateralMax, elevational));
				// On the elevational faces u already sets the lateral angle, so depth has to
				// follow v; using u for both would give points along a single curve instead of a
				// face.
				const double rAcross = start + v * (end - start);
				state.sidePoints[1].push_back(at(rAcross, lateral, elevationalMin));
				state.sidePoints[2].push_back(at(rAcross, lateral, elevationalMax));
			}
	}
};

SharedImageSet& dummyInput()
{
	// DetectionState takes its input by reference, so the set is static and outlives the states
	// built on it. It can stay empty because the fits work from the points and fields in the
	// state.
	static SharedImageSet set;
	return set;
}

TEST(Geometry3DFits, TheFitsRecoverAKnownProbe)
{
	for (bool pyramid : {true, false})
	{
		SCOPED_TRACE(pyramid ? "pyramid" : "convex");
		Probe probe;
		probe.pyramid = pyramid;
		probe.offset = pyramid ? 0.0 : 11.0;
		DetectionState state(dummyInput());
		probe.fill(state);
		state.fitEndSphere();
		EXPECT_NEAR((state.apex - probe.apex).norm(), 0.0, 1e-3);
		EXPECT_NEAR(state.geometry.beamEndDepth.value(), 100.0, 1e-3);
		// After this fit zAxialMin holds the negated offset of the fan centre. It is an
		// intermediate value that the later fits use and fitTopSphere replaces.
		EXPECT_NEAR(state.convexGeometry().zAxialMin.value(), -probe.offset, 1e-3);
		state.fitElevationalAngles();
		state.fitLateralAngles();
		state.fitTopSphere();
		const FrameGeometryConvex3D& c = state.convexGeometry();
		EXPECT_EQ(c.pyramidMode.value(), pyramid);
		EXPECT_NEAR(state.geometry.beamStartDepth.value(), 20.0, 1e-3);
		EXPECT_NEAR(c.steeringLateralMin.value(), -35.0, 1e-3);
		EXPECT_NEAR(c.steeringLateralSpan.value(), 70.0, 1e-3);
		EXPECT_NEAR(c.steeringElevationalMin.value(), -30.0, 1e-3);
		EXPECT_NEAR(c.steeringElevationalSpan.value(), 60.0, 1e-3);
		// For a convex probe the final value is the distance below the apex at which the start
		// arc's outermost beam begins: cos(35°) · 20 - 11 = 16.38 - 11 = 5.38.
		EXPECT_NEAR(c.zAxialMin.value(), pyramid ? 0.0 : std::cos(radians(-35.0)) * 20.0 - 11.0, 1e-3);
	}
}

TEST(Geometry3DFits, SidePointsNearTheApexNeverEnterTheAngleFits)
{
	Probe probe;
	DetectionState state(dummyInput());
	probe.fill(state);
	// Within a third of the end depth (100 / 3) of the apex, and just beyond.
	const Eigen::Vector3d near = probe.at(33.0, -35.0, 0.0);
	const Eigen::Vector3d far = probe.at(34.0, -35.0, 0.0);
	state.sidePoints[0] = {near, far};
	state.sidePoints[2].push_back(probe.at(5.0, 0.0, 30.0));
	const size_t elevationalMax = state.sidePoints[2].size();
	// The pruning happens inside the end sphere fit, whose results supply the apex and end depth
	// it measures against. The limit is 33.3, so the point at 33 goes and the one at 34 stays.
	state.fitEndSphere();
	EXPECT_EQ(state.sidePoints[0], Points{far});
	// Side depths run 20, 30, 40 and so on, with nine points at each. The first two depths fall
	// below the limit, which leaves 82 - 1 - 18 = 63.
	EXPECT_EQ(state.sidePoints[2].size(), elevationalMax - 1 - 18);    // also the eighteen at 20 and 30 mm
}

TEST(Geometry3DFits, TooFewPointsFailWithTheirOwnMessage)
{
	DetectionState state(dummyInput());
	Probe probe;
	probe.fill(state);
	state.endPoints.resize(10);
	EXPECT_EQ(thrownMessage([&] { state.fitEndSphere(); }), "failed to fit end sphere: 10 end points, at least 11 needed");
	// Refills the lists and starting values so that the shortened end list does not affect the
	// next case.
	probe.fill(state);
	state.fitEndSphere();
	state.sidePoints[2].resize(2);
	EXPECT_EQ(thrownMessage([&] { state.fitElevationalAngles(); }), "failed to fit elevational angle: 2 side points, at least 3 needed");
	// The lateral fit uses lists 0 and 3. List 0 is still full, so the message must give the count
	// of the side that is short.
	state.sidePoints[3].clear();
	EXPECT_EQ(thrownMessage([&] { state.fitLateralAngles(); }), "failed to fit lateral angle: 0 side points, at least 3 needed");
}

TEST(Geometry3DFits, AFailedLateralModelScoresAHundredTimesThePointsAndFails)
{
	DetectionState state(dummyInput());
	state.maxSpacing = 0.5;
	state.convexGeometry().zAxialMin = 0.0;
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const Points broken = {{1, 2, -30}, {nan, 0, -40}, {3, 1, -50}, {2, 2, -60}};
	double angle = 0.0;
	// The penalty is 100 · number of points · maxSpacing², here 100 · 4 · 0.25 = 100. A finite
	// score keeps the comparison between the two models meaningful even when a NaN coordinate
	// spoils the fit.
	EXPECT_EQ(state.fitLateralAnglePyramid(broken, angle), 100.0 * 4 * 0.25);
	EXPECT_EQ(state.fitLateralAngleConvex(broken, angle), 100.0 * 4 * 0.25);
	// Both fail alike: a tie, so the convex model, whose error is above the limit.
	state.sidePoints[0] = broken;
	state.sidePoints[3] = broken;
	EXPECT_EQ(thrownMessage([&] { state.fitLateralAngles(); }), "failed to fit lateral angle");
	EXPECT_FALSE(state.convexGeometry().pyramidMode.value());
}

TEST(Geometry3DFits, EqualErrorsChooseTheConvexModel)
{
	// Without an elevational offset and with every point at dy = 0 both models
	// are the same function.
	DetectionState state(dummyInput());
	state.convexGeometry().zAxialMin = 0.0;
	for (int i = 0; i < 6; ++i)
	{
		// Points on two straight lines through the origin with slopes -0.6 and 0.7. With dy = 0
		// the elevational angle drops out, which makes the model errors equal.
		state.sidePoints[0].emplace_back(-0.6 * (20.0 + 10 * i), 0.0, -(20.0 + 10 * i));
		state.sidePoints[3].emplace_back(0.7 * (20.0 + 10 * i), 0.0, -(20.0 + 10 * i));
	}
	state.fitLateralAngles();
	EXPECT_FALSE(state.convexGeometry().pyramidMode.value());
	EXPECT_NEAR(std::tan(radians(state.convexGeometry().steeringLateralMin.value())), -0.6, 1e-6);
}

TEST(Geometry3DFits, APyramidToleratesAnElevationalOffsetOfTwoMillimetres)
{
	for (double zAxialMin : {2.5, 2.0, -2.0})
	{
		SCOPED_TRACE(zAxialMin);
		Probe probe;
		DetectionState state(dummyInput());
		probe.fill(state);
		// Sets the apex and end depth directly instead of calling fitEndSphere, because that fit
		// would overwrite the zAxialMin under test.
		state.apex = probe.apex;
		state.geometry.beamEndDepth = probe.end;
		state.convexGeometry().zAxialMin = zAxialMin;
		state.fitElevationalAngles();
		// The limit is inclusive: 2.0 and -2.0 pass, 2.5 throws. The mode is stored before the
		// throw, so it reads as pyramid even after the failure.
		if (zAxialMin > 2.0)
		{
			EXPECT_EQ(thrownMessage([&] { state.fitLateralAngles(); }), "zdiff is non-zero in pyramid mode");
			EXPECT_TRUE(state.convexGeometry().pyramidMode.value());
			continue;
		}
		state.fitLateralAngles();
		EXPECT_TRUE(state.convexGeometry().pyramidMode.value());
		state.fitTopSphere();
		EXPECT_EQ(state.convexGeometry().zAxialMin.value(), 0.0);
		// The start sphere is still fitted about the offset centre.
		EXPECT_NEAR(state.geometry.beamStartDepth.value(), 20.0, 2.5);
	}
}

TEST(Geometry3DFits, StartPointsAllOnSideFacesGiveTheNearestDistance)
{
	Probe probe;
	DetectionState state(dummyInput());
	probe.fill(state);
	state.apex = probe.apex;
	state.geometry.beamEndDepth = probe.end;
	state.convexGeometry().zAxialMin = 0.0;
	state.fitElevationalAngles();
	state.fitLateralAngles();
	// Start points on the side faces only, the nearest 30 mm from the apex.
	state.startPoints = {probe.at(30.0, -35.0, 0.0), probe.at(45.0, 10.0, 30.0), probe.at(60.0, 35.0, -10.0)};
	state.fitTopSphere();
	EXPECT_NEAR(state.geometry.beamStartDepth.value(), 30.0, 1e-9);
	EXPECT_EQ(state.startPoints.size(), 3u) << "the state's own list is left whole";
	// With none at all the end depth bounds it.
	state.startPoints.clear();
	state.fitTopSphere();
	EXPECT_EQ(state.geometry.beamStartDepth.value(), probe.end);
}

TEST(Geometry3DFits, RemovePointsDropsResidualsWithinTheSpacingBound)
{
	DetectionState state(dummyInput());
	state.maxSpacing = 0.5;    // bound: r² < 5 · 0.25 = 1.25, |r| < 1.1180...
	Points points;
	for (int i = 0; i < 6; ++i)
		points.emplace_back(i, 0, 0);
	Eigen::VectorXd r(6);
	// Small residuals are the ones removed: 1.1180² = 1.24992 goes, while 1.1181² = 1.25015 stays.
	// The sign does not matter, and NaN stays because comparing it with the bound is false.
	r << 1.1180, -1.1181, 0.0, -1.1179, 1.12, std::numeric_limits<double>::quiet_NaN();
	state.removePoints(points, r);
	EXPECT_EQ(points, (Points{{1, 0, 0}, {4, 0, 0}, {5, 0, 0}}));
	// Three points remain but two residuals are given; the sizes must match because residuals are
	// paired with points by index.
	EXPECT_EQ(thrownMessage([&] { state.removePoints(points, Eigen::VectorXd(2)); }), "error in removePoints: inconsistent dimension");
}

TEST(Geometry3DFits, TheVolumeCheckAllowsTwoVoxelsEitherWay)
{
	// A pyramid whose box is 255.5 × 199.5 × 179.5 mm, so 256 × 200 × 180 voxels of 1 mm.
	const double E = 255.5;
	const double elevational = std::asin(199.5 / (2.0 * E));
	// Chosen so that the box height comes out at 179.5: E minus the lowest z-distance of the start
	// surface, S · cos(30°) · cos(elevational). The width is 2 · 255.5 · sin(30°) = 255.5, and the
	// asin above gives 199.5 in the same way.
	const double S = (E - 179.5) / (std::cos(radians(30.0)) * std::cos(elevational));
	auto check = [&](const Eigen::Vector3i& dims) {
		SharedImageSet set;
		ImageDescriptor d(UByte, dims);
		d.setSpacing(Eigen::Vector3d::Ones(), true);
		set.add(std::make_shared<SharedImage>(d));
		DetectionState state(set);
		state.geometry.beamStartDepth = S;
		state.geometry.beamEndDepth = E;
		FrameGeometryConvex3D& c = state.convexGeometry();
		c.pyramidMode = true;
		c.steeringLateralMin = -30.0;
		c.steeringLateralSpan = 60.0;
		c.steeringElevationalMin = -elevational * 180.0 / std::numbers::pi;
		c.steeringElevationalSpan = 2.0 * elevational * 180.0 / std::numbers::pi;
		return thrownMessage([&] { state.checkVolumeExtent(); });
	};
	EXPECT_EQ(check({256, 200, 180}), "");
	// The slack counts from the whole size 256 × 200 × 180, not from the extent in mm: 258 is 2.5
	// away from 255.5 and passes, whereas 177 is 2.5 away from 179.5 and fails.
	EXPECT_EQ(check({258, 198, 182}), "");
	EXPECT_EQ(check({259, 200, 180}), "FrameGeometry3D inconsistent with image dimension");
	EXPECT_EQ(check({256, 203, 180}), "FrameGeometry3D inconsistent with image dimension");
	EXPECT_EQ(check({256, 200, 177}), "FrameGeometry3D inconsistent with image dimension");

	SharedImageSet none;
	DetectionState empty(none);
	// Without an image there is no size to compare with, so the check throws instead of passing.
	EXPECT_EQ(thrownMessage([&] { empty.checkVolumeExtent(); }), "No image in SharedImageSet");
}

}    // namespace
}    // namespace Talvoren::US

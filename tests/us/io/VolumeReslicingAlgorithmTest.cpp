/*
 * Checks reslicing of a volume along the frames of a tracked sweep, from refused arguments and
 * settings to the pixels read back from the GPU. Known content drives it: makeVolume fills voxels
 * from a function of position, volumeReslicingAlgorithmMakeSweep supplies posed frames, and after
 * compute() a test maps output pixels to world points and evaluates the same function there. The
 * plain TEST cases cover refusal, configuration and compatibility, while those that render use the
 * VolumeReslicingTest fixture. Results are fetched with takeOutput() after compute() has set the
 * status. The last two cases go through ConvertToSweep instead.
 */
#include "us/io/VolumeReslicingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/io/ConvertToSweep.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <cmath>
#include <set>

namespace Talvoren::US {
namespace {

constexpr int kVolume = 32;

// A ramp over world coordinates that linear interpolation reproduces.
double ramp(const Eigen::Vector3d& p) { return 100.0 + 2.0 * p.x() + p.y() + 0.5 * p.z(); }

// 32^3 voxels of 1 mm centred on the world origin; voxel values follow `value`.
template <typename Value>
std::unique_ptr<SharedImageSet> makeVolume(Value value, Data::Modality modality = Data::CT)
{
	ImageDescriptor desc(5121, kVolume, kVolume, kVolume, 1);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	for (int k = 0; k < kVolume; ++k)
		for (int j = 0; j < kVolume; ++j)
			for (int i = 0; i < kVolume; ++i)
			{
				const Eigen::Vector3d p = desc.pixelToImage(Eigen::Vector3d(i, j, k));
				// x runs fastest, then y, then z. The ramp stays between 45.75 and 154.25 over the
				// voxel centres, so the cast to a byte cannot wrap; another value function has to
				// keep within 0 to 255 as well.
				image->pointer()[(k * kVolume + j) * kVolume + i] = static_cast<uint8_t>(std::lround(value(p)));
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	set->setModality(modality);
	return set;
}

// Frames of 20 x 16 pixels of 0.5 mm, tracked by index, posed by `pose(i)`.
template <typename PoseOf>
std::unique_ptr<UltrasoundSweep> volumeReslicingAlgorithmMakeSweep(int frames, PoseOf pose)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		ImageDescriptor desc(5121, 20, 16, 1, 1);
		desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		// The frames are built from a descriptor alone. The tests compare the pixels of the
		// resliced output, not those of this input.
		sweep->add(std::make_shared<SharedImage>(desc));
		// One pose is added per frame and without a time, so sample i belongs to frame i.
		tracking->add(pose(i));
	}
	sweep->addTracking(std::move(tracking));
	return sweep;
}

// Shifts the frame along x and z and changes the first angle with i, so that frames are oblique
// and differ from one another. A mixed-up frame or a swapped axis then shows in the values. For i
// = 5 the translation is (0.5, 1, 0.5).
Eigen::Matrix4d tilted(int i)
{
	return Pose::eulerToMat(Eigen::Vector3d(-3.0 + 0.7 * i, 1.0, -4.0 + 0.9 * i), Eigen::Vector3d(10.0 * i, 25.0, -15.0));
}

// Goes from pixel to image millimetres and then through the frame's pose to the world. The z
// offset is added before the pose is applied, so it runs along the frame's own normal and not
// along world z.
Eigen::Vector3d worldOfPixel(const SharedImageSet& set, int frame, int x, int y, double z = 0.0)
{
	const ImageDescriptor& desc = set.img(frame)->descriptor();
	const Eigen::Vector3d image = desc.pixelToImage(Eigen::Vector3d(x, y, 0.0)) + Eigen::Vector3d(0, 0, z);
	return (set.matrix(frame) * image.homogeneous()).head<3>();
}

// Downloads through the GL image and therefore needs a GL context; call it from tests on the GL
// fixture. The bytes come row by row, pixel (x, y) at y * width + x.
std::vector<uint8_t> pixels(SharedImageSet& set, int frame) { return set.get(frame)->gl()->download(); }

class VolumeReslicingTest : public Talvoren::Test::GlTest
{
protected:
	// No test body refers to this member. Being part of the fixture, it exists before the body
	// starts and lasts until after it ends.
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST(VolumeReslicing, RefusesBadSlicesAndMissingInput)
{
	auto volume = makeVolume(ramp);
	auto sweep = volumeReslicingAlgorithmMakeSweep(3, tilted);
	const std::string message =
	    "VolumeReslicingAlgorithm: Number of slices per frame must be odd and positive, slice spacing must be positive as well.";
	struct Case
	{
		int slices;
		double spacing;
	};
	// Cases cover an even count, zero, an odd but negative count, and spacings that are zero or
	// negative. The spacing is checked even for a single slice, where there is no neighbour to
	// place.
	for (const Case c : {Case{2, 1.0}, Case{0, 1.0}, Case{-1, 1.0}, Case{1, 0.0}, Case{3, -2.0}})
	{
		// A fresh sink and algorithm per case keep the message of an earlier case from satisfying
		// a later one.
		Log::CaptureSink log;
		VolumeReslicingAlgorithm algorithm(volume.get(), sweep.get());
		algorithm.setSlicesPerFrame(c.slices);
		algorithm.setSliceSpacing(c.spacing);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput) << c.slices << " " << c.spacing;
		EXPECT_TRUE(log.contains(Log::Error, message));
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
	}
	Log::CaptureSink log;
	VolumeReslicingAlgorithm missing(nullptr, sweep.get());
	missing.compute();
	// A missing volume is reported as IncompleteInput, distinct from the InvalidInput of unusable
	// parameters.
	EXPECT_EQ(missing.status(), Algorithm::IncompleteInput);
	EXPECT_TRUE(log.contains(Log::Error, "VolumeReslicingAlgorithm: Input missing."));
}

TEST(VolumeReslicing, ConfigurationAndTheOlderNearestKey)
{
	// Reading and writing settings has to work before there is any data, hence the two null
	// inputs.
	VolumeReslicingAlgorithm algorithm(nullptr, nullptr);
	Properties written;
	algorithm.configuration(&written);
	// The vectors are compared element by element, so the order of the keys is fixed here along
	// with their names.
	EXPECT_EQ(written.paramKeys(),
	          (std::vector<std::string>{"Interpolation mode", "Background Intensity", "Background Intensity Units", "Use 2D display options",
	                                    "Slices per frame", "Slice spacing", "Labels as SharedImageSets"}));

	Properties p;
	p.setParam("Interpolation mode", 1);
	// The older flag is set beside the newer mode key, and the outcome must be Nearest.
	p.setParam("Nearest neighbor interpolation", true);
	p.setParam("Slices per frame", 3);
	p.setParam("Slice spacing", 2.0);
	p.setParam("Background Intensity", 40.0);
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.interpolationMode.value(), VolumeReslicingAlgorithm::Nearest);
	EXPECT_EQ(algorithm.slicesPerFrame(), 3);
	EXPECT_DOUBLE_EQ(algorithm.sliceSpacing(), 2.0);
	EXPECT_DOUBLE_EQ(algorithm.backgroundIntensity(), 40.0);
}

TEST(VolumeReslicing, BackgroundIntensityIsInTheVolumesUnitsAndOlderSettingsReadAsBefore)
{
	// Older settings held the value as the GPU stores it, 0 ... 1 over the
	// range of 8- and 16-bit types; they carry no units key.
	auto bytes = makeVolume(ramp);
	auto sweep = volumeReslicingAlgorithmMakeSweep(3, tilted);
	ImageDescriptor shortDesc(5123, 4, 4, 4, 1);
	SharedImageSet shorts;
	shorts.add(std::make_shared<SharedImage>(shortDesc));
	ImageDescriptor floatDesc(5126, 4, 4, 4, 1);
	SharedImageSet floats;
	floats.add(std::make_shared<SharedImage>(floatDesc));
	struct Case
	{
		// Not owned: the volumes are locals of the test and outlive the cases.
		SharedImageSet* volume;
		double stored;
		const char* units;    // null: an older configuration
		double expected;
		// The upper limit written as an attribute of the setting: the largest value of the integer
		// type, or empty for floats, which have no such range.
		const char* max;
	};
	// Without units a value of at most 1 is scaled by the range of the type: 0.2 * 255 = 51 and
	// 0.5 * 65535 = 32767.5. With the units key 1.0 stays 1, where an older setting of 1.0 means
	// 255. Float volumes are not scaled in either case.
	const Case cases[] = {
	    {bytes.get(), 0.2, nullptr, 51.0, "255"},
	    {bytes.get(), 1.0, nullptr, 255.0, "255"},
	    {bytes.get(), 51.0, nullptr, 51.0, "255"},    // beyond the old range: already in intensities
	    {bytes.get(), 1.0, "intensity", 1.0, "255"},
	    {&shorts, 0.5, nullptr, 32767.5, "65535"},
	    {&floats, 0.5, nullptr, 0.5, ""},
	    {&floats, 300.0, "intensity", 300.0, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.stored << " " << (c.units ? c.units : "older"));
		VolumeReslicingAlgorithm algorithm(c.volume, sweep.get());
		Properties p;
		p.setParam("Background Intensity", c.stored);
		if (c.units)
			p.setParam("Background Intensity Units", std::string(c.units));
		algorithm.configure(&p);
		EXPECT_DOUBLE_EQ(algorithm.backgroundIntensity(), c.expected);

		// What it writes now reads back unchanged.
		Properties written;
		algorithm.configuration(&written);
		EXPECT_EQ(written.paramAttribute("Background Intensity", "max"), c.max);
		// A new object reads the written settings, so the value must come from them and not from
		// state left in the first one. The case 1.0 with units depends on the units key being
		// written too, as it would otherwise return as 255.
		VolumeReslicingAlgorithm again(c.volume, sweep.get());
		again.configure(&written);
		EXPECT_DOUBLE_EQ(again.backgroundIntensity(), c.expected);
	}
}

TEST(VolumeReslicing, CompatibleWithOneVolumeAndOneSweep)
{
	auto volume = makeVolume(ramp);
	auto sweep = volumeReslicingAlgorithmMakeSweep(3, tilted);
	auto other = makeVolume(ramp);
	// The order of the two inputs does not matter, but their number and kinds do: a volume alone,
	// two volumes, or a second volume beside the sweep are refused.
	EXPECT_TRUE(VolumeReslicingAlgorithm::createCompatible(DataList{volume.get(), sweep.get()}, nullptr));
	EXPECT_TRUE(VolumeReslicingAlgorithm::createCompatible(DataList{sweep.get(), volume.get()}, nullptr));
	EXPECT_FALSE(VolumeReslicingAlgorithm::createCompatible(DataList{volume.get()}, nullptr));
	EXPECT_FALSE(VolumeReslicingAlgorithm::createCompatible(DataList{volume.get(), other.get()}, nullptr));
	EXPECT_FALSE(VolumeReslicingAlgorithm::createCompatible(DataList{volume.get(), sweep.get(), other.get()}, nullptr));
}

TEST_F(VolumeReslicingTest, SelectedFramesHoldTheVolumeAtTheirPoses)
{
	auto volume = makeVolume(ramp);
	// Frames 0 and 9 reach out of the volume; the selection picks 2, 5 and 9.
	auto sweep = volumeReslicingAlgorithmMakeSweep(10, [](int i) {
		Eigen::Matrix4d m = tilted(i);
		// Adds 16 mm to the x translation of 3.3, which puts the centre of frame 9 at x = 19.3,
		// beyond the face of the cube at 16. This supplies the background pixels counted below.
		if (i == 9)
			m(0, 3) += 16.0;
		return m;
	});
	sweep->setSelection(Selection({2, 5, 9}));
	VolumeReslicingAlgorithm algorithm(volume.get(), sweep.get());
	algorithm.setBackgroundIntensity(51.0);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto resliced = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(resliced);
	ASSERT_EQ(resliced->size(), 3);
	// Output frame f stems from the f-th selected input frame, so output frame 1 is compared with
	// input frame 5.
	const int original[3] = {2, 5, 9};
	int inside = 0, outside = 0;
	for (int f = 0; f < 3; ++f)
	{
		EXPECT_TRUE(resliced->matrix(f).isApprox(sweep->matrix(original[f]), 1e-12));
		EXPECT_EQ(resliced->img(f)->descriptor().dimensions(), Eigen::Vector3i(20, 16, 1));
		EXPECT_DOUBLE_EQ(resliced->img(f)->descriptor().spacing().x(), 0.5);
		const std::vector<uint8_t> values = pixels(*resliced, f);
		for (int y = 0; y < 16; ++y)
			for (int x = 0; x < 20; ++x)
			{
				const Eigen::Vector3d p = worldOfPixel(*resliced, f, x, y);
				const int value = values[static_cast<size_t>(y * 20 + x)];
				// Below 15 mm all voxels used for interpolation exist, since their centres reach
				// 15.5. Beyond 16.5 mm a point is clear of the cube. The band between is left
				// unchecked because the result there depends on how the border is sampled.
				if ((p.array().abs() < 15.0).all())
				{
					++inside;
					// The tolerance absorbs rounding of the voxels to whole numbers, interpolation
					// on the GPU and rounding of the output.
					EXPECT_NEAR(value, ramp(p), 1.5) << "frame " << f << " pixel " << x << "," << y;
				}
				else if ((p.array().abs() > 16.5).any())
				{
					++outside;
					EXPECT_EQ(value, 51) << "frame " << f << " pixel " << x << "," << y;
				}
			}
	}
	// Without these counts the test would pass if poses were such that neither branch was entered.
	// There are 960 pixels in total.
	EXPECT_GT(inside, 500);
	EXPECT_GT(outside, 50);
}

// Frames tracked by index relative to a reference marker that moved: the
// selected frames keep their reference samples when the others go.
TEST_F(VolumeReslicingTest, SelectedFramesOfARelativeSweepKeepTheirPoses)
{
	auto volume = makeVolume(ramp);
	// The marker moves 30 mm per frame and also turns, far from the cube, so a pose combined with
	// the wrong marker sample ends up nowhere near the expected one.
	auto marker = [](int i) { return Pose::eulerToMat(Eigen::Vector3d(200.0 + 30.0 * i, -40.0, 9.0 * i), Eigen::Vector3d(0.0, 0.0, 12.0 * i)); };
	// The marker's motion is multiplied in on the left, so taking the poses relative to it cancels
	// it: inverse(marker) * marker * tilted = tilted.
	auto sweep = volumeReslicingAlgorithmMakeSweep(10, [&](int i) { return Eigen::Matrix4d(marker(i) * tilted(i)); });
	auto reference = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 10; ++i)
		reference->add(marker(i));
	sweep->addTracking(std::move(reference));
	// Both trackings must be in the sweep first, as the link is made between the sequences it
	// holds: 0 is the probe, 1 the marker.
	sweep->tracking(0)->setRelativeTracking(sweep->tracking(1));
	// Matching by index is the delicate case. If the marker kept all ten samples while the frames
	// shrank to three, output frame 1 would be paired with marker sample 1 instead of 5.
	ASSERT_FALSE(sweep->useTimestamps());
	sweep->setSelection(Selection({2, 5, 8}));
	VolumeReslicingAlgorithm algorithm(volume.get(), sweep.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto resliced = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(resliced);
	ASSERT_EQ(resliced->size(), 3);
	const int original[3] = {2, 5, 8};
	for (int f = 0; f < 3; ++f)
	{
		EXPECT_TRUE(resliced->matrix(f).isApprox(tilted(original[f]), 1e-9)) << "frame " << f << "\n" << resliced->matrix(f);
		const std::vector<uint8_t> values = pixels(*resliced, f);
		const Eigen::Vector3d p = worldOfPixel(*resliced, f, 10, 8);
		EXPECT_NEAR(values[static_cast<size_t>(8 * 20 + 10)], ramp(p), 1.5) << "frame " << f;
	}
}

// Blending neighbouring classes would show up as foreign values, such as 4 halfway between 1 and
// 7, or 5 between 7 and 3.
TEST_F(VolumeReslicingTest, LabelMapsStayLabels)
{
	// Three classes in slabs along x; linear sampling would invent values between them.
	auto labels = makeVolume([](const Eigen::Vector3d& p) { return p.x() < -4 ? 1.0 : (p.x() < 5 ? 7.0 : 3.0); }, Data::Label);
	auto sweep = volumeReslicingAlgorithmMakeSweep(6, tilted);
	for (bool asImageSets : {true, false})
	{
		VolumeReslicingAlgorithm algorithm(labels.get(), sweep.get());
		algorithm.setLabelsAsImageSets(asImageSets);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		// The input must keep its modality, whatever the algorithm does with it while rendering.
		EXPECT_EQ(labels->modality(), Data::Label);
		auto output = algorithm.takeOutput();
		ASSERT_EQ(output.size(), 1);
		auto set = output.extractFirstImage();
		ASSERT_TRUE(set);
		// The flag selects the type of the output: a plain image set when true, an UltrasoundSweep
		// when false.
		EXPECT_EQ(dynamic_cast<UltrasoundSweep*>(set.get()) != nullptr, !asImageSets);
		if (asImageSets)
		{
			EXPECT_EQ(set->modality(), Data::Label);
		}
		ASSERT_EQ(set->size(), 6);
		std::set<int> seen;
		for (int f = 0; f < 6; ++f)
		{
			EXPECT_TRUE(set->matrix(f).isApprox(sweep->matrix(f), 1e-12));
			for (uint8_t v : pixels(*set, f))
				seen.insert(v);
		}
		// The middle class has to appear, otherwise frames full of background would pass the check
		// below. There 0 is accepted for pixels outside the volume.
		EXPECT_TRUE(seen.count(7));
		for (int v : seen)
			EXPECT_TRUE(v == 0 || v == 1 || v == 3 || v == 7) << v;
	}
}

TEST_F(VolumeReslicingTest, ParallelSlicesAroundEachFrame)
{
	auto volume = makeVolume(ramp);
	auto sweep = volumeReslicingAlgorithmMakeSweep(4, tilted);
	sweep->setSelection(Selection({1, 3}));
	VolumeReslicingAlgorithm algorithm(volume.get(), sweep.get());
	algorithm.setSlicesPerFrame(3);
	algorithm.setSliceSpacing(2.0);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto volumes = algorithm.takeOutput().extractFirstImage();
	ASSERT_TRUE(volumes);
	// One volume per selected frame, each with three slices, and not six single images.
	ASSERT_EQ(volumes->size(), 2);
	for (int f = 0; f < 2; ++f)
	{
		const ImageDescriptor& desc = volumes->img(f)->descriptor();
		EXPECT_EQ(desc.dimensions(), Eigen::Vector3i(20, 16, 3));
		EXPECT_DOUBLE_EQ(desc.spacing().z(), 2.0);
		// Output volumes 0 and 1 belong to the selected frames 1 and 3. With an odd slice count
		// the middle slice lies on the frame itself, so the volume takes over the frame's pose
		// unchanged.
		const Eigen::Matrix4d pose = sweep->matrix(f == 0 ? 1 : 3);
		EXPECT_TRUE(volumes->matrix(f).isApprox(pose, 1e-12));
		const std::vector<uint8_t> values = pixels(*volumes, f);
		for (int k = 0; k < 3; ++k)
			for (int y = 2; y < 14; y += 3)
				for (int x = 2; x < 18; x += 3)
				{
					// Slice k lies (k - 1) * 2 mm along the frame's own z axis.
					const Eigen::Vector3d image = desc.pixelToImage(Eigen::Vector3d(x, y, k));
					const Eigen::Vector3d p = (pose * image.homogeneous()).head<3>();
					EXPECT_NEAR(image.z(), (k - 1) * 2.0, 1e-12);
					EXPECT_NEAR(values[static_cast<size_t>((k * 16 + y) * 20 + x)], ramp(p), 1.5);
				}
	}
}

TEST_F(VolumeReslicingTest, GatedSweepTakesEachFrameFromItsPhase)
{
	// Four phases, each volume filled with its own value.
	SharedImageSet phases;
	for (int k = 0; k < 4; ++k)
	{
		auto volume = makeVolume([k](const Eigen::Vector3d&) { return 10.0 * (k + 1); });
		// The temporary set ends with this iteration; the shared image lives on in phases.
		phases.add(volume->getShared(0));
	}
	phases.setModality(Data::Ultrasound);
	auto sweep = volumeReslicingAlgorithmMakeSweep(8, tilted);
	// Phases are spread evenly over the four volumes, so phase * 4 gives the volume: 0.5 selects
	// volume 2 with the value 30. Phases repeat and run out of order, so picking volumes by frame
	// index would fail from frame 4 on.
	sweep->components().add(std::make_unique<GatingMetadata>(std::vector<double>{0.0, 0.25, 0.5, 0.75, 0.5, 0.0, 0.75, 0.25}));
	ASSERT_TRUE(VolumeReslicingAlgorithm::createCompatible(DataList{&phases, sweep.get()}, nullptr));
	VolumeReslicingAlgorithm algorithm(&phases, sweep.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	auto resliced = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(resliced);
	const int expected[8] = {10, 20, 30, 40, 30, 10, 40, 20};
	for (int f = 0; f < 8; ++f)
		EXPECT_EQ(pixels(*resliced, f)[8 * 20 + 10], expected[f]) << "frame " << f;
}

TEST_F(VolumeReslicingTest, ConvertToSweepReslicesAVolumeAlongTracking)
{
	// 100 mm cube at 1 mm: frames as wide as its diagonal, 174 pixels.
	ImageDescriptor desc(5121, 100, 100, 100, 1);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	// With one value throughout, any point well inside the cube must give 90, however the frame is
	// turned.
	std::fill(image->pointer(), image->pointer() + desc.numberOfValues(), uint8_t(90));
	SharedImageSet volume;
	volume.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	volume.setModality(Data::Ultrasound);
	TrackingSequence tracking;
	for (int i = 0; i < 5; ++i)
		tracking.add(Pose::eulerToMat(Eigen::Vector3d(0, 0, 10.0 * i - 20.0), Eigen::Vector3d(0, 5.0 * i, 0)));

	ASSERT_TRUE(ConvertToSweep::createCompatible(DataList{&volume, &tracking}, nullptr));
	ConvertToSweep convert(&volume, &tracking);
	convert.compute();
	ASSERT_EQ(convert.status(), Algorithm::Success);
	auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 5);
	EXPECT_EQ(sweep->selection().size(), 5);
	for (int f = 0; f < 5; ++f)
	{
		// The diagonal is 100 * sqrt(3) = 173.2 mm, rounded up to 174 pixels of 1 mm.
		EXPECT_EQ(sweep->img(f)->descriptor().dimensions(), Eigen::Vector3i(174, 174, 1));
		EXPECT_TRUE(sweep->img(f)->descriptor().spacing().isApprox(Eigen::Vector3d::Ones()));
		EXPECT_TRUE(sweep->matrix(f).isApprox(tracking.matrix(f), 1e-12));
		const std::vector<uint8_t> values = pixels(*sweep, f);
		// The frame centre lies inside the cube, the corners outside.
		EXPECT_EQ(values[87 * 174 + 87], 90);
		// The corner is 86.5 mm from the frame centre along y, and turning about y does not change
		// that. The cube ends at 50 mm, so the background value 0 is expected.
		EXPECT_EQ(values[0], 0);
	}
}

TEST_F(VolumeReslicingTest, ConvertToSweepGivesTimedFramesTheirTrackingTimes)
{
	// A volume carrying a timed tracking that the sweep samples by time.
	ImageDescriptor desc(5126, 20, 20, 20, 1);
	TrackedSharedImageSet volume;
	volume.add(std::make_shared<SharedImage>(desc));
	volume.setModality(Data::Ultrasound);
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 4; ++i)
		tracking->add(Pose::eulerToMat(Eigen::Vector3d(0, 0, 3.0 * i), Eigen::Vector3d::Zero()), 10.0 + i);
	volume.addTracking(std::move(tracking));
	// Switches the volume to lookup by time; the resulting sweep is expected to work by time as
	// well.
	volume.setUseTimestamps(true);

	// No separate tracking is passed, so the poses have to come from the one the volume carries.
	ConvertToSweep convert(&volume);
	convert.compute();
	ASSERT_EQ(convert.status(), Algorithm::Success);
	auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 4);
	EXPECT_TRUE(sweep->useTimestamps());
	for (int f = 0; f < 4; ++f)
	{
		EXPECT_DOUBLE_EQ(sweep->timestamp(f), 10.0 + f);
		// Tracking sample f has time 10 + f and z = 3 * f, so a frame given the wrong time would
		// also show the wrong depth.
		EXPECT_NEAR(sweep->matrix(f)(2, 3), 3.0 * f, 1e-9);
	}
}

}    // namespace
}    // namespace Talvoren::US

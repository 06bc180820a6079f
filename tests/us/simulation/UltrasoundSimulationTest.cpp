/*
 * Checks UltrasoundSimulation on small inputs built in memory: one helper fills a voxel volume,
 * another builds a tracked sweep over it. The tests cover two ways of placing the simulated frame:
 * without a sweep the slice from setSlice places it, and with one the sweep's focused frame does,
 * until a spline-built sweep takes over from the slice. A test configures the simulation, calls
 * compute or computeSweep, and then reads the status, geometry or downloaded pixels. Pixel
 * comparisons are exact, so they rely on repeated renders of the same frame and settings giving
 * identical values.
 */
#include "us/simulation/UltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Spline.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Talvoren::US {
namespace {

constexpr int kUltrasoundSimulationVolume = 32;
constexpr int kUltrasoundSimulationFrame = 64;

// 32^3 voxels of 2 mm centred on the origin, with structure in every direction.
std::unique_ptr<SharedImageSet> ultrasoundSimulationMakeVolume()
{
	ImageDescriptor desc(5121, kUltrasoundSimulationVolume, kUltrasoundSimulationVolume, kUltrasoundSimulationVolume, 1);
	desc.setSpacing(Eigen::Vector3d(2, 2, 2), true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	// The terms add up to between 0 and 262 (100 + 60 + 40 + 2 * 31), so only the upper end needs
	// clamping before the cast to a byte; without it, bright voxels at high k would wrap to dark.
	// Voxel (0, 0, 0) gets 100 + 0 + 40 + 0 = 140.
	for (int k = 0; k < kUltrasoundSimulationVolume; ++k)
		for (int j = 0; j < kUltrasoundSimulationVolume; ++j)
			for (int i = 0; i < kUltrasoundSimulationVolume; ++i)
				image->pointer()[(size_t(k) * kUltrasoundSimulationVolume + j) * kUltrasoundSimulationVolume + i] =
					uint8_t(std::min(255.0, 100 + 60 * std::sin(i / 3.0) + 40 * std::cos(j / 4.0) + 2 * k));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	set->setModality(Data::CT);
	return set;
}

// 20 tracked, timestamped frames of 64 x 64 pixels of 0.5 mm moving through the volume.
std::unique_ptr<UltrasoundSweep> ultrasoundSimulationMakeSweep(int frames = 20)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < frames; ++i)
	{
		// The pixels are never written here, because the tests use these frames for their size,
		// spacing, pose and time, not their content.
		ImageDescriptor desc(5121, kUltrasoundSimulationFrame, kUltrasoundSimulationFrame, 1, 1);
		desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(desc))));
		// One pose is added per image, so pose i belongs to frame i. The last component runs from
		// -15 at frame 0 through 0 at frame 10 to 13.5 at frame 19, which stays inside the
		// volume's 32 mm half extent.
		tracking->add(Pose::eulerToMat(Eigen::Vector3d(0.0, 0.0, 2.0 * i), Eigen::Vector3d(0.0, 0.0, 1.5 * (i - 10))));
		sweep->setTimestamp(100.0 + 0.05 * i, i);
	}
	sweep->addTracking(std::move(tracking));
	// The frame is 64 * 0.5 = 32 mm on each side, so the 28 by 30 mm geometry fits inside it, and
	// the offset of -16 is half the frame height.
	auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	geometry->setWidth(28.0);
	geometry->setDepth(30.0);
	geometry->setOffset(Eigen::Vector2d(0.0, -16.0));
	geometry->setTopDown(true);
	sweep->setFrameGeometry(std::move(geometry));
	Selection selection = Selection::fromAll(frames);
	selection.setFocus(7);
	sweep->setSelection(selection);
	return sweep;
}

// Downloads the image from GL and reinterprets its bytes as floats, so it suits float images only;
// a remainder shorter than one float would be dropped. The result is a copy that stays valid after
// the image is replaced.
std::vector<float> pixelsOf(const SharedImage* image)
{
	const std::vector<unsigned char> bytes = const_cast<SharedImage*>(image)->gl()->download();
	std::vector<float> values(bytes.size() / sizeof(float));
	std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
	return values;
}

Eigen::Vector3d spacingOf(const SharedImage* image) { return image->descriptor().spacing(); }

class UltrasoundSimulationTest : public Talvoren::Test::GlTest
{
	// GoogleTest builds a new fixture for each test, so this member exists before the test body
	// starts and until after it ends.
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(UltrasoundSimulationTest, SliceDrivenFramesFollowTheSliceAndItsExtent)
{
	auto volume = ultrasoundSimulationMakeVolume();
	// A pose other than identity lets the checks below tell the volume's pose from a default one.
	volume->setMatrix(Pose::eulerToMat(Eigen::Vector3d(0, 0, 10), Eigen::Vector3d(1, 2, 3)));
	UltrasoundSimulation simulation(volume.get(), nullptr);
	EXPECT_EQ(simulation.takeOutput().size(), 0u) << "no result yet";
	EXPECT_NE(simulation.syntheticSweepAlgorithm(), nullptr);

	simulation.compute();
	ASSERT_EQ(simulation.status(), Algorithm::Success);
	ASSERT_NE(simulation.result(), nullptr);
	EXPECT_EQ(simulation.result()->descriptor().width(), 480);
	EXPECT_EQ(simulation.result()->descriptor().height(), 480);
	// Spacing is twice the half extent divided by the pixel count, so before any setSlice the half
	// extents are 25 and 40. The slice of 60 by 40 set later gives 120 / 480 = 0.25 and 80 / 480.
	EXPECT_TRUE(spacingOf(simulation.result()).head<2>().isApprox(Eigen::Vector2d(50.0 / 480, 80.0 / 480)));
	EXPECT_TRUE(simulation.currentSlice().matrix().isApprox(volume->matrix())) << "at the volume's own pose";
	EXPECT_FALSE(simulation.sliceChanged());

	const Eigen::Matrix4d pose = Pose::eulerToMat(Eigen::Vector3d(0, 90, 0), Eigen::Vector3d(0, 0, 4));
	simulation.setSlice(Slice(pose, 60.0, 40.0));
	EXPECT_TRUE(simulation.sliceChanged());
	EXPECT_TRUE(simulation.currentSlice().matrix().isApprox(pose)) << "the view's plane in the world, not moved by the volume's pose";
	simulation.compute();
	EXPECT_TRUE(spacingOf(simulation.result()).head<2>().isApprox(Eigen::Vector2d(120.0 / 480, 80.0 / 480)));
	EXPECT_FALSE(simulation.sliceChanged());
	simulation.setSlice(Slice(pose, 60.0, 41.0));
	EXPECT_TRUE(simulation.sliceChanged()) << "a new size alone";

	// The output is a copy: the algorithm keeps its own result.
	OwningDataList output = simulation.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_NE(simulation.result(), nullptr);
}

TEST_F(UltrasoundSimulationTest, SweepDrivenSimulatesFocusFramesAndWholeSweeps)
{
	auto volume = ultrasoundSimulationMakeVolume();
	auto sweep = ultrasoundSimulationMakeSweep();
	UltrasoundSimulation simulation(volume.get(), sweep.get());
	EXPECT_EQ(simulation.syntheticSweepAlgorithm(), nullptr);
	simulation.setSlice(Slice(Pose::eulerToMat(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(9, 9, 9)), 60.0, 40.0));
	// 64 pixels * 0.5 mm / 2 = 16, whereas the slice just set would give 60 and 40.
	EXPECT_DOUBLE_EQ(simulation.currentSlice().halfWidth(), 16.0) << "the sweep's frame, not the slice";
	EXPECT_DOUBLE_EQ(simulation.currentSlice().halfHeight(), 16.0);

	std::vector<std::vector<float>> single;
	for (int i : {0, 7, 19})
	{
		// The selection is copied, changed and written back to the sweep. The simulation is not
		// told directly, so sliceChanged has to notice the moved focus by itself.
		Selection s = sweep->selection();
		s.setFocus(i);
		sweep->setSelection(s);
		EXPECT_TRUE(simulation.sliceChanged()) << i;
		simulation.compute();
		EXPECT_FALSE(simulation.sliceChanged());
		single.push_back(pixelsOf(simulation.result()));
	}
	// The loop left the focus on 19, the last frame. Moving it to 7 lets the later focus check
	// tell a restored focus from one left where a pass over the frames ends.
	Selection s = sweep->selection();
	s.setFocus(7);
	sweep->setSelection(s);

	// computeSweep returns a raw pointer that the caller owns, hence the unique_ptr.
	std::unique_ptr<UltrasoundSweep> simulated(simulation.computeSweep());
	ASSERT_NE(simulated, nullptr);
	EXPECT_EQ(simulation.status(), Algorithm::Success);
	ASSERT_EQ(simulated->size(), 20);
	EXPECT_EQ(sweep->focus(), 7) << "the input's focus is restored";
	EXPECT_EQ(simulated->selection().size(), 20);
	ASSERT_EQ(simulated->numTracking(), 1);
	EXPECT_EQ(simulated->tracking(0)->size(), 20);
	EXPECT_TRUE(simulated->frameGeometry().isLinear());
	EXPECT_DOUBLE_EQ(simulated->frameGeometry().depth(), 30.0);
	for (int i = 0; i < 20; ++i)
	{
		EXPECT_DOUBLE_EQ(simulated->timestamp(i), sweep->timestamp(i));
		EXPECT_TRUE(simulated->matrix(i).isApprox(sweep->matrix(i))) << i;
	}
	// k steps through the stored single renders in the order they were made. Exact equality also
	// requires the noise of a frame to be the same whether it is rendered alone or as part of a
	// sweep.
	int k = 0;
	for (int i : {0, 7, 19})
	{
		EXPECT_EQ(pixelsOf(simulated->get(i)), single[size_t(k++)]) << "frame " << i;
	}
	// Something was simulated: frames differ along the sweep.
	EXPECT_NE(single[0], single[1]);
}

TEST_F(UltrasoundSimulationTest, SweepsAlongSplinesReplaceTheSliceOnlyWhenTheSplinesAreValid)
{
	auto volume = ultrasoundSimulationMakeVolume();
	UltrasoundSimulation simulation(volume.get(), nullptr);
	simulation.compute();
	{
		// The sink lives only in this block, so it captures just the error from the failed
		// computeSweep.
		Log::CaptureSink capture(Log::Error);
		EXPECT_EQ(simulation.computeSweep(), nullptr);
		EXPECT_TRUE(capture.contains(Log::Error, "Splines are not defined correctly."));
	}
	EXPECT_EQ(simulation.status(), Algorithm::Error);
	EXPECT_EQ(simulation.sweep(), nullptr) << "nothing else changed";
	// After the failure the slice must still be in control, so a new one has to register as a
	// change.
	simulation.setSlice(Slice(Eigen::Matrix4d::Identity(), 10.0, 10.0));
	EXPECT_TRUE(simulation.sliceChanged());

	// Both splines run from x = -10 to 10 at z = 0 and lie 40 apart in y, within the volume.
	const Spline transducer({Eigen::Vector3d(-10, -20, 0), Eigen::Vector3d(10, -20, 0)});
	const Spline direction({Eigen::Vector3d(-10, 20, 0), Eigen::Vector3d(10, 20, 0)});
	simulation.syntheticSweepAlgorithm()->setTransducerSpline(&transducer);
	simulation.syntheticSweepAlgorithm()->setDirectionSpline(&direction);
	simulation.syntheticSweepAlgorithm()->frameCount = 4;
	std::unique_ptr<UltrasoundSweep> simulated(simulation.computeSweep());
	ASSERT_NE(simulated, nullptr);
	EXPECT_EQ(simulation.status(), Algorithm::Success);
	EXPECT_EQ(simulated->size(), 4);
	// Two sweeps exist now: the simulated one returned to the caller, and the synthetic one kept
	// by the simulation as its new driving input.
	ASSERT_NE(simulation.sweep(), nullptr);
	EXPECT_EQ(simulation.sweep()->size(), 4);
	EXPECT_EQ(simulation.sweep()->selection().size(), 4);

	// From now on the synthetic sweep drives: slices change nothing.
	const Eigen::Matrix4d before = simulation.currentSlice().matrix();
	simulation.setSlice(Slice(Pose::eulerToMat(Eigen::Vector3d(30, 0, 0), Eigen::Vector3d::Zero()), 5.0, 5.0));
	EXPECT_TRUE(simulation.currentSlice().matrix().isApprox(before));
	simulation.compute();
	EXPECT_EQ(simulation.status(), Algorithm::Success);
	// Slice-driven results are 480 wide, so 128 shows that the frame size now comes from the
	// synthetic sweep.
	EXPECT_EQ(simulation.result()->descriptor().width(), 128);
}

TEST_F(UltrasoundSimulationTest, SettingsAndParameters)
{
	auto volume = ultrasoundSimulationMakeVolume();
	auto blood = ultrasoundSimulationMakeVolume();
	UltrasoundSimulation plain(volume.get(), nullptr);
	Properties written;
	plain.configuration(&written);
	float value = 0.0f;
	for (const auto& [key, expected] : std::vector<std::pair<std::string, float>>{
			 {"attenuation", 0.1f}, {"gain", 0.5f}, {"noiseStrength", 0.2f}, {"noiseSize", 0.5f}})
	{
		// value is reused for every key, so a missing key has to stop the test here; otherwise the
		// previous key's number would be compared.
		ASSERT_TRUE(written.param(key, value)) << key;
		EXPECT_FLOAT_EQ(value, expected) << key;
	}
	EXPECT_FALSE(written.param("maskSuppressionFactor", value)) << "only with a third input";
	EXPECT_NE(written.subProperties("SyntheticUltrasoundSweepAlgorithm"), nullptr);

	Properties some;
	some.setParam("gain", 0.25f);
	some.setParam("maskSuppressionFactor", 0.6f);
	some.subProperties("SyntheticUltrasoundSweepAlgorithm", true)->setParam("frameCount", 7);
	plain.configure(&some);
	// A null configuration must leave everything as it was, which the checks below confirm because
	// they run after this call.
	plain.configure(nullptr);
	float attenuation, gain, noiseStrength, noiseSize;
	plain.parameters(attenuation, gain, noiseStrength, noiseSize);
	EXPECT_FLOAT_EQ(gain, 0.25f);
	EXPECT_FLOAT_EQ(attenuation, 0.1f) << "absent keys keep their values";
	EXPECT_EQ(plain.syntheticSweepAlgorithm()->frameCount, 7);
	EXPECT_FLOAT_EQ(plain.simulator().gain, 0.25f) << "configured values reach the simulator";
	EXPECT_FLOAT_EQ(plain.simulator().attenuation, 0.1f);

	UltrasoundSimulation withBlood(volume.get(), nullptr, blood.get());
	withBlood.configure(&some);
	Properties again;
	withBlood.configuration(&again);
	ASSERT_TRUE(again.param("maskSuppressionFactor", value));
	EXPECT_FLOAT_EQ(value, 0.6f);

	// Every argument differs from the others, so two swapped parameters would show up in the
	// checks.
	plain.setParameters(0.35f, 0.4f, 0.3f, 0.7f, 0.9f, 3);
	const GlUltrasoundSimulation& simulator = plain.simulator();
	EXPECT_FLOAT_EQ(simulator.attenuation, 0.35f);
	EXPECT_FLOAT_EQ(simulator.gain, 0.4f);
	EXPECT_FLOAT_EQ(simulator.noiseAmp, 0.3f);
	EXPECT_FLOAT_EQ(simulator.noiseSize, 0.7f);
	EXPECT_FLOAT_EQ(simulator.bloodSuppression, 0.9f);
	EXPECT_EQ(simulator.gradientHalfKernelSize, 3);
}

// A configured attenuation of 0 (the host's "--set attenuation=0") renders
// the extraction, as setting the parameters directly does, even though the
// simulator was built for the default non-zero attenuation.
TEST_F(UltrasoundSimulationTest, ConfiguredAttenuationZeroRendersTheExtraction)
{
	auto volume = ultrasoundSimulationMakeVolume();
	auto sweep = ultrasoundSimulationMakeSweep();
	UltrasoundSimulation direct(volume.get(), sweep.get());
	// The gain, noise strength and noise size repeat the defaults, so that attenuation is the
	// setting that differs from the untouched instance below.
	direct.setParameters(0.f, 0.5f, 0.2f, 0.5f, 0.8f, 5);
	direct.compute();
	ASSERT_NE(direct.result(), nullptr);
	UltrasoundSimulation configured(volume.get(), sweep.get());
	// This first compute has to come before configure, so that the simulator has already rendered
	// with non-zero attenuation when the value changes to 0.
	configured.compute();
	ASSERT_NE(configured.result(), nullptr);
	const std::vector<float> simulated = pixelsOf(configured.result());
	Properties zero;
	zero.setParam("attenuation", 0.f);
	configured.configure(&zero);
	configured.compute();
	ASSERT_NE(configured.result(), nullptr);
	const std::vector<float> extracted = pixelsOf(configured.result());
	// Shows that the new attenuation changed the picture at all, before the result is matched with
	// the directly configured one.
	EXPECT_NE(extracted, simulated);
	EXPECT_EQ(extracted, pixelsOf(direct.result()));
}

// Uses plain TEST without the GL fixture, since it only checks input lists and the constructor's
// argument check and renders nothing.
TEST(UltrasoundSimulation, CompatibleWithAVolumeAndAtMostOneSweep)
{
	auto volume = ultrasoundSimulationMakeVolume();
	auto sweep = ultrasoundSimulationMakeSweep(2);
	SharedImageSet plain;
	struct Case
	{
		DataList data;
		bool compatible;
	};
	// The volume has to come first, and a second input has to be a sweep: an ordinary image set
	// there is refused, as is a second sweep in third place.
	const Case cases[] = {
		{{}, false},
		{{volume.get()}, true},
		{{volume.get(), sweep.get()}, true},
		{{sweep.get()}, false},
		{{volume.get(), &plain}, false},
		{{volume.get(), sweep.get(), sweep.get()}, false},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(UltrasoundSimulation::createCompatible(c.data), c.compatible) << c.data.size();
	}
	// A volume is mandatory, so the constructor throws rather than creating an object without one.
	EXPECT_THROW(UltrasoundSimulation(nullptr, nullptr), std::invalid_argument);
}

}    // namespace
}    // namespace Talvoren::US

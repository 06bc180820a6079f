#include "us/simulation/GlUltrasoundSimulation.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Log.h"
#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DenseDeformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LC2.h"
#include "sdk/lib/MetaImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace Talvoren::US {
namespace {

constexpr int kGlUltrasoundSimulationVolume = 64;
constexpr int kGlUltrasoundSimulationFrame = 64;
constexpr double kFrameSpacing = 0.5;

using Field = std::function<double(const Eigen::Vector3d&)>;

// 64^3 voxels of 1 mm centred on the world origin, values in 0 ... 255.
std::unique_ptr<SharedImageSet> glUltrasoundSimulationMakeVolume(const Field& value)
{
	ImageDescriptor desc(5121, kGlUltrasoundSimulationVolume, kGlUltrasoundSimulationVolume, kGlUltrasoundSimulationVolume, 1);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	for (int k = 0; k < kGlUltrasoundSimulationVolume; ++k)
		for (int j = 0; j < kGlUltrasoundSimulationVolume; ++j)
			for (int i = 0; i < kGlUltrasoundSimulationVolume; ++i)
			{
				const double v = value(desc.pixelToImage(Eigen::Vector3d(i, j, k)));
				image->pointer()[(size_t(k) * kGlUltrasoundSimulationVolume + j) * kGlUltrasoundSimulationVolume + i] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	set->setModality(Data::CT);
	return set;
}

double smooth(const Eigen::Vector3d& p)
{
	return 128.0 + 60.0 * std::sin(p.x() / 7.0) + 40.0 * std::cos(p.y() / 9.0) + 0.8 * p.z();
}

// A sweep along an arc: each frame turns a little further about the
// elevation axis and moves on, so no two frames are parallel.
Eigen::Matrix4d curved(int i)
{
	return Pose::eulerToMat(Eigen::Vector3d(-6.0 + 0.6 * i, 1.5 * std::sin(0.3 * i), -3.0 + 0.3 * i),
	                        Eigen::Vector3d(4.0 * (i - 10), 8.0, 5.0 - 0.5 * i));
}

std::unique_ptr<FrameGeometry> fan(bool convex)
{
	ImageDescriptor desc(5121, kGlUltrasoundSimulationFrame, kGlUltrasoundSimulationFrame, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kFrameSpacing, kFrameSpacing, 1.0), true);
	std::unique_ptr<FrameGeometry> g;
	if (convex)
	{
		auto c = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
		c->setShortRadius(10.0);
		c->setLongRadius(40.0);
		c->setOpeningAngle(30.0);
		g = std::move(c);
	}
	else
	{
		auto l = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		l->setWidth(kGlUltrasoundSimulationFrame * kFrameSpacing);
		l->setDepth(kGlUltrasoundSimulationFrame * kFrameSpacing);
		g = std::move(l);
	}
	g->setOffset(Eigen::Vector2d(0.0, -0.5 * kGlUltrasoundSimulationFrame * kFrameSpacing));
	g->setTopDown(true);
	g->setImgDesc(desc);
	return g;
}

// Frames of 64 x 64 pixels of 0.5 mm, tracked by index; `frameValue` gives
// the real frames' pixels (0 when not given).
std::unique_ptr<UltrasoundSweep> glUltrasoundSimulationMakeSweep(int frames, const std::function<Eigen::Matrix4d(int)>& pose, bool convex,
                                           const std::function<uint8_t(int, int, int)>& frameValue = {})
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		ImageDescriptor desc(5121, kGlUltrasoundSimulationFrame, kGlUltrasoundSimulationFrame, 1, 1);
		desc.setSpacing(Eigen::Vector3d(kFrameSpacing, kFrameSpacing, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		for (int y = 0; y < kGlUltrasoundSimulationFrame; ++y)
			for (int x = 0; x < kGlUltrasoundSimulationFrame; ++x)
				image->pointer()[y * kGlUltrasoundSimulationFrame + x] = frameValue ? frameValue(i, x, y) : 0;
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(pose(i));
	}
	sweep->addTracking(std::move(tracking));
	sweep->setFrameGeometry(*fan(convex));
	return sweep;
}

// The volume's value at a world point by trilinear interpolation on the
// CPU, normalised to 0 ... 1; false near the border.
bool volumeAt(const SharedImageSet& volume, const Eigen::Vector3d& world, double& value)
{
	const MemImage* mem = volume.get(0)->mem();
	const Eigen::Vector3d image = (volume.matrix(0).inverse() * world.homogeneous()).head<3>();
	const Eigen::Vector3d p = mem->descriptor().imageToPixel(image);
	if ((p.array() < 1.0).any() || (p.array() > kGlUltrasoundSimulationVolume - 2.0).any())
		return false;
	value = mem->interpolatedValue(p) / 255.0;
	return true;
}

Eigen::Vector3d worldOf(const SharedImage& output, const Eigen::Matrix4d& pose, int x, int y)
{
	const Eigen::Vector3d image = output.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0.0));
	return (pose * image.homogeneous()).head<3>();
}

std::vector<float> glUltrasoundSimulationPixels(SharedImage& image)
{
	const std::vector<unsigned char> bytes = image.gl()->download();
	std::vector<float> values(bytes.size() / sizeof(float));
	std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
	return values;
}

void focusOn(UltrasoundSweep& sweep, int frame)
{
	Selection selection = Selection::fromAll(sweep.size());
	selection.setFocus(frame);
	sweep.setSelection(selection);
}

class GlUltrasoundSimulationTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(GlUltrasoundSimulationTest, ExtractionAgreesWithTrilinearSamplingAtEveryFramePose)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	for (const bool convex : {false, true})
		for (const int downsampling : {1, 2})
		{
			SCOPED_TRACE(::testing::Message() << (convex ? "convex" : "linear") << " downsampling " << downsampling);
			auto sweep = glUltrasoundSimulationMakeSweep(20, curved, convex);
			auto fanMask = std::make_unique<FanMask>(sweep->frameGeometry());
			GlUltrasoundSimulation sim(volume.get(), sweep.get());
			sim.setDownsampling(downsampling);
			sim.multiFrame = false;
			double worst = 0.0;
			int compared = 0, outsideFan = 0;
			for (int frame = 0; frame < sweep->size(); ++frame)
			{
				focusOn(*sweep, frame);
				sim.simulate();
				SharedImage* out = sim.resultImage();
				ASSERT_NE(out, nullptr);
				ASSERT_EQ(out->descriptor().width(), kGlUltrasoundSimulationFrame / downsampling);
				const std::vector<float> values = glUltrasoundSimulationPixels(*out);
				const int w = out->descriptor().width();
				for (int y = 0; y < out->descriptor().height(); ++y)
					for (int x = 0; x < w; ++x)
					{
						const float* px = &values[size_t(y * w + x) * 4];
						if (downsampling == 1 && !fanMask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()))
						{
							// Outside the fan nothing is drawn and nothing weighed.
							EXPECT_EQ(px[0], 0.f);
							EXPECT_EQ(px[3], 0.f);
							++outsideFan;
							continue;
						}
						if (px[3] == 0.f)
							continue;
						double expected = 0.0;
						if (!volumeAt(*volume, worldOf(*out, sweep->matrix(frame), x, y), expected))
							continue;
						worst = std::max(worst, std::abs(expected - px[0]));
						++compared;
					}
			}
			EXPECT_LE(worst, 1.0 / 255.0);
			EXPECT_GT(compared, 20 * (kGlUltrasoundSimulationFrame / downsampling) * (kGlUltrasoundSimulationFrame / downsampling) / 3);
			if (convex && downsampling == 1)
			{
				EXPECT_GT(outsideFan, 0);
			}
		}
}

// Row means of channel 0 of a single frame looking straight down the
// volume's y axis.
std::vector<double> rowMeans(SharedImage& image)
{
	const std::vector<float> values = glUltrasoundSimulationPixels(image);
	const int w = image.descriptor().width(), h = image.descriptor().height(), c = image.descriptor().channels();
	std::vector<double> means(size_t(h), 0.0);
	for (int y = 0; y < h; ++y)
	{
		for (int x = w / 4; x < 3 * w / 4; ++x)
			means[size_t(y)] += values[size_t(y * w + x) * c];
		means[size_t(y)] /= w / 2;
	}
	return means;
}

Eigen::Matrix4d straight(int) { return Eigen::Matrix4d::Identity(); }

std::vector<double> simulateRows(SharedImageSet& volume, float attenuation, float gain, float noise = 0.f)
{
	auto sweep = glUltrasoundSimulationMakeSweep(1, straight, false);
	GlUltrasoundSimulation sim(&volume, sweep.get());
	sim.setDownsampling(1);
	sim.setAttenuation(attenuation);
	sim.gain = gain;
	sim.noiseAmp = noise;
	sim.simulationMode = true;
	sim.multiFrame = false;
	sim.simulate();
	return rowMeans(*sim.resultImage());
}

// Extraction and simulation are different programs: a simulator that has
// rendered once must still follow a later switch of the attenuation to or
// from zero, and render what a fresh simulator at that value renders.
TEST_F(GlUltrasoundSimulationTest, AttenuationSwitchesBetweenExtractionAndSimulationAfterRendering)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	auto sweep = glUltrasoundSimulationMakeSweep(1, straight, true);
	auto render = [&](GlUltrasoundSimulation& sim, float attenuation) {
		sim.setAttenuation(attenuation);
		sim.simulate();
		return glUltrasoundSimulationPixels(*sim.resultImage());
	};
	auto fresh = [&](float attenuation) {
		GlUltrasoundSimulation sim(volume.get(), sweep.get());
		sim.setDownsampling(1);
		sim.simulationMode = true;
		sim.multiFrame = false;
		return render(sim, attenuation);
	};
	const std::vector<float> extracted = fresh(0.f);
	const std::vector<float> simulated = fresh(0.3f);
	ASSERT_NE(extracted, simulated);
	{
		// The extracted frame is the first channel of the four-channel output.
		GlUltrasoundSimulation plain(volume.get(), sweep.get());
		plain.setDownsampling(1);
		plain.multiFrame = false;
		plain.simulate();
		const std::vector<float> channels = glUltrasoundSimulationPixels(*plain.resultImage());
		ASSERT_EQ(channels.size(), 4 * extracted.size());
		int differing = 0;
		for (size_t i = 0; i < extracted.size(); ++i)
			differing += extracted[i] != channels[4 * i];
		EXPECT_EQ(differing, 0);
		EXPECT_GT(*std::max_element(extracted.begin(), extracted.end()), 0.1f);
	}

	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setDownsampling(1);
	sim.simulationMode = true;
	sim.multiFrame = false;
	EXPECT_EQ(render(sim, 0.3f), simulated);
	EXPECT_EQ(render(sim, 0.f), extracted) << "from simulation to extraction";
	EXPECT_EQ(render(sim, 0.3f), simulated) << "and back";
}

TEST_F(GlUltrasoundSimulationTest, ReflectionAtAStepAttenuationAndGain)
{
	// A step from 60 to `below` at 4 mm depth below the frame's centre: row
	// 40 of the frame (rows of 0.5 mm from -16 mm).
	auto stepVolume = [](double below) { return glUltrasoundSimulationMakeVolume([below](const Eigen::Vector3d& p) { return p.y() < 4.0 ? 60.0 : below; }); };
	double previousPeak = 0.0;
	for (const double below : {120.0, 200.0})
	{
		auto volume = stepVolume(below);
		const std::vector<double> rows = simulateRows(*volume, 0.3f, 0.5f);
		const auto peak = std::max_element(rows.begin(), rows.end());
		const int peakRow = int(peak - rows.begin());
		// The voxel boundary lies between voxels of centres 3.5 and 4.5 mm;
		// the frame's rows cross it at row 39 or 40.
		EXPECT_NEAR(peakRow, 40, 1) << below;
		EXPECT_GT(*peak, previousPeak) << "a larger contrast reflects more";
		previousPeak = *peak;
		EXPECT_LT(rows[size_t(peakRow + 3)], *peak) << "darker below the step";
	}

	// Homogeneous tissue: row means fall exponentially with depth, at a rate
	// that follows the attenuation.
	auto uniform = glUltrasoundSimulationMakeVolume([](const Eigen::Vector3d&) { return 150.0; });
	auto slope = [&](float attenuation) {
		const std::vector<double> rows = simulateRows(*uniform, attenuation, 1.0f);
		double sx = 0, sy = 0, sxx = 0, sxy = 0;
		const int n = 50;
		for (int y = 5; y < 5 + n; ++y)
		{
			const double ly = std::log(rows[size_t(y)]);
			sx += y;
			sy += ly;
			sxx += double(y) * y;
			sxy += y * ly;
		}
		return (n * sxy - sx * sy) / (n * sxx - sx * sx);
	};
	const double s1 = slope(0.4f), s2 = slope(0.8f);
	EXPECT_LT(s1, 0.0);
	EXPECT_NEAR(s2 / s1, 2.0, 0.1);

	// Gain scales the echo until it saturates at 1.
	const std::vector<double> g1 = simulateRows(*uniform, 0.4f, 0.5f), g2 = simulateRows(*uniform, 0.4f, 1.0f);
	EXPECT_NEAR(g2[10] / g1[10], 2.0, 1e-3);
	const std::vector<double> saturated = simulateRows(*uniform, 0.4f, 1000.0f);
	EXPECT_DOUBLE_EQ(saturated[10], 1.0);

	// Without noise two runs agree exactly; noise changes the frame.
	EXPECT_EQ(simulateRows(*uniform, 0.4f, 0.5f), g1);
	EXPECT_NE(simulateRows(*uniform, 0.4f, 0.5f, 0.5f), g1);
}

TEST_F(GlUltrasoundSimulationTest, SimulatedPixelsOutsideTheFanAreZero)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	auto sweep = glUltrasoundSimulationMakeSweep(1, straight, true);
	FanMask mask(sweep->frameGeometry());
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setDownsampling(1);
	sim.setAttenuation(0.5f);
	sim.simulationMode = true;
	sim.multiFrame = false;
	sim.simulate();
	const std::vector<float> values = glUltrasoundSimulationPixels(*sim.resultImage());
	int inside = 0;
	for (int y = 0; y < kGlUltrasoundSimulationFrame; ++y)
		for (int x = 0; x < kGlUltrasoundSimulationFrame; ++x)
		{
			const float v = values[size_t(y * kGlUltrasoundSimulationFrame + x)];
			if (!mask.maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()))
				EXPECT_EQ(v, 0.f) << x << " " << y;
			else
				inside += v > 0.f;
		}
	EXPECT_GT(inside, 500);
}


// A sweep whose frames are the volume cut at their poses on the CPU.
std::unique_ptr<UltrasoundSweep> reslicedSweep(const SharedImageSet& volume, int frames)
{
	ImageDescriptor desc(5121, kGlUltrasoundSimulationFrame, kGlUltrasoundSimulationFrame, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kFrameSpacing, kFrameSpacing, 1.0), true);
	return glUltrasoundSimulationMakeSweep(frames, curved, false, [&](int i, int x, int y) {
		const Eigen::Vector3d image = desc.pixelToImage(Eigen::Vector3d(x, y, 0.0));
		double v = 0.0;
		volumeAt(volume, (curved(i) * image.homogeneous()).head<3>(), v);
		return uint8_t(std::lround(255.0 * v));
	});
}

// The measures on the CPU over the output's pairs: channel 0 against
// channel 1, weighted by channel 3.
struct Pairs
{
	double sad = 0, ssd = 0, ncc = 0;
};

Pairs cpuMeasures(SharedImage& output)
{
	const std::vector<float> v = glUltrasoundSimulationPixels(output);
	double sw = 0, sa = 0, sb = 0, sad = 0, ssd = 0;
	for (size_t i = 0; i + 3 < v.size(); i += 4)
	{
		const double w = v[i + 3];
		sw += w;
		sa += w * v[i];
		sb += w * v[i + 1];
		sad += w * std::abs(double(v[i]) - v[i + 1]);
		ssd += w * (double(v[i]) - v[i + 1]) * (double(v[i]) - v[i + 1]);
	}
	const double ma = sa / sw, mb = sb / sw;
	double cab = 0, caa = 0, cbb = 0;
	for (size_t i = 0; i + 3 < v.size(); i += 4)
	{
		const double w = v[i + 3];
		cab += w * (v[i] - ma) * (v[i + 1] - mb);
		caa += w * (v[i] - ma) * (v[i] - ma);
		cbb += w * (v[i + 1] - mb) * (v[i + 1] - mb);
	}
	return {-sad / sw, -ssd / sw, cab / std::sqrt(caa * cbb)};
}

TEST_F(GlUltrasoundSimulationTest, SimilarityToTheRealFramesAndItsCpuCheck)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	auto sweep = reslicedSweep(*volume, 20);
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setDownsampling(1);
	ASSERT_TRUE(sim.multiFrame);

	struct Case
	{
		int mode;
		double atLeast;
	};
	const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d shifted = identity;
	shifted.block<3, 1>(0, 3) = Eigen::Vector3d(3.0, 0.0, 0.0);
	for (const Case c : {Case{0, -0.01}, Case{1, -1e-3}, Case{2, 0.99}, Case{3, 0.95}, Case{4, 0.99}, Case{5, 1.2}, Case{6, -100.0}})
	{
		SCOPED_TRACE(c.mode);
		sim.setSimilarityMeasure(c.mode);
		volume->setMatrix(identity, 0);
		const double aligned = sim.simulate();
		EXPECT_TRUE(sim.canEvaluate());
		EXPECT_GE(aligned, c.atLeast);
		EXPECT_NE(sim.statusText.find(", 20 frames,"), std::string::npos) << sim.statusText;
		volume->setMatrix(shifted, 0);
		EXPECT_LT(sim.simulate(), aligned - 1e-4) << "a 3 mm shift lowers the similarity";
	}
	volume->setMatrix(identity, 0);

	// One frame: the value is the measure of the rendered frame against the
	// real one, computed here on the CPU from the output.
	sim.multiFrame = false;
	focusOn(*sweep, 7);
	volume->setMatrix(shifted, 0);
	for (const int mode : {0, 1, 2})
	{
		sim.setSimilarityMeasure(mode);
		const double gpu = sim.simulate();
		const Pairs cpu = cpuMeasures(*sim.resultImage());
		EXPECT_NEAR(gpu, mode == 0 ? cpu.sad : mode == 1 ? cpu.ssd : cpu.ncc, 1e-4) << mode;
	}
	// LC2 of one frame on the GPU against the CPU computation.
	sim.setSimilarityMeasure(4);
	const double lc2Gpu = sim.simulate();
	{
		SharedImage* out = sim.resultImage();
		const ImageDescriptor& d = out->descriptor();
		TypedImage<float> copy(ImageDescriptor(5126, d.width(), d.height(), 1, 4));
		out->gl()->download(copy.pointer());
		EXPECT_NEAR(lc2Gpu, LC2::compute(sim.LC2PatchSize, copy), 1e-3);
		EXPECT_GT(lc2Gpu, 0.5);
	}

	// LC2 on the CPU with every frame gathered: the weighted mean S / W of
	// the frames' values.
	sim.setSimilarityMeasure(4);
	double S = 0.0, W = 0.0;
	for (int frame = 0; frame < sweep->size(); ++frame)
	{
		focusOn(*sweep, frame);
		sim.simulate();
		SharedImage* out = sim.resultImage();
		const ImageDescriptor& d = out->descriptor();
		TypedImage<float> copy(ImageDescriptor(5126, d.width(), d.height(), 1, 4));
		out->gl()->download(copy.pointer());
		double w = 0.0;
		const double v = LC2::compute(sim.LC2PatchSize, copy, nullptr, &w);
		S += v * w;
		W += w;
	}
	sim.multiFrame = true;
	sim.setSimGPU(false);
	EXPECT_NEAR(sim.simulate(), S / W, 1e-9);
	EXPECT_NE(sim.statusText.find(", 20 frames,"), std::string::npos) << sim.statusText;
	// The frames' values are added in frame order: one thread and several
	// give the same value bit for bit (LC2 here, LCC below).
	const int threads = omp_get_max_threads();
	auto onThreads = [&](int n) {
		omp_set_num_threads(n);
		const double value = sim.simulate();
		omp_set_num_threads(threads);
		return value;
	};
	EXPECT_EQ(onThreads(4), onThreads(1));

	// LCC frames gathered for the parallel evaluation give the mean the
	// frames give one by one.
	sim.setSimilarityMeasure(3);
	sim.setSimGPU(true);
	const double immediate = sim.simulate();
	sim.setSimGPU(false);
	EXPECT_NEAR(sim.simulate(), immediate, 1e-9);
	EXPECT_EQ(onThreads(4), onThreads(1));

	// The per-pixel LC2 image: one channel of the output's size, made only
	// by the LC2 measure.
	sim.setLC2DebugOut(true);
	sim.setSimilarityMeasure(2);
	sim.simulate();
	EXPECT_EQ(sim.resultImage(), nullptr);
	sim.setSimilarityMeasure(4);
	sim.simulate();
	SharedImage* lc2 = sim.resultImage();
	ASSERT_NE(lc2, nullptr);
	EXPECT_EQ(lc2->descriptor().channels(), 1);
	EXPECT_EQ(lc2->descriptor().width(), kGlUltrasoundSimulationFrame);
	const MemImage* perPixel = lc2->mem();
	double best = 0.0;
	for (int y = 0; y < kGlUltrasoundSimulationFrame; ++y)
		for (int x = 0; x < kGlUltrasoundSimulationFrame; ++x)
			best = std::max(best, perPixel->valueAsDouble(x, y));
	EXPECT_GT(best, 0.99);
}

TEST_F(GlUltrasoundSimulationTest, FrameLoopThinningAndSettings)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	auto sweep = glUltrasoundSimulationMakeSweep(20, curved, false);
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setSimilarityMeasure(2);
	struct Case
	{
		int maxFrames;
		int frames;
	};
	// The skip grows until the cap holds: 20 -> 10 (skip 1) -> 7 (skip 2).
	const Selection own = sweep->selection();
	for (const Case c : {Case{0, 20}, Case{-1, 20}, Case{20, 20}, Case{10, 10}, Case{7, 7}, Case{1, 1}})
	{
		sim.maxFrames = c.maxFrames;
		sim.simulate();
		EXPECT_NE(sim.statusText.find(", " + std::to_string(c.frames) + (c.frames == 1 ? " frame," : " frames,")), std::string::npos)
		    << c.maxFrames << ": " << sim.statusText;
		EXPECT_EQ(sweep->selection(), own) << "the sweep's own selection stays";
	}

	// Without a measure the loop ends at the first frame and nothing can be
	// evaluated.
	sim.setSimilarityMeasure(7);
	sim.maxFrames = 0;
	sim.simulate();
	EXPECT_FALSE(sim.canEvaluate());
	EXPECT_NE(sim.statusText.find(", 1 frame,"), std::string::npos) << sim.statusText;
	EXPECT_EQ(sim.resultImage()->descriptor().channels(), 1);
	sim.setSimilarityMeasure(2);
	sim.simulate();
	EXPECT_EQ(sim.resultImage()->descriptor().channels(), 4);

	for (const int f : {0, -3})
	{
		sim.setDownsampling(f);
		EXPECT_EQ(sim.downsampling, 1);
	}

	// 79 selected frames evaluate them all; 80 the focus frame only.
	for (const int n : {79, 80})
	{
		auto many = glUltrasoundSimulationMakeSweep(n, straight, false);
		many->setSelection(Selection::fromAll(n));
		GlUltrasoundSimulation s(volume.get(), many.get());
		EXPECT_EQ(s.multiFrame, n < 80) << n;
	}

	// Nothing to render: no frames, no volume images, frames smaller than the
	// downsampling.
	UltrasoundSweep empty;
	SharedImageSet noImages;
	auto tiny = glUltrasoundSimulationMakeSweep(1, straight, false);
	GlUltrasoundSimulation a(volume.get(), &empty), b(&noImages, sweep.get()), c(volume.get(), tiny.get());
	c.setDownsampling(kGlUltrasoundSimulationFrame + 1);
	for (GlUltrasoundSimulation* s : {&a, &b, &c})
	{
		s->setSimilarityMeasure(2);
		EXPECT_EQ(s->simulate(), 0.0);
		EXPECT_FALSE(s->canEvaluate());
		EXPECT_EQ(s->resultImage(), nullptr);
	}
	GlUltrasoundSimulation noVolume(nullptr, sweep.get());
	ASSERT_TRUE(noVolume.simulateSweep(false));
	EXPECT_EQ(noVolume.simulateSweep(false)->size(), 0);

	// The output of an ultrasound volume carries a mask of its zeros.
	GlUltrasoundSimulation fromCt(volume.get(), sweep.get());
	fromCt.simulate();
	ASSERT_NE(fromCt.resultImage(), nullptr);
	EXPECT_EQ(fromCt.resultImage()->mask(), nullptr);
	volume->setModality(Data::Ultrasound);
	GlUltrasoundSimulation fromUltrasound(volume.get(), sweep.get());
	fromUltrasound.simulate();
	ASSERT_NE(fromUltrasound.resultImage()->mask(), nullptr);
	EXPECT_EQ(fromUltrasound.resultImage()->mask()->typeName(), "IntensityMask");
}

// A 3D displacement field over the whole volume, the same at every voxel
// or given per voxel position (mm about the volume's centre).
std::shared_ptr<GlDenseDeformation> volumeField(const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& displacement)
{
	constexpr int n = 8;
	auto field = std::make_shared<GlDenseDeformation>(n, n, n);
	SharedImage* image = field->displacementField();
	image->setSpacing(Eigen::Vector3d::Constant(double(kGlUltrasoundSimulationVolume) / n), true);
	MemImage* mem = image->mem();
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d d = displacement(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z)));
				for (int c = 0; c < 3; ++c)
					mem->setValueFromDouble(d[c], x, y, z, c);
			}
	image->setDirtyMem();
	return field;
}

TEST_F(GlUltrasoundSimulationTest, ExportGivesEveryFrameWithItsDisplacementField)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	const Eigen::Vector3d shift(2.0, 0.0, 0.0);
	volume->setDeformation(volumeField([&](const Eigen::Vector3d&) { return shift; }), -1);
	auto sweep = glUltrasoundSimulationMakeSweep(20, curved, false);
	Selection own = Selection::fromAll(20);
	own.setFirstLastSkip(2, 17, 2);
	own.setFocus(8);
	sweep->setSelection(own);
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.maxFrames = 3;

	for (const bool invert : {false, true})
	{
		SCOPED_TRACE(invert ? "inverted" : "as rendered");
		std::unique_ptr<SharedImageSet> exported = sim.simulateSweep(invert);
		ASSERT_TRUE(exported);
		ASSERT_EQ(exported->size(), 20);
		EXPECT_EQ(sim.downsampling, 2);
		EXPECT_EQ(sim.maxFrames, 3);
		EXPECT_EQ(sweep->selection(), own);
		double worstField = 0.0, worstValue = 0.0;
		for (int i = 0; i < 20; ++i)
		{
			SharedImage* image = exported->get(i);
			ASSERT_EQ(image->descriptor().width(), kGlUltrasoundSimulationFrame);
			ASSERT_EQ(image->descriptor().channels(), 1);
			EXPECT_TRUE(exported->matrix(i).isApprox(sweep->matrix(i)));
			auto* field = dynamic_cast<GlDenseDeformation*>(exported->deformation(i).get());
			ASSERT_NE(field, nullptr);
			ASSERT_EQ(field->displacementField()->descriptor().dimensions(), Eigen::Vector3i(kGlUltrasoundSimulationFrame, kGlUltrasoundSimulationFrame, 1));
			// The shift along the frame's own axes.
			const Eigen::Vector3d expected = (invert ? -1.0 : 1.0) * curved(i).topLeftCorner<3, 3>().transpose() * shift;
			const MemImage* values = field->displacementField()->mem();
			const MemImage* pixelsOf = image->mem();
			for (int y = 0; y < kGlUltrasoundSimulationFrame; y += 3)
				for (int x = 0; x < kGlUltrasoundSimulationFrame; x += 3)
				{
					for (int c = 0; c < 3; ++c)
						worstField = std::max(worstField, std::abs(values->valueAsDouble(x, y, 0, c) - expected[c]));
					// Frame i shows the volume where the deformation moved the sampling.
					double v = 0.0;
					if (!invert && volumeAt(*volume, worldOf(*image, sweep->matrix(i), x, y) + shift, v))
						worstValue = std::max(worstValue, std::abs(pixelsOf->valueAsDouble(x, y) / 255.0 - v));
				}
		}
		EXPECT_LE(worstField, 0.05);
		EXPECT_LE(worstValue, 1.5 / 255.0);
	}

	// Without a measure every frame is rendered all the same.
	sim.setSimilarityMeasure(7);
	EXPECT_EQ(sim.simulateSweep(false)->size(), 20);

	// A field that folds has no inverse: nothing is handed out, with a message.
	volume->setDeformation(volumeField([](const Eigen::Vector3d& p) { return Eigen::Vector3d(-2.0 * p.x(), 0.0, 0.0); }), -1);
	Log::CaptureSink capture;
	EXPECT_FALSE(sim.simulateSweep(true));
	EXPECT_TRUE(capture.contains(Log::Error, "no sweep is handed out"));
	EXPECT_TRUE(sim.simulateSweep(false));
}

// The frames of a volume that varies in depth only, seen straight down.
std::vector<double> compressedRows(SharedImageSet& volume, GlImage* distance, float compression, float deformation, bool sweepDeformed)
{
	auto sweep = glUltrasoundSimulationMakeSweep(1, straight, false);
	if (sweepDeformed)
		sweep->setDeformation(std::make_shared<DenseDeformation>(2, 2, 1), 0);
	GlUltrasoundSimulation sim(&volume, sweep.get());
	sim.setDownsampling(1);
	sim.setSimilarityMeasure(2);
	sim.multiFrame = false;
	sim.distanceTexture = distance;
	sim.compression = compression;
	sim.deformation = deformation;
	sim.simulate();
	return rowMeans(*sim.resultImage());
}

TEST_F(GlUltrasoundSimulationTest, SkinDistanceCompressesTheTissueUnderTheProbe)
{
	auto volume = glUltrasoundSimulationMakeVolume([](const Eigen::Vector3d& p) { return 100.0 + 3.0 * p.y(); });
	// Distance 0 everywhere: the whole frame is pressed by the full amount.
	const std::vector<float> zeros(size_t(kGlUltrasoundSimulationVolume) * kGlUltrasoundSimulationVolume * kGlUltrasoundSimulationVolume, 0.f);
	GlImage distance(Eigen::Vector3i(kGlUltrasoundSimulationVolume, kGlUltrasoundSimulationVolume, kGlUltrasoundSimulationVolume), 1, 5126, zeros.data());
	const std::vector<double> plain = compressedRows(*volume, nullptr, 0.125f, 0.5f, false);
	const std::vector<double> pressed = compressedRows(*volume, &distance, 0.125f, 0.5f, false);
	// An eighth of the frame's 64 rows: each row shows what lay 8 rows above.
	for (int y = 16; y < 56; ++y)
		EXPECT_NEAR(pressed[size_t(y)], plain[size_t(y - 8)], 1.0 / 255.0) << y;

	// "deformation" and "compression" are 0 while the sweep carries a
	// deformation of its own, and compression 0 presses nothing.
	EXPECT_EQ(compressedRows(*volume, &distance, 0.125f, 0.5f, true), compressedRows(*volume, &distance, 0.f, 0.f, false));
	for (int y = 16; y < 56; ++y)
		EXPECT_NEAR(compressedRows(*volume, &distance, 0.f, 0.5f, false)[size_t(y)], plain[size_t(y)], 1e-6) << y;
}

TEST_F(GlUltrasoundSimulationTest, GatedSweepRendersEachFramesPhase)
{
	// Four phase volumes of constant values 40, 80, 120, 160.
	auto volume = std::make_unique<SharedImageSet>();
	for (int p = 0; p < 4; ++p)
	{
		auto phase = glUltrasoundSimulationMakeVolume([p](const Eigen::Vector3d&) { return 40.0 * (p + 1); });
		volume->add(phase->getShared(0));
	}
	const std::vector<double> phases = {0.0, 0.25, 0.5, 0.75, 0.5, 0.0, 0.75, 0.25};
	auto sweep = glUltrasoundSimulationMakeSweep(int(phases.size()), straight, false);
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setSimilarityMeasure(2);
	sim.setDownsampling(1);
	sim.multiFrame = false;
	for (const bool gated : {false, true})
	{
		if (gated)
			sweep->components().add(std::make_unique<GatingMetadata>(phases));
		for (int frame = 0; frame < sweep->size(); ++frame)
		{
			focusOn(*sweep, frame);
			Selection focusTwo = Selection::fromAll(4);
			focusTwo.setFocus(2);
			volume->setSelection(focusTwo);
			sim.simulate();
			const int expected = gated ? int(std::lround(phases[size_t(frame)] * 4)) : 2;
			EXPECT_NEAR(rowMeans(*sim.resultImage())[32], 40.0 * (expected + 1) / 255.0, 1e-6) << frame << (gated ? " gated" : "");
		}
	}

	// The cardiac program takes the blood image of the same phase: blood
	// 60 p / 255 in phase p lowers the echo by 0.8 times it (the constant
	// volumes have no gradient, so only the tissue's own scatter echoes).
	auto blood = std::make_unique<SharedImageSet>();
	for (int p = 0; p < 4; ++p)
		blood->add(glUltrasoundSimulationMakeVolume([p](const Eigen::Vector3d&) { return 60.0 * p; })->getShared(0));
	GlUltrasoundSimulation cardiac(volume.get(), sweep.get(), blood.get());
	ASSERT_NE(cardiac.gradientVolume(), nullptr);
	ASSERT_EQ(cardiac.gradientVolume()->size(), 4);
	cardiac.setSimilarityMeasure(2);
	cardiac.setDownsampling(1);
	cardiac.multiFrame = false;
	for (int frame = 0; frame < sweep->size(); ++frame)
	{
		focusOn(*sweep, frame);
		cardiac.simulate();
		const int p = int(std::lround(phases[size_t(frame)] * 4)) % 4;
		const double expected = 0.5 * 0.25 * (40.0 * (p + 1) / 255.0) * (1.0 - 0.8 * 60.0 * p / 255.0);
		EXPECT_NEAR(rowMeans(*cardiac.resultImage())[32], expected, 1e-5) << frame;
	}
}

TEST_F(GlUltrasoundSimulationTest, CardiacProgramSuppressesBloodAndReflectsAtGradients)
{
	// Tissue brighter below 4 mm depth; blood in the left half (x < 0).
	auto volume = glUltrasoundSimulationMakeVolume([](const Eigen::Vector3d& p) { return p.y() < 4.0 ? 60.0 : 180.0; });
	auto noBlood = glUltrasoundSimulationMakeVolume([](const Eigen::Vector3d&) { return 0.0; });
	auto leftBlood = glUltrasoundSimulationMakeVolume([](const Eigen::Vector3d& p) { return p.x() < 0.0 ? 255.0 : 0.0; });
	auto sweep = glUltrasoundSimulationMakeSweep(1, straight, false);
	auto frameOf = [&](SharedImageSet* blood, float attenuation, int halfKernel, SharedImageSet** gradient = nullptr) {
		GlUltrasoundSimulation sim(volume.get(), sweep.get(), blood);
		sim.setDownsampling(1);
		sim.setAttenuation(attenuation);
		sim.simulationMode = true;
		sim.multiFrame = false;
		sim.gradientHalfKernelSize = halfKernel;
		sim.simulate();
		if (gradient)
			*gradient = sim.gradientVolume();
		return glUltrasoundSimulationPixels(*sim.resultImage());
	};
	for (const float attenuation : {0.4f, 0.f})
	{
		SCOPED_TRACE(attenuation);
		const std::vector<float> clear = frameOf(noBlood.get(), attenuation, 5), bloody = frameOf(leftBlood.get(), attenuation, 5);
		for (int y = 4; y < kGlUltrasoundSimulationFrame - 4; y += 5)
		{
			EXPECT_NEAR(bloody[size_t(y * kGlUltrasoundSimulationFrame + 10)], 0.2f * clear[size_t(y * kGlUltrasoundSimulationFrame + 10)], 1e-4) << y;
			EXPECT_NEAR(bloody[size_t(y * kGlUltrasoundSimulationFrame + 54)], clear[size_t(y * kGlUltrasoundSimulationFrame + 54)], 1e-4) << y;
		}
		// The step reflects: its rows are the brightest.
		std::vector<double> rows(kGlUltrasoundSimulationFrame, 0.0);
		for (int y = 0; y < kGlUltrasoundSimulationFrame; ++y)
			for (int x = 40; x < 60; ++x)
				rows[size_t(y)] += clear[size_t(y * kGlUltrasoundSimulationFrame + x)];
		EXPECT_NEAR(int(std::max_element(rows.begin(), rows.end()) - rows.begin()), 40, 3);
	}
	// A wider gradient kernel spreads the reflection over more rows.
	auto rowsAbove = [&](int halfKernel) {
		const std::vector<float> f = frameOf(noBlood.get(), 0.f, halfKernel);
		return f[size_t(30 * kGlUltrasoundSimulationFrame + 50)];
	};
	EXPECT_GT(rowsAbove(8), rowsAbove(1));
}

TEST_F(GlUltrasoundSimulationTest, ExtractionEqualsVolumeReslicing)
{
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	for (const bool convex : {false, true})
	{
		SCOPED_TRACE(convex ? "convex" : "linear");
		auto sweep = glUltrasoundSimulationMakeSweep(20, curved, convex);
		VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
		reslicing.compute();
		auto resliced = reslicing.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(resliced);
		ASSERT_EQ(resliced->size(), 20);
		GlUltrasoundSimulation sim(volume.get(), sweep.get());
		sim.setDownsampling(1);
		sim.multiFrame = false;
		double worst = 0.0;
		int compared = 0;
		for (int frame = 0; frame < 20; ++frame)
		{
			focusOn(*sweep, frame);
			sim.simulate();
			const std::vector<float> values = glUltrasoundSimulationPixels(*sim.resultImage());
			const MemImage* cut = resliced->get(frame)->mem();
			for (int y = 0; y < kGlUltrasoundSimulationFrame; ++y)
				for (int x = 0; x < kGlUltrasoundSimulationFrame; ++x)
				{
					double inside = 0.0;
					const float* px = &values[size_t(y * kGlUltrasoundSimulationFrame + x) * 4];
					// Away from the volume's border, where both have a value.
					if (px[3] == 0.f || !volumeAt(*volume, worldOf(*sim.resultImage(), sweep->matrix(frame), x, y), inside))
						continue;
					worst = std::max(worst, std::abs(cut->valueAsDouble(x, y) / 255.0 - px[0]));
					++compared;
				}
		}
		std::printf("Extraction against reslicing (%s): largest difference %.3f / 255 over %d pixels\n", convex ? "convex" : "linear",
		            worst * 255.0, compared);
		// The reslicer samples through the texture unit (its blend weights
		// are off by up to 1.46 grey levels on llvmpipe) and rounds to 8 bits;
		// the extraction itself agrees with the CPU within 1/255 (above).
		EXPECT_LE(worst, 1.5 / 255.0);
		EXPECT_GT(compared, 20 * kGlUltrasoundSimulationFrame * kGlUltrasoundSimulationFrame / 4);
	}
}

TEST_F(GlUltrasoundSimulationTest, SweepDeformationIsSeenThroughTheTransformer)
{
	// Real frames cut 3 mm further along their x axis than their poses say;
	// a deformation of -3 mm on the sweep's frames undoes it.
	auto volume = glUltrasoundSimulationMakeVolume(smooth);
	ImageDescriptor desc(5121, kGlUltrasoundSimulationFrame, kGlUltrasoundSimulationFrame, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kFrameSpacing, kFrameSpacing, 1.0), true);
	auto sweep = glUltrasoundSimulationMakeSweep(6, curved, false, [&](int i, int x, int y) {
		const Eigen::Vector3d image = desc.pixelToImage(Eigen::Vector3d(x, y, 0.0)) + Eigen::Vector3d(3.0, 0.0, 0.0);
		double v = 0.0;
		volumeAt(*volume, (curved(i) * image.homogeneous()).head<3>(), v);
		return uint8_t(std::lround(255.0 * v));
	});
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setDownsampling(2);
	sim.setSimilarityMeasure(2);
	const double apart = sim.simulate();
	EXPECT_EQ(sim.transformer(), nullptr);

	auto undo = std::make_shared<GlDenseDeformation>(4, 4, 1);
	undo->displacementField()->setSpacing(Eigen::Vector3d(kGlUltrasoundSimulationFrame * kFrameSpacing / 4, kGlUltrasoundSimulationFrame * kFrameSpacing / 4, 1.0), true);
	MemImage* field = undo->displacementField()->mem();
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 4; ++x)
			field->setValueFromDouble(-3.0, x, y, 0, 0);
	undo->displacementField()->setDirtyMem();
	for (int i = 0; i < sweep->size(); ++i)
		sweep->setDeformation(undo, i);
	const double undone = sim.simulate();
	EXPECT_NE(sim.transformer(), nullptr);
	EXPECT_GT(undone, 0.98);
	EXPECT_GT(undone, apart + 0.03);

	for (int i = 0; i < sweep->size(); ++i)
		sweep->setDeformation(nullptr, i);
	EXPECT_EQ(sim.simulate(), apart);
	EXPECT_EQ(sim.transformer(), nullptr);
}

// Tissue with edges: the smooth field, a bright ball and a dark slab, so
// that LC2's gradient channel and the borders of the structures count.
double structured(const Eigen::Vector3d& p)
{
	double v = smooth(p);
	if ((p - Eigen::Vector3d(4.0, 6.0, -3.0)).norm() < 12.0)
		v += 70.0;
	if (std::abs(p.y() + 10.0) < 3.0)
		v -= 60.0;
	return v;
}

// The frames rendered and scored on the CPU's cores give the mean of the
// frames' LC2 as the GPU computes it, and leave the last frame's four
// channels in the output as the GPU draws them: with a linear and a convex
// fan, at full and half resolution, with frames reaching out of the volume
// and the volume moved and turned.
TEST_F(GlUltrasoundSimulationTest, FramesOnTheCpuGiveTheGpusMeanLC2)
{
	auto volume = glUltrasoundSimulationMakeVolume(structured);
	struct Case
	{
		bool convex;
		int downsampling;
		int patch;
		Eigen::Matrix4d volumePose;
	};
	const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
	const Eigen::Matrix4d moved = Pose::eulerToMat(Eigen::Vector3d(2.5, -1.5, 3.0), Eigen::Vector3d(4.0, -3.0, 6.0));
	const Eigen::Matrix4d far = Pose::eulerToMat(Eigen::Vector3d(18.0, 0.0, -9.0), Eigen::Vector3d(0.0, 10.0, 0.0));
	for (const Case& c : {Case{false, 1, 9, identity}, Case{true, 2, 9, moved}, Case{false, 2, 5, far}, Case{true, 1, 7, moved}})
	{
		SCOPED_TRACE(::testing::Message() << "convex " << c.convex << ", downsampling " << c.downsampling << ", patch " << c.patch);
		// The real frames: the volume at the frames' poses with speckle-like
		// noise, so that LC2 is well short of 1.
		ImageDescriptor desc(5121, kGlUltrasoundSimulationFrame, kGlUltrasoundSimulationFrame, 1, 1);
		desc.setSpacing(Eigen::Vector3d(kFrameSpacing, kFrameSpacing, 1.0), true);
		auto sweep = glUltrasoundSimulationMakeSweep(20, curved, c.convex, [&](int i, int x, int y) {
			const Eigen::Vector3d image = desc.pixelToImage(Eigen::Vector3d(x, y, 0.0));
			double v = 0.0;
			volumeAt(*volume, (curved(i) * image.homogeneous()).head<3>(), v);
			const int noise = (x * 37 + y * 91 + i * 53) % 41 - 20;
			return uint8_t(std::clamp(std::lround(255.0 * v) + noise, 0L, 255L));
		});
		volume->setMatrix(c.volumePose, 0);
		GlUltrasoundSimulation sim(volume.get(), sweep.get());
		sim.setDownsampling(c.downsampling);
		sim.setSimilarityMeasure(4);
		sim.LC2PatchSize = c.patch;
		ASSERT_TRUE(sim.multiFrame);
		ASSERT_FALSE(sim.framesOnCpu());
		const double gpu = sim.simulate();
		const std::vector<float> drawn = glUltrasoundSimulationPixels(*sim.resultImage());

		sim.cpuFrames = true;
		ASSERT_TRUE(sim.framesOnCpu());
		const long long rendered = sim.renderedFrameCount();
		const double cpu = sim.simulate();
		EXPECT_NEAR(cpu, gpu, 1e-4);
		EXPECT_GT(gpu, 0.05);
		EXPECT_LT(gpu, 0.99);
		EXPECT_EQ(sim.renderedFrameCount() - rendered, 20);
		EXPECT_NE(sim.statusText.find(", 20 frames,"), std::string::npos) << sim.statusText;
		const std::vector<float> computed = glUltrasoundSimulationPixels(*sim.resultImage());
		ASSERT_EQ(computed.size(), drawn.size());
		double largest[3] = {0.0, 0.0, 0.0};
		int weightsDiffer = 0, weighted = 0;
		for (size_t i = 0; i + 3 < drawn.size(); i += 4)
		{
			weighted += drawn[i + 3] > 0.f ? 1 : 0;
			if (drawn[i + 3] != computed[i + 3])
			{
				++weightsDiffer;
				continue;
			}
			for (int k = 0; k < 3; ++k)
				largest[k] = std::max(largest[k], std::abs(double(drawn[i + size_t(k)]) - computed[i + size_t(k)]));
		}
		EXPECT_GT(weighted, 100);
		EXPECT_LE(weightsDiffer, 2) << "pixels on the volume's or the fan's edge only";
		EXPECT_LT(largest[0], 1e-4) << "intensity";
		EXPECT_LT(largest[1], 1e-4) << "real frame";
		EXPECT_LT(largest[2], 1e-4) << "gradient magnitude";
	}

	// Whatever the CPU does not render as the GPU does stays the GPU's.
	auto sweep = glUltrasoundSimulationMakeSweep(20, curved, false);
	volume->setMatrix(identity, 0);
	const std::vector<std::pair<const char*, std::function<void(GlUltrasoundSimulation&)>>> gpuOnly = {
	    {"one frame", [](GlUltrasoundSimulation& s) { s.multiFrame = false; }},
	    {"CPU measure", [](GlUltrasoundSimulation& s) { s.setSimGPU(false); }},
	    {"another measure", [](GlUltrasoundSimulation& s) { s.setSimilarityMeasure(2); }},
	    {"per-pixel LC2", [](GlUltrasoundSimulation& s) { s.setLC2DebugOut(true); }},
	    {"simulation", [](GlUltrasoundSimulation& s) { s.setAttenuation(0.3f); }},
	    {"deformed volume", [&](GlUltrasoundSimulation&) { volume->setDeformation(volumeField([](const Eigen::Vector3d&) { return Eigen::Vector3d(1.0, 0.0, 0.0); }), 0); }},
	};
	for (const auto& [name, change] : gpuOnly)
	{
		SCOPED_TRACE(name);
		GlUltrasoundSimulation sim(volume.get(), sweep.get());
		sim.setSimilarityMeasure(4);
		sim.cpuFrames = true;
		ASSERT_TRUE(sim.framesOnCpu());
		change(sim);
		EXPECT_FALSE(sim.framesOnCpu());
		volume->setDeformation(nullptr, 0);
	}
}

class GlUltrasoundSimulationSampleData : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

// The recording against the volume another reconstructor made of it: the
// extraction correlates best with the recorded frames at the true pose.
TEST_F(GlUltrasoundSimulationSampleData, RecordedFramesCorrelateBestAtTheTruePose)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha", "tracked-us/SpinePhantomFreehandReconstructed.mha");
	auto sweep = US::Test::importSpinePhantom(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
	ASSERT_TRUE(sweep);
	std::string error;
	auto volume = MetaImage::load(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehandReconstructed.mha"), &error);
	ASSERT_TRUE(volume) << error;
	GlUltrasoundSimulation sim(volume.get(), sweep.get());
	sim.setSimilarityMeasure(2);
	ASSERT_TRUE(sim.multiFrame);
	const Eigen::Matrix4d truth = volume->matrix(0);
	const double atTruth = sim.simulate();
	std::printf("Mean NCC of extraction against the recorded frames at the true pose: %.4f\n", atTruth);
	RecordProperty("MeanNccAtTruePose", std::to_string(atTruth));
	EXPECT_GT(atTruth, 0.0);
	for (int axis = 0; axis < 3; ++axis)
		for (const double mm : {-3.0, 3.0})
		{
			Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
			shift(axis, 3) = mm;
			volume->setMatrix(shift * truth, 0);
			const double shifted = sim.simulate();
			std::printf("  shifted %+.0f mm along axis %d: %.4f\n", mm, axis, shifted);
			EXPECT_LT(shifted, atTruth) << "axis " << axis << " " << mm << " mm";
		}
	volume->setMatrix(truth, 0);
}

}    // namespace
}    // namespace Talvoren::US

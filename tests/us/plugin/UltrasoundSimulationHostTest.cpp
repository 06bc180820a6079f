#include "sdk/lib/DataIO.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/SweepDataComponents.h"
#include "sdk/lib/DataComponentFactory.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>

using namespace Talvoren;
using namespace Talvoren::US;
using Tissue = Talvoren::Tools::Phantom::Tissue;

namespace {

std::unique_ptr<SharedImageSet> loadImage(const std::string& path)
{
	std::string error;
	auto loaded = DataIO::load(path, &error);
	EXPECT_TRUE(loaded) << error;
	return loaded ? loaded->extractFirstImage() : nullptr;
}

std::unique_ptr<UltrasoundSweep> loadSweep(const std::string& path)
{
	// The sweep's own fan, whichever tests ran before in this process.
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile file(path);
	auto loaded = file.load();
	EXPECT_TRUE(loaded) << file.error();
	if (!loaded)
		return nullptr;
	return loaded->extractFirst<UltrasoundSweep>();
}

/// The phantom's tissue at a pixel of a frame with that pose (image to world).
Tissue tissueAt(const Eigen::Matrix4d& frameToWorld, const ImageDescriptor& d, double x, double y)
{
	static const Tools::Phantom phantom;
	static const Eigen::Matrix4d worldToPhantom = Tools::FreehandRecording::phantomToReference().inverse();
	const Eigen::Vector3d image((x - 0.5 * (d.width() - 1)) * d.spacing().x(), (y - 0.5 * (d.height() - 1)) * d.spacing().y(), 0.0);
	return phantom.tissue((worldToPhantom * frameToWorld * image.homogeneous()).head<3>());
}

double mean(const std::vector<double>& v)
{
	return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}    // namespace

// The project's own tools end to end: the phantom's recording (the phantom
// plus speckle), imported as a user would, and the focus frame extracted
// from the phantom volume at the recorded pose. Inside the fan the two
// correlate; the figure is reported.
TEST(UltrasoundSimulationHost, TheFocusFrameOfThePhantomCorrelatesWithTheRecordingInsideTheFan)
{
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	Talvoren::Test::TemporaryDirectory dir;
	const std::string scan = (dir / "scan").string();
	Talvoren::Test::ProcessResult r = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan, "--frames", "3"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::vector<std::string> plugin = {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN};
	auto host = [&](std::vector<std::string> arguments) {
		arguments.insert(arguments.begin(), plugin.begin(), plugin.end());
		return Talvoren::Test::runHost(arguments);
	};
	r = host({"run", "US.FreehandUSFileIo", "--config", scan + "/import.xml", "--set", "location=" + scan + "/recording.mha", "-o",
		scan + "/sweep.tvf"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = host({"run", "US.UltrasoundSimulation", scan + "/phantom.mha", scan + "/sweep.tvf", "--set", "attenuation=0", "-o",
		scan + "/frame.mha"});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	TalvorenFile file(scan + "/sweep.tvf");
	auto recorded = file.load();
	ASSERT_TRUE(recorded) << file.error();
	auto* sweep = dynamic_cast<UltrasoundSweep*>((*recorded)[0]);
	ASSERT_NE(sweep, nullptr);
	std::string error;
	auto simulated = DataIO::load(scan + "/frame.mha", &error);
	ASSERT_TRUE(simulated) << error;
	auto frame = simulated->extractFirstImage();
	ASSERT_TRUE(frame);
	const MemImage* sim = frame->get(0)->mem();
	const MemImage* rec = sweep->get(-1)->mem();
	ASSERT_EQ(sim->descriptor().width(), rec->descriptor().width());
	ASSERT_EQ(sim->descriptor().height(), rec->descriptor().height());

	// The recording carries speckle the extraction has not: compared are the
	// means of blocks of 8 x 8 pixels that lie wholly inside the fan.
	FanMask fan(sweep->frameGeometry());
	constexpr int block = 8;
	double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
	int n = 0;
	for (int by = 0; by + block <= rec->descriptor().height(); by += block)
		for (int bx = 0; bx + block <= rec->descriptor().width(); bx += block)
		{
			double a = 0, b = 0;
			bool inside = true;
			for (int y = by; y < by + block && inside; ++y)
				for (int x = bx; x < bx + block && inside; ++x)
				{
					inside = fan.maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()) != 0;
					a += sim->valueAsDouble(x, y, 0, 0);
					b += rec->valueAsDouble(x, y, 0, 0);
				}
			if (!inside)
				continue;
			sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
			++n;
		}
	ASSERT_GT(n, 100);
	const double cov = sab / n - sa / n * sb / n;
	const double correlation = cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
	std::printf("Correlation of the simulated and the recorded focus frame inside the fan: %.4f (%d blocks of 8 x 8 pixels)\n", correlation, n);
	RecordProperty("FocusFrameCorrelation", std::to_string(correlation));
	// The block means average the speckle away: what is left is the
	// phantom at the recorded pose, which the extraction must reproduce.
	EXPECT_GE(correlation, 0.8);
}

// The slice form (the volume alone): the frame lies in the slice through the
// phantom volume's centre, in the volume's own axes. The volume is posed, so
// a plane moved by its pose once more misses most of it; and the probe's
// side of the frame lies outside the volume, which sound crosses like the
// background medium.
TEST(UltrasoundSimulationHost, TheSliceThroughThePosedPhantomShowsItsTissue)
{
	Talvoren::Test::TemporaryDirectory dir;
	const std::string scan = (dir / "scan").string();
	Talvoren::Test::ProcessResult r = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan, "--frames", "2"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = Talvoren::Test::runHost(
		{"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "run", "US.UltrasoundSimulation", scan + "/phantom.mha", "-o", scan + "/slice.mha"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	auto slice = loadImage(scan + "/slice.mha");
	auto volume = loadImage(scan + "/phantom.mha");
	ASSERT_TRUE(slice && volume);
	const MemImage* frame = slice->get(0)->mem();
	const ImageDescriptor& d = frame->descriptor();
	ASSERT_EQ(d.width(), 480);
	ASSERT_EQ(d.height(), 480);
	ASSERT_FALSE(volume->matrix().isIdentity());

	// The same plane resliced from the volume (nearest voxel): frame pixel
	// (x, y) lies at the volume's image coordinates (x, y, 0) in millimetres.
	const MemImage* voxels = volume->get(0)->mem();
	const ImageDescriptor& v = voxels->descriptor();
	auto resliced = [&](int x, int y) -> double {
		const Eigen::Vector3d image((x - 0.5 * (d.width() - 1)) * 50.0 / d.width(), (y - 0.5 * (d.height() - 1)) * 80.0 / d.height(), 0.0);
		const Eigen::Vector3d voxel = image.cwiseQuotient(v.spacing()) + 0.5 * (v.dimensions().cast<double>() - Eigen::Vector3d::Ones());
		const Eigen::Vector3i i = voxel.array().round().cast<int>();
		if ((i.array() < 0).any() || (i.array() >= v.dimensions().array()).any())
			return -1.0;
		return voxels->valueAsDouble(i.x(), i.y(), i.z());
	};
	constexpr int block = 8;
	double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
	int n = 0, inside = 0, echoing = 0;
	for (int by = 0; by + block <= d.height(); by += block)
		for (int bx = 0; bx + block <= d.width(); bx += block)
		{
			double a = 0, b = 0;
			bool inVolume = true;
			for (int y = by; y < by + block; ++y)
				for (int x = bx; x < bx + block; ++x)
				{
					const double value = resliced(x, y);
					inVolume = inVolume && value >= 0.0;
					a += frame->valueAsDouble(x, y);
					b += value;
					if (value >= 0.0)
					{
						++inside;
						echoing += frame->valueAsDouble(x, y) > 0.0;
					}
				}
			if (!inVolume)
				continue;
			sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
			++n;
		}
	ASSERT_GT(inside, d.width() * d.height() / 2) << "the slice through the centre lies mostly inside the volume";
	EXPECT_GT(echoing, 0.9 * inside) << "echoes over the tissue the slice cuts";
	const double correlation = (sab / n - sa / n * sb / n) / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
	std::printf("Slice through the phantom's centre: %.0f %% of the pixels inside the volume echo; correlation with the resliced volume %.3f\n",
				100.0 * echoing / inside, correlation);
	EXPECT_GE(correlation, 0.6);
}

namespace {

/// Rows of a frame's central line (a band of columns around the fan's
/// middle), their mean grey values and the phantom's tissue under each row.
struct CentralLine
{
	std::vector<double> grey;
	std::vector<Tissue> tissue;
	double rowMm = 0.0;

	CentralLine(const MemImage& frame, const Eigen::Matrix4d& pose, int halfBand)
	{
		const ImageDescriptor& d = frame.descriptor();
		rowMm = d.spacing().y();
		const int centre = d.width() / 2;
		for (int y = 0; y < d.height(); ++y)
		{
			double sum = 0.0;
			for (int x = centre - halfBand; x <= centre + halfBand; ++x)
				sum += frame.valueAsDouble(x, y);
			grey.push_back(sum / (2 * halfBand + 1));
			tissue.push_back(tissueAt(pose, d, 0.5 * (d.width() - 1), y));
		}
	}

	/// The first row of `t` at or after `from`; -1 when there is none.
	int first(Tissue t, int from = 0) const
	{
		for (int y = std::max(from, 0); y < static_cast<int>(tissue.size()); ++y)
			if (tissue[size_t(y)] == t)
				return y;
		return -1;
	}
	int rows(double mm) const { return static_cast<int>(std::lround(mm / rowMm)); }
	double meanOf(int from, int to) const
	{
		from = std::max(from, 0);
		to = std::min(to, static_cast<int>(grey.size()));
		return to > from ? std::accumulate(grey.begin() + from, grey.begin() + to, 0.0) / (to - from) : 0.0;
	}
	double maxOf(int from, int to) const
	{
		from = std::max(from, 0);
		to = std::min(to, static_cast<int>(grey.size()));
		return to > from ? *std::max_element(grey.begin() + from, grey.begin() + to) : 0.0;
	}
};

}    // namespace

// The hybrid simulation of the phantom's tissues along its recorded sweep, as
// the README runs it: the interfaces stand out of the speckle as on a scanner
// (diffuse backscatter tens of decibels below a bone reflection), and the
// bone casts its shadow.
TEST(UltrasoundSimulationHost, HybridFramesOfThePhantomShowItsInterfacesAboveTheSpeckleAndTheBonesShadow)
{
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	Talvoren::Test::TemporaryDirectory dir;
	const std::string sim = (dir / "sim").string();
	Talvoren::Test::ProcessResult r = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", sim, "--frames", "2"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::vector<std::string> plugin = {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN};
	auto host = [&](std::vector<std::string> arguments) {
		arguments.insert(arguments.begin(), plugin.begin(), plugin.end());
		return Talvoren::Test::runHost(arguments);
	};
	r = host({"list"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	if (r.out.find("US.UltrasoundSimulationHybrid") == std::string::npos)
	{
		if (Talvoren::Test::openClRequired())
		{
			FAIL() << "The hybrid simulation is not offered although OpenCL is required.";
		}
		GTEST_SKIP() << "No OpenCL: the hybrid simulation is not offered.";
	}
	r = host({"run", "US.FreehandUSFileIo", "--config", sim + "/import.xml", "--set", "location=" + sim + "/recording.mha", "-o", sim + "/sweep.tvf"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The tissues' own attenuation (with the depth gain making up 1 dB/(MHz cm))
	// and a stronger compression, as the README runs it.
	r = host({"run", "US.UltrasoundSimulationHybrid", sim + "/tissues.tvf", sim + "/sweep.tvf", "--set", "attenuationCoefficient=1", "--set",
	          "TGCScaleFactor=0.1151", "--set", "TGCAlpha=1", "--set", "scaleExponent2=0.3", "-o", sim + "/sim.tvf"});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	auto recorded = loadSweep(sim + "/sweep.tvf");
	auto simulated = loadSweep(sim + "/sim.tvf");
	ASSERT_TRUE(recorded && simulated);
	ASSERT_EQ(simulated->size(), recorded->size());
	for (int f = 0; f < simulated->size(); ++f)
	{
		SCOPED_TRACE(testing::Message() << "frame " << f);
		const CentralLine line(*simulated->get(f)->mem(), recorded->matrix(f), 3);
		const int fascia = line.first(Tissue::Fascia);
		const int bone = line.first(Tissue::Bone, fascia);
		ASSERT_GT(fascia, 0);
		ASSERT_GT(bone, fascia + line.rows(20.0)) << "muscle between the fascia and the bone";
		// Speckle: the muscle away from both interfaces (echoes arrive up to
		// 2 % early or late, the layers' speeds against 1540 m/s).
		const double muscle = line.meanOf(fascia + line.rows(4.0), bone - line.rows(3.0));
		const double boneEcho = line.maxOf(bone - line.rows(2.0), bone + line.rows(1.5));
		// Below the bone echo's pulse (a few tenths of a millimetre each way).
		const double shadow = line.meanOf(bone + line.rows(2.0), static_cast<int>(line.grey.size()));
		const double fat = line.maxOf(fascia - line.rows(1.5), fascia + line.rows(1.0));
		std::printf("Hybrid frame %d, central line: muscle speckle %.1f, bone surface %.1f, below the bone %.1f, fat/fascia %.1f (grey values)\n",
		            f, muscle, boneEcho, shadow, fat);
		ASSERT_GT(muscle, 5.0) << "speckle shows";
		EXPECT_GE(boneEcho, 2.0 * muscle);
		EXPECT_LT(shadow, 0.5 * muscle);
		EXPECT_GT(fat, muscle);
	}
}

namespace {

/// Mean grey of each tissue inside a simulated frame's fan (in 255ths of its
/// brightest pixel), and the brightest grey outside the fan.
struct TissueLevels
{
	std::map<Tissue, double> level;
	std::map<Tissue, size_t> count;
	double brightest = 0.0;
	double outside = 0.0;

	TissueLevels(const MemImage& frame, const Eigen::Matrix4d& pose, const FrameGeometry& geometry)
	{
		const ImageDescriptor& d = frame.descriptor();
		FanMask fan(geometry);
		std::map<Tissue, std::vector<double>> values;
		for (int y = 0; y < d.height(); ++y)
			for (int x = 0; x < d.width(); ++x)
			{
				const double v = frame.valueAsDouble(x, y);
				if (fan.maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()))
				{
					values[tissueAt(pose, d, x, y)].push_back(v);
					brightest = std::max(brightest, v);
				}
				else
					outside = std::max(outside, v);
			}
		// Thin layers (skin 1.2 mm, fascia 0.4 mm) share their edge pixels
		// with their neighbours: their level is that of their brighter half.
		for (auto& [t, v] : values)
		{
			count[t] = v.size();
			if (t == Tissue::Skin || t == Tissue::Fascia)
			{
				std::sort(v.begin(), v.end());
				v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
			}
			level[t] = brightest > 0.0 ? mean(v) / brightest * 255.0 : 0.0;
		}
	}

	/// The frame shows something, and each tissue measured on it.
	void check() const
	{
		ASSERT_GT(brightest, 0.0);
		for (Tissue t : {Tissue::Skin, Tissue::Fat, Tissue::Fascia, Tissue::Muscle, Tissue::Vessel, Tissue::Bone})
		{
			ASSERT_GT(count.count(t) ? count.at(t) : 0u, 20u) << "tissue " << int(t) << " in the fan";
		}
	}
};

}    // namespace

// The README's frame from the phantom volume and its recording at the
// default settings: skin, fascia and bone bright, the vessel dark, the muscle
// well above black. The phantom holds echogenicity, not impedance: a dark gel
// or vessel taken as impedance would reflect nearly everything (the frame
// had a mean of 1.4 of 255, and a shadow below the vessel).
TEST(UltrasoundSimulationHost, TheFrameOfThePhantomShowsItsInterfacesAndTheVesselAtTheDefaultSettings)
{
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	Talvoren::Test::TemporaryDirectory dir;
	const std::string ct = (dir / "ct").string();
	Talvoren::Test::ProcessResult r = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", ct, "--frames", "4"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::vector<std::string> plugin = {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN};
	auto host = [&](std::vector<std::string> arguments) {
		arguments.insert(arguments.begin(), plugin.begin(), plugin.end());
		return Talvoren::Test::runHost(arguments);
	};
	r = host({"run", "US.FreehandUSFileIo", "--config", ct + "/import.xml", "--set", "location=" + ct + "/recording.mha", "-o", ct + "/sweep.tvf"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = host({"run", "US.UltrasoundSimulation", ct + "/phantom.mha", ct + "/sweep.tvf", "-o", ct + "/frame.mha"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	auto sweep = loadSweep(ct + "/sweep.tvf");
	auto simulated = loadImage(ct + "/frame.mha");
	ASSERT_TRUE(sweep && simulated);
	const MemImage& frame = *simulated->get(0)->mem();
	const ImageDescriptor& d = frame.descriptor();
	ASSERT_EQ(d.width(), sweep->get(-1)->descriptor().width());
	const TissueLevels levels(frame, sweep->matrix(sweep->focus()), sweep->frameGeometry());
	ASSERT_NO_FATAL_FAILURE(levels.check());
	std::map<Tissue, double> level = levels.level;
	std::printf("Simulated frame of the phantom (grey of 255, the brightest pixel 255): skin %.0f, fat %.0f, fascia %.0f, muscle %.0f, vessel %.0f, bone %.0f\n",
	            level[Tissue::Skin], level[Tissue::Fat], level[Tissue::Fascia], level[Tissue::Muscle], level[Tissue::Vessel], level[Tissue::Bone]);
	EXPECT_GT(level[Tissue::Muscle], 40.0) << "the tissue shows, well above black";
	EXPECT_LT(level[Tissue::Vessel], 0.3 * level[Tissue::Muscle]);
	for (Tissue bright : {Tissue::Skin, Tissue::Fascia, Tissue::Bone})
	{
		EXPECT_GT(level[bright], 1.3 * level[Tissue::Muscle]) << "tissue " << int(bright);
	}
	EXPECT_LT(level[Tissue::Fat], level[Tissue::Muscle]);
}

// The phantom's own CT, in Hounsfield units with air above the skin, as
// users simulate from a CT: the air is the probe's coupling, the skin line,
// the fascia and the bone bright, the vessel dark, the bone's shadow black,
// nothing outside the fan. Taken as impedance itself, the air-to-skin step
// reflected more than all of the sound (a mean of 3.5 of 255, streaks, no
// fan).
TEST(UltrasoundSimulationHost, TheFrameFromThePhantomsCtShowsSkinFasciaVesselAndTheBoneWithItsShadow)
{
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	Talvoren::Test::TemporaryDirectory dir;
	const std::string ct = (dir / "ct").string();
	Talvoren::Test::ProcessResult r = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", ct, "--frames", "2"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::vector<std::string> plugin = {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN};
	auto host = [&](std::vector<std::string> arguments) {
		arguments.insert(arguments.begin(), plugin.begin(), plugin.end());
		return Talvoren::Test::runHost(arguments);
	};
	r = host({"run", "US.FreehandUSFileIo", "--config", ct + "/import.xml", "--set", "location=" + ct + "/recording.mha", "-o", ct + "/sweep.tvf"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = host({"run", "US.UltrasoundSimulation", ct + "/ct.mha", ct + "/sweep.tvf", "-o", ct + "/frame.mha"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	auto sweep = loadSweep(ct + "/sweep.tvf");
	auto simulated = loadImage(ct + "/frame.mha");
	ASSERT_TRUE(sweep && simulated);
	const MemImage& frame = *simulated->get(0)->mem();
	ASSERT_EQ(frame.descriptor().width(), sweep->get(-1)->descriptor().width());
	const TissueLevels levels(frame, sweep->matrix(sweep->focus()), sweep->frameGeometry());
	ASSERT_NO_FATAL_FAILURE(levels.check());
	std::map<Tissue, double> level = levels.level;
	const double shadow = levels.count.count(Tissue::Shadow) ? level[Tissue::Shadow] : -1.0;
	std::printf("Frame simulated from the CT (grey of 255, the brightest pixel 255): skin %.0f, fat %.0f, fascia %.0f, muscle %.0f, vessel %.0f, "
	            "bone %.0f, below the bone %.0f; brightest outside the fan %.1f of %.1f\n",
	            level[Tissue::Skin], level[Tissue::Fat], level[Tissue::Fascia], level[Tissue::Muscle], level[Tissue::Vessel], level[Tissue::Bone],
	            shadow, levels.outside, levels.brightest);
	EXPECT_GT(level[Tissue::Muscle], 40.0) << "the tissue below the skin shows, well above black";
	EXPECT_LT(level[Tissue::Vessel], 0.5 * level[Tissue::Muscle]);
	for (Tissue bright : {Tissue::Skin, Tissue::Fascia, Tissue::Bone})
	{
		EXPECT_GT(level[bright], 1.3 * level[Tissue::Muscle]) << "tissue " << int(bright);
	}
	EXPECT_LT(level[Tissue::Fat], level[Tissue::Muscle]);
	if (shadow >= 0.0)
	{
		// Its top rows still carry the bone echo's pulse.
		EXPECT_LT(shadow, 0.4 * level[Tissue::Muscle]) << "the bone's shadow";
	}
	EXPECT_EQ(levels.outside, 0.0) << "the fan's outside is black";
}

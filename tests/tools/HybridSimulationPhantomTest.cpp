// The hybrid simulation on the demo's phantom: its label map of media,
// simulated along the imported freehand recording.
#include "tests/us/simulation/HybridSimulationFixture.h"

#include "tests/tools/ImportedRecording.h"

#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "tests/support/TestSupport.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

using Tissue = Phantom::Tissue;

class HybridSimulationPhantom : public Talvoren::Test::HybridSimulationTest
{
};

/// Where an output pixel lies in the phantom.
Eigen::Vector3d phantomPoint(const Eigen::Matrix4d& frameToWorld, const Eigen::Vector3d& image)
{
	const Eigen::Matrix4d worldToPhantom = FreehandRecording::phantomToReference().inverse();
	return (worldToPhantom * frameToWorld * image.homogeneous()).head<3>();
}

/// Whether the tissue at an in-plane point and 1 mm around it is the same.
bool inside(const Phantom& phantom, const Eigen::Matrix4d& frameToWorld, const Eigen::Vector3d& image, Tissue tissue)
{
	for (const Eigen::Vector3d& d : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(0, 1, 0),
	                                 Eigen::Vector3d(0, -1, 0)})
		if (phantom.tissue(phantomPoint(frameToWorld, image + d)) != tissue)
			return false;
	return true;
}

double speedOf(Tissue tissue)
{
	return US::AcousticTissueParameters(static_cast<US::Medium>(Phantom::mediumOf(tissue))).speedOfSound;
}

/// Where a frame shows the bone surface on its central line (the first
/// echo of at least half the line's maximum), and where the layers above it
/// put it: each millimetre of tissue shows as 1540 / c millimetres, the
/// speed the frame is drawn with. Both from the near arc down.
std::pair<double, double> boneSurfaceOnTheCentralLine(const Phantom& phantom, const SharedImage& frame, const Eigen::Matrix4d& pose,
                                                      const US::FrameGeometryConvex& fan)
{
	const Eigen::Vector2d apex = fan.apex();
	const MemImage& mem = *frame.mem();
	const auto* pixels = static_cast<const std::uint8_t*>(mem.data());
	const int column = static_cast<int>(std::lround(frame.descriptor().imageToPixel(Eigen::Vector3d(apex.x(), apex.y(), 0)).x()));
	std::vector<std::pair<double, int>> line;    // shown depth, value
	int brightest = 0;
	for (int y = 0; y < mem.height(); ++y)
	{
		const Eigen::Vector3d image = frame.descriptor().pixelToImage(Eigen::Vector3d(column, y, 0));
		const double r = (image.head<2>() - apex).norm();
		if (image.y() < apex.y() || r < fan.shortRadius() || r > fan.longRadius())
			continue;
		const int v = pixels[static_cast<size_t>(y) * mem.width() + column];
		line.emplace_back(r - fan.shortRadius(), v);
		brightest = std::max(brightest, v);
	}
	double shown = -1.0;
	for (const auto& [depth, v] : line)
		if (brightest > 0 && 2 * v >= brightest)
		{
			shown = depth;
			break;
		}
	const Eigen::Vector3d start = phantomPoint(pose, Eigen::Vector3d(apex.x(), apex.y() + fan.shortRadius(), 0));
	const Eigen::Vector3d down = (phantomPoint(pose, Eigen::Vector3d(apex.x(), apex.y() + fan.shortRadius() + 1.0, 0)) - start).normalized();
	constexpr double step = 0.01;
	double expected = 0.0;
	for (double s = 0.0; s < fan.longRadius(); s += step)
	{
		const Tissue t = phantom.tissue(start + (s + step / 2) * down);
		if (t == Tissue::Bone || t == Tissue::Shadow)
			break;
		expected += step * 1540.0 / speedOf(t);
	}
	return {shown, expected};
}

}    // namespace

TEST_F(HybridSimulationPhantom, TheRecordingSimulatedFromThePhantomsTissuesKeepsItsFramesAndShowsVesselAndBone)
{
	FreehandRecording::Settings settings;
	settings.frames = 3;
	const FreehandRecording recording(settings);
	Talvoren::Test::TemporaryDirectory folder;
	std::string error;
	auto sweep = Talvoren::Test::importRecording(recording, folder / "recording.mha", &error);
	ASSERT_TRUE(sweep) << error;
	ASSERT_TRUE(sweep->frameGeometry().isConvex());

	// The label map as the phantom tool writes it.
	auto tissues = recording.phantom().rasteriseMedia(0.5, FreehandRecording::phantomToReference());
	US::UltrasoundSimulationHybrid simulation(tissues.get(), sweep.get());
	simulation.convolutionParallelRuns = 0;
	// The settings the guide and the demo simulate the phantom with: the
	// tissues' own attenuation, a depth gain making up 1 dB/(MHz cm), and a
	// stronger compression than the square root.
	simulation.attenuationCoefficient = 1.0;
	simulation.TGCScaleFactor = 0.1151;
	simulation.TGCAlpha = 1.0;
	simulation.scaleExponent2 = 0.3;
	simulation.compute();
	ASSERT_EQ(simulation.status(), Algorithm::Success);
	auto result = simulation.takeOutput().extractFirst<US::UltrasoundSweep>();
	ASSERT_TRUE(result);

	ASSERT_EQ(result->size(), sweep->size());
	EXPECT_EQ(result->hasTimestamps(), sweep->hasTimestamps());
	for (int k = 0; k < result->size(); ++k)
	{
		EXPECT_LT((result->matrixToWorld(k) - sweep->matrixToWorld(k)).cwiseAbs().maxCoeff(), 1e-9) << k;
		EXPECT_DOUBLE_EQ(result->timestamp(k), sweep->timestamp(k)) << k;
		EXPECT_EQ(result->get(k)->width(), sweep->get(k)->width());
		EXPECT_EQ(result->get(k)->height(), sweep->get(k)->height());
	}

	const Phantom& phantom = recording.phantom();
	const auto& fan = *result->frameGeometry().asConvex();
	double vesselSum = 0.0, muscleSum = 0.0;
	int vesselCount = 0, muscleCount = 0;
	for (int k = 0; k < result->size(); ++k)
	{
		SCOPED_TRACE(k);
		const SharedImage& frame = *result->get(k);
		const MemImage& mem = *frame.mem();
		const auto* pixels = static_cast<const std::uint8_t*>(mem.data());
		const Eigen::Matrix4d pose = result->matrixToWorld(k);
		const int w = mem.width(), h = mem.height();
		auto value = [&](int x, int y) { return pixels[static_cast<size_t>(y) * w + x]; };

		// The vessel, and the muscle within 12 mm of its middle in the frame.
		Eigen::Vector3d vesselMiddle = Eigen::Vector3d::Zero();
		int inFrame = 0;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const Eigen::Vector3d image = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
				// The vessel's core: its wall echoes and the blur of the beam
				// reach about a millimetre into it.
				auto core = [&] {
					for (const Eigen::Vector3d& d : {Eigen::Vector3d(1.5, 0, 0), Eigen::Vector3d(-1.5, 0, 0), Eigen::Vector3d(0, 1.5, 0),
					                                Eigen::Vector3d(0, -1.5, 0)})
						if (!inside(phantom, pose, image + d, Tissue::Vessel))
							return false;
					return true;
				};
				if (fan.contains(image.head<2>()) && inside(phantom, pose, image, Tissue::Vessel) && core())
				{
					vesselSum += value(x, y);
					vesselMiddle += image;
					++inFrame;
				}
			}
		vesselCount += inFrame;
		ASSERT_GT(inFrame, 0);
		vesselMiddle /= inFrame;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const Eigen::Vector3d image = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
				if ((image - vesselMiddle).cwiseAbs().maxCoeff() < 12.0 && fan.contains(image.head<2>()) &&
				    inside(phantom, pose, image, Tissue::Muscle))
				{
					muscleSum += value(x, y);
					++muscleCount;
				}
			}

	}
	ASSERT_GT(muscleCount, 0);
	const double vesselMean = vesselSum / vesselCount, muscleMean = muscleSum / muscleCount;
	std::printf("vessel mean %.2f over %d pixels, muscle around it %.2f over %d pixels\n", vesselMean, vesselCount, muscleMean, muscleCount);
	// Blood holds no scatterers: what shows there is the receiver's noise
	// floor, which the strong compression lifts to about a quarter of the
	// muscle's speckle (black beside grey on the screen).
	EXPECT_LT(vesselMean, 0.35 * muscleMean);

	// The bone surface, where speckle does not hide it: the middle frame
	// again, with boundary echoes only.
	for (const auto& [medium, entry] : std::map<US::Medium, US::SimulationMedium>(simulation.tissues()))
		simulation.setTissueProperties(medium, entry.acoustic.speedOfSound, entry.acoustic.impedance, entry.acoustic.attenuation, 0.0f, 0.0f, 0.0f);
	sweep->setSelection(Selection({1}));
	simulation.compute();
	ASSERT_EQ(simulation.status(), Algorithm::Success);
	auto boundaries = simulation.takeOutput().extractFirst<US::UltrasoundSweep>();
	ASSERT_TRUE(boundaries);
	ASSERT_EQ(boundaries->size(), 1);
	const auto [shown, expected] = boneSurfaceOnTheCentralLine(recording.phantom(), *boundaries->get(0), sweep->matrixToWorld(1),
	                                                           *boundaries->frameGeometry().asConvex());
	std::printf("bone surface on the central line shown at %.2f mm, through the layers at %.2f mm\n", shown, expected);
	EXPECT_NEAR(shown, expected, 1.0);
}

#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestSupport.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

using namespace Talvoren;
using namespace Talvoren::Tools;

TEST(PhantomTissues, AcousticPropertiesProposeTheMediaTheValuesAre)
{
	const Phantom phantom;
	auto tissues = phantom.rasteriseMedia(4.0, FreehandRecording::phantomToReference());
	Talvoren::Test::TemporaryDirectory dir;
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{tissues.get()}, dir / "tissues.tvf", &error)) << error;
	auto loaded = DataIO::load(dir / "tissues.tvf", &error);
	ASSERT_TRUE(loaded) << error;
	SharedImageSet* labelMap = loaded->getImage();
	ASSERT_NE(labelMap, nullptr);
	EXPECT_EQ(labelMap->modality(), Data::Label);

	// Every value in the map has a label, and every label is proposed as its own medium.
	const MemImage& mem = *labelMap->mem(0);
	std::set<int> values(static_cast<const unsigned char*>(mem.data()), static_cast<const unsigned char*>(mem.data()) + mem.descriptor().numberOfPixels());
	EXPECT_EQ(values, (std::set<int>{3, 4, 7, 8, 11, 12, 13, 16}));
	Algorithm* created = nullptr;
	ASSERT_TRUE(US::SetAcousticParametersAlgorithm::createCompatible(DataList{labelMap}, &created));
	std::unique_ptr<Algorithm> algorithm(created);
	const auto& entries = static_cast<US::SetAcousticParametersAlgorithm&>(*algorithm).acousticParametersDataComponent().acousticParameters();
	ASSERT_EQ(entries.size(), values.size());
	for (const auto& [label, entry] : entries)
	{
		EXPECT_TRUE(values.count(label)) << label;
		EXPECT_EQ(entry, US::AcousticTissueParameters(static_cast<US::Medium>(label))) << label;
	}
}

// A scanner shows a specular interface as a thin bright line starting at
// the interface: the bone's surface with the shadow below, and the fascia
// under the fat with the muscle below. Down columns of pixels of several
// sizes, laid at every phase against the interface, the line is never
// missed, is never more than a pixel or two thick, begins within half a
// pixel of the interface and is labelled exactly where it is bright.
TEST(PhantomTissues, TheBoneAndFasciaEchoesStartAtTheirInterfacesAtEveryPixelSize)
{
	const Phantom phantom;
	// A specular echo is about a pulse long, however thick the tissue behind it.
	const double pulseLength = 0.4;
	struct Line
	{
		const char* name;
		double thickness;
		std::function<double(double, double)> top;
		std::function<bool(const Eigen::Vector3d&, double)> holds;
		double brightest;          // the least its brightest pixel reaches
		double belowAtMost;        // the grey below the line, a point's or less
	};
	const Line lines[] = {
	    {"bone", Phantom::boneEchoThickness, [&](double x, double z) { return phantom.boneTop(x, z); },
	     [&](const Eigen::Vector3d& p, double f) { return phantom.holdsBoneEcho(p, f); }, 200.0, 20.0},
	    {"fascia", Phantom::fasciaThickness, [&](double x, double z) { return phantom.fasciaTop(x, z); },
	     [&](const Eigen::Vector3d& p, double f) { return phantom.holdsFasciaEcho(p, f); }, 165.0, 255.0},
	};
	for (const Line& line : lines)
		for (double pixel : {0.3, 0.64, 1.0, 1.3})
			for (double phase : {0.0, 0.2, 0.5, 0.9})
				for (const Eigen::Vector2d& xz : {Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(-20.0, 14.0), Eigen::Vector2d(31.0, -9.0)})
				{
					SCOPED_TRACE(::testing::Message() << line.name << ", pixels of " << pixel << " mm, phase " << phase << ", at " << xz.transpose());
					const double top = line.top(xz.x(), xz.y());
					double brightest = 0.0, firstLabelled = 1e9;
					int labelled = 0;
					for (int k = -3; k <= 8; ++k)
					{
						const double y = top + (k + phase) * pixel;
						const Eigen::Vector3d p(xz.x(), y, xz.y());
						const double grey = phantom.echogenicity(p, pixel);
						const bool holds = line.holds(p, pixel);
						brightest = std::max(brightest, grey);
						if (holds)
						{
							++labelled;
							firstLabelled = std::min(firstLabelled, y);
						}
						if (grey > 150.0)
							EXPECT_TRUE(holds) << "a bright pixel at " << y - top << " mm from the interface is not labelled";
						if (y - 0.5 * pixel >= top + line.thickness)
						{
							EXPECT_NEAR(grey, phantom.echogenicity(p), 1e-9) << "below the line the tissue shows as it is";
							EXPECT_LT(grey, line.belowAtMost);
						}
						if (y + 0.5 * pixel <= top)
							EXPECT_NEAR(grey, phantom.echogenicity(p), 1e-9) << "above the interface the tissue shows as it is";
					}
					EXPECT_GE(brightest, line.brightest);
					EXPECT_GE(labelled, 1);
					EXPECT_LE(labelled, static_cast<int>(std::ceil(pulseLength / pixel)) + 1);
					EXPECT_LE(std::abs(firstLabelled - top), 0.5 * pixel + 1e-9);
				}
	// A point is what it lies in: the line, then the shadow.
	const double thickness = Phantom::boneEchoThickness;
	EXPECT_EQ(phantom.tissue(Eigen::Vector3d(0.0, phantom.boneTop(0.0, 0.0) + 0.5 * thickness, 0.0)), Phantom::Tissue::Bone);
	EXPECT_EQ(phantom.tissue(Eigen::Vector3d(0.0, phantom.boneTop(0.0, 0.0) + 1.5 * thickness, 0.0)), Phantom::Tissue::Shadow);
	EXPECT_EQ(phantom.tissue(Eigen::Vector3d(0.0, phantom.boneTop(0.0, 0.0) - 0.01, 0.0)), Phantom::Tissue::Muscle);
	const double fasciaTop = phantom.fasciaTop(0.0, 0.0);
	EXPECT_EQ(phantom.tissue(Eigen::Vector3d(0.0, fasciaTop - 0.01, 0.0)), Phantom::Tissue::Fat);
	EXPECT_EQ(phantom.tissue(Eigen::Vector3d(0.0, fasciaTop + 0.5 * Phantom::fasciaThickness, 0.0)), Phantom::Tissue::Fascia);
	EXPECT_EQ(phantom.tissue(Eigen::Vector3d(0.0, fasciaTop + 1.5 * Phantom::fasciaThickness, 0.0)), Phantom::Tissue::Muscle);
}

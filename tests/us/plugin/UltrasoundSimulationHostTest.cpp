#include "sdk/lib/DataIO.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace Talvoren;
using namespace Talvoren::US;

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

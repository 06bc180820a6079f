/*
 * Runs the sweep properties algorithm through the host on a sweep file written here, then loads
 * input and output again to compare their calibrations. The shift must reach the file given with
 * -o only, and a value that is no number must end the run without writing one. The last step
 * checks that the host lists both properties algorithms for the sweep.
 */
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

// The user's way: shift the calibration of a recorded sweep from the command
// line; the changed sweep is written with -o, the input stays as it was.
TEST(SweepPropertiesHost, ShiftsTheCalibrationOfTheSweepWrittenWithO)
{
	// This process saves and loads sweeps itself, so it needs the file plug-in too; the host gets
	// its own through --plugin.
	TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
	const Talvoren::Test::TemporaryDirectory folder;
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	// The tilt of 0.5 rad about x makes a shift along the calibration's own y axis differ from one
	// along the outer y axis, so mixing up the two would show.
	calibration.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()).toRotationMatrix();
	calibration.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
	{
		US::UltrasoundSweep sweep;
		auto tracking = std::make_unique<TrackingSequence>("probe");
		for (int f = 0; f < 3; ++f)
		{
			sweep.add(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 8, 8, 1, 1))));
			tracking->add(Eigen::Matrix4d::Identity());
		}
		// Set before the move below, after which the sweep holds the tracking and this pointer is
		// empty.
		tracking->setCalibration(calibration);
		sweep.addTracking(std::move(tracking));
		TalvorenFile file(folder / "sweep.tvf");
		ASSERT_TRUE(file.save(sweep)) << file.error();
	}
	const auto in = (folder / "sweep.tvf").string();
	const auto out = (folder / "shifted.tvf").string();
	const auto host = [](std::vector<std::string> arguments) {
		arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
		return Talvoren::Test::runHost(arguments);
	};
	// A failed load or a missing tracking gives the zero matrix. Its last element is 0 where a
	// calibration has 1, so the comparisons fail instead of the test crashing.
	auto calibrationIn = [](const std::string& path) {
		TalvorenFile file(path);
		auto data = file.load();
		auto* sweep = data ? dynamic_cast<US::UltrasoundSweep*>((*data)[0]) : nullptr;
		return sweep && sweep->tracking(-1) ? sweep->tracking(-1)->calibration() : Eigen::Matrix4d(Eigen::Matrix4d::Zero());
	};

	const auto r = host({"run", "US.SweepProperties", "--set", "calibrationHeightOffset=10", in, "-o", out});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.err.find("has no setting"), std::string::npos) << r.err;
	Eigen::Matrix4d expected = calibration;
	// An offset of 10 moves the calibration by half of it, -5 along its own y axis. That axis is
	// (0, 0.878, 0.479), so the translation goes from (1, 2, 3) to about (1, -2.388, 0.603).
	expected.block<3, 1>(0, 3) += calibration.block<3, 3>(0, 0) * Eigen::Vector3d(0, -5, 0);
	EXPECT_LT((calibrationIn(out) - expected).cwiseAbs().maxCoeff(), 1e-9);
	// Compared exactly and without a tolerance, since nothing may have recomputed the input's
	// matrix.
	EXPECT_EQ(calibrationIn(in), calibration);
	const auto info = host({"info", out});
	EXPECT_NE(info.out.find("\"calibration\""), std::string::npos) << info.out;

	// A shift that is no number changes nothing and says why.
	const auto bad = host({"run", "US.SweepProperties", "--set", "calibrationHeightOffset=nan", in, "-o", (folder / "bad.tvf").string()});
	EXPECT_NE(bad.err.find("calibrationHeightOffset=nan"), std::string::npos) << bad.err;
	EXPECT_EQ(bad.exitCode, 2);
	EXPECT_FALSE(std::filesystem::exists(folder / "bad.tvf"));

	// The platform's own properties algorithm is offered for the sweep too.
	const auto list = host({"list", in});
	EXPECT_NE(list.out.find("Base.TrackedSharedImageSetProperties  Data;Tracked Image Set Properties"), std::string::npos) << list.out;
	EXPECT_NE(list.out.find("US.SweepProperties"), std::string::npos) << list.out;
}

}    // namespace

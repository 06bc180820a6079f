// A real recording's calibration taken out through the command line and put
// back into the same recording imported without one, as a user would do it.
#include "sdk/core/EigenDecompositions.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace Talvoren::US {
namespace {

using Talvoren::Test::ProcessResult;
using Talvoren::Test::TemporaryDirectory;

ProcessResult host(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

void saveSweep(const UltrasoundSweep& sweep, const std::filesystem::path& file)
{
	// The frame geometry travels with the sweep, as the host keeps it.
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile out(file);
	ASSERT_TRUE(out.save(sweep)) << out.error();
}

/// The rigid matrix nearest to a calibration: its 3x3 block orthonormalised by SVD.
Eigen::Matrix4d nearestRigid(const Eigen::Matrix4d& m)
{
	Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix4d rigid = m;
	rigid.topLeftCorner<3, 3>() = svd.matrixU() * svd.matrixV().transpose();
	return rigid;
}

/// The numbers of every "calibration" array that `talvoren info` printed.
std::vector<Eigen::Matrix4d> printedCalibrations(const std::string& json)
{
	std::vector<Eigen::Matrix4d> found;
	const std::string key = "\"calibration\":";
	for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1))
	{
		const char* p = json.c_str() + json.find('[', at) + 1;
		Eigen::Matrix4d m;
		for (int i = 0; i < 16; ++i)
		{
			char* end = nullptr;
			m(i / 4, i % 4) = std::strtod(p, &end);
			p = end;
			while (*p == ',' || *p == ' ' || *p == '\n' || *p == '\t')
				++p;
		}
		found.push_back(m);
	}
	return found;
}

/// The largest distance between the four corners of a frame placed by two poses.
double cornerDistance(const UltrasoundSweep& sweep, const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	const double x = sweep.sizeX() / 2.0, y = sweep.sizeY() / 2.0;
	double largest = 0.0;
	for (const Eigen::Vector4d& corner : {Eigen::Vector4d(-x, -y, 0, 1), Eigen::Vector4d(x, -y, 0, 1), Eigen::Vector4d(-x, y, 0, 1), Eigen::Vector4d(x, y, 0, 1)})
		largest = std::max(largest, ((a - b) * corner).head<3>().norm());
	return largest;
}

TEST(SpinePhantomCalibrationSampleData, ExportRefusesTheSkewedCalibrationAndImportRestoresTheRigidOne)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	const auto recording = Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha");
	const TemporaryDirectory folder;
	const std::string calibrationFile = (folder / "cal.ucal").string();

	// The recording's own calibration has image axes 92.7 degrees apart: no rigid calibration.
	auto skewed = US::Test::importSpinePhantom(recording);
	ASSERT_TRUE(skewed);
	const Eigen::Matrix4d skewedCalibration = skewed->tracking(-1)->calibration();
	const double axesApart = std::acos(skewedCalibration.col(0).head<3>().normalized().dot(skewedCalibration.col(1).head<3>().normalized())) * 180.0 / M_PI;
	EXPECT_EQ(std::round(axesApart * 10.0) / 10.0, 92.7) << axesApart;
	saveSweep(*skewed, folder / "sweep.tvf");
	const ProcessResult refused = host({"run", "US.ExportCalibration", "--set", "path=" + calibrationFile, (folder / "sweep.tvf").string()});
	EXPECT_EQ(refused.exitCode, 1) << refused.err;
	EXPECT_NE(refused.err.find("is not a valid rigid transformation"), std::string::npos) << refused.err;
	EXPECT_FALSE(std::filesystem::exists(calibrationFile));

	// With the nearest rigid calibration it exports.
	const Eigen::Matrix4d rigidCalibration = nearestRigid(skewedCalibration);
	auto rigid = US::Test::importSpinePhantom(recording, rigidCalibration);
	ASSERT_TRUE(rigid);
	saveSweep(*rigid, folder / "rigid.tvf");
	const ProcessResult exported = host({"run", "US.ExportCalibration", "--set", "path=" + calibrationFile, (folder / "rigid.tvf").string()});
	ASSERT_EQ(exported.exitCode, 0) << exported.err;
	auto data = SweepCalibrationDataIO::load(calibrationFile);
	ASSERT_TRUE(data);
	EXPECT_EQ(data->size(), 1);

	// The file lists from the command line.
	const ProcessResult listed = host({"run", "US.SweepCalibrationData", "--set", "location=" + calibrationFile});
	EXPECT_EQ(listed.exitCode, 0) << listed.err;

	// The same recording imported without calibration gets it back from the file.
	auto plain = US::Test::importSpinePhantom(recording, Eigen::Matrix4d::Identity());
	ASSERT_TRUE(plain);
	saveSweep(*plain, folder / "plain.tvf");
	const std::string calibrated = (folder / "calibrated.tvf").string();
	const ProcessResult imported =
		host({"run", "US.ImportCalibration", "--set", "calibrationFile=" + calibrationFile, (folder / "plain.tvf").string(), "-o", calibrated});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;

	TalvorenFile in(calibrated);
	auto loaded = in.load();
	ASSERT_TRUE(loaded) << in.error();
	auto* sweep = loaded->getAll<UltrasoundSweep>().empty() ? nullptr : loaded->getAll<UltrasoundSweep>().front();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), rigid->size());
	double largest = 0.0;
	for (int i = 0; i < sweep->size(); ++i)
		largest = std::max(largest, cornerDistance(*sweep, sweep->matrix(i), rigid->matrix(i)));
	EXPECT_LT(largest, 1e-6) << "millimetres between the frames placed by the imported and the rigid calibration";

	const ProcessResult info = host({"info", calibrated});
	ASSERT_EQ(info.exitCode, 0) << info.err;
	bool shown = false;
	for (const Eigen::Matrix4d& m : printedCalibrations(info.out))
		shown = shown || (m - rigidCalibration).cwiseAbs().maxCoeff() < 1e-9;
	EXPECT_TRUE(shown) << info.out;
}

}    // namespace
}    // namespace Talvoren::US

// The registration of a phantom recording to the phantom's CT moved by
// known offsets: the truth is exact, so the error is the registration's.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

/// The recording's rendered frames on the sweep of its true poses and fan.
std::unique_ptr<UltrasoundSweep> phantomRegistrationSweep(const Tools::FreehandRecording& recording)
{
	auto sweep = recording.poseSweep();
	for (int f = 0; f < recording.frames(); ++f)
	{
		auto image = std::make_shared<TypedImage<std::uint8_t>>(sweep->img(f)->descriptor());
		const std::vector<std::uint8_t> pixels = recording.renderFrame(f);
		std::copy(pixels.begin(), pixels.end(), image->pointer());
		sweep->replace(f, std::static_pointer_cast<MemImage>(image));
	}
	sweep->setModality(Data::Ultrasound);
	return sweep;
}

/// The corners of the first, middle and last frames, in world millimetres.
std::vector<Eigen::Vector3d> phantomRegistrationCorners(const UltrasoundSweep& sweep)
{
	std::vector<Eigen::Vector3d> corners;
	for (int f : {0, sweep.size() / 2, sweep.size() - 1})
	{
		const ImageDescriptor& d = sweep.img(f)->descriptor();
		const Eigen::Matrix4d toWorld = sweep.matrix(f) * d.pixelToImageMatrix();
		for (int cy : {0, d.height() - 1})
			for (int cx : {0, d.width() - 1})
				corners.push_back((toWorld * Eigen::Vector4d(cx, cy, 0, 1)).head<3>());
	}
	return corners;
}

/// How far the CT lies from its truth at the sweep's fan corners, and turned, after a registration.
struct PhantomRegistrationError
{
	double mean = 0.0, degrees = 0.0;
	Eigen::Vector3d shift = Eigen::Vector3d::Zero();    ///< of the corners' centre, along the phantom's axes (mm)
	std::vector<double> pose;                           ///< of the error about the phantom's axes (mm, degrees)
};

PhantomRegistrationError phantomRegistrationError(const UltrasoundSweep& sweep, const Eigen::Matrix4d& sweepStart, const SharedImageSet& ct,
                                                  const Eigen::Matrix4d& ctTruth, const std::vector<Eigen::Vector3d>& corners)
{
	// Where each corner of the CT lies against the ultrasound, against
	// where it should: the ultrasound's change undone.
	const Eigen::Matrix4d usChange = sweep.matrix(0) * sweepStart.inverse();
	const Eigen::Matrix4d error = usChange.inverse() * ct.matrix(0) * ctTruth.inverse();
	PhantomRegistrationError result;
	for (const Eigen::Vector3d& corner : corners)
		result.mean += ((error * corner.homogeneous()).head<3>() - corner).norm();
	result.mean /= double(corners.size());
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& corner : corners)
		centre += corner / double(corners.size());
	const Eigen::Matrix4d toPhantom = Tools::FreehandRecording::phantomToReference().inverse();
	result.shift = toPhantom.block<3, 3>(0, 0) * ((error * centre.homogeneous()).head<3>() - centre);
	result.pose = Pose::matToEuler(Eigen::Matrix4d(toPhantom * error * toPhantom.inverse()));
	double t = 0.0;
	Pose::distance(Eigen::Matrix4d::Identity(), error, t, result.degrees);
	return result;
}

}    // namespace

// The frames' bone and fascia echoes start at their interfaces, as the CT's
// edges do, so the measure's optimum on the phantom lies at the truth's
// depth. Started there, the rigid search keeps the depth within 0.25 mm and
// stays near a millimetre at the fan corners, with either side moving.
// Measured (CT moving): the corners' centre 0.11 mm deeper, 1.13 mm mean at
// the corners, 1.44 deg. With the fascia drawn as a band 1.3 mm thick it went
// 0.28 mm deeper (0.28-0.31 on three recordings, 0.11-0.19 with the line);
// with the bone's echo drawn as a band 1.6 mm down from the surface
// 0.61-0.64 mm. The turn left is the measure's precision on 20 frames, not a
// drawn interface's: its axis and sign change with the recording's seed
// (0.7-1.4 deg), with or without the fascia's or the skin's echo or speckle.
TEST_F(RegistrationGlTest, StartedAtTheTruthTheRigidSearchStaysOnThePhantom)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 20;
	settings.frameWidth = 128;
	const Tools::FreehandRecording recording(settings);
	const Eigen::Matrix4d truePose = Tools::FreehandRecording::phantomToReference();
	for (bool usMoving : {false, true})
	{
		SCOPED_TRACE(usMoving ? "ultrasound moving" : "CT moving");
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		auto ct = recording.phantom().rasteriseHounsfield(1.0, truePose);
		const Eigen::Matrix4d ctTruth = ct->matrix(0);
		UltrasoundRegistrationAlgorithm registration(*sweep, *ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(usMoving);
		registration.compute();
		ASSERT_EQ(registration.status(), Algorithm::Success);
		const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *ct, ctTruth, corners);
		std::printf("started at the truth, %s moving: ends %.3f mm mean at the fan corners, %.3f deg (centre moved %.2f %.2f %.2f mm, turned %.2f %.2f %.2f deg)\n",
		            usMoving ? "ultrasound" : "CT", e.mean, e.degrees, e.shift.x(), e.shift.y(), e.shift.z(), e.pose.at(3), e.pose.at(4), e.pose.at(5));
		EXPECT_LT(e.mean, 1.3);
		EXPECT_LT(std::abs(e.shift.y()), 0.25);
	}
}

// Too slow to run with the suite: the first offset's translation search and
// rigid pass at 1 mm took 650 s in the sanitizer build on a loaded machine.
// That offset (10 mm along x, 10 deg about y, CT moving) came back within
// 0.66 mm mean at the fan corners and 0.74 deg (93 evaluations in the last
// pass). Started at the truth the rigid pass keeps the depth (the test
// above); the turn of about 0.9 deg it leaves is this test's margin.
TEST_F(RegistrationGlTest, DISABLED_ThePhantomsCtIsFoundFromOffsetsWithEitherSideMoving)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 20;
	settings.frameWidth = 128;
	const Tools::FreehandRecording recording(settings);
	const Eigen::Matrix4d truePose = Tools::FreehandRecording::phantomToReference();
	struct Case
	{
		std::vector<double> offset;
		bool usMoving;
	};
	const Case cases[] = {
	    {{10, 0, 0, 0, 10, 0}, false}, {{0, 10, 0, 0, 0, 10}, true},  {{0, 0, 10, 10, 0, 0}, false},
	    {{-10, 0, 0, 0, 0, -10}, true}, {{0, -10, 0, -10, 0, 0}, false}, {{0, 0, -10, 0, -10, 0}, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << "offset " << c.offset[0] << " " << c.offset[1] << " " << c.offset[2] << " " << c.offset[3] << " "
		                                  << c.offset[4] << " " << c.offset[5] << (c.usMoving ? ", ultrasound moving" : ", CT moving"));
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		// Each offset turns the CT about its own centre: about the world's
		// origin, 10° would also carry it some 20 mm away.
		const Eigen::Matrix4d atTruth = recording.phantom().rasteriseHounsfield(1.0, truePose)->matrix(0);
		Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
		centre.block<3, 1>(0, 3) = atTruth.block<3, 1>(0, 3);
		const Eigen::Matrix4d offset = centre * Pose::eulerToMat(c.offset) * centre.inverse();
		auto ct = recording.phantom().rasteriseHounsfield(1.0, offset * truePose);
		const Eigen::Matrix4d ctTruth = offset.inverse() * ct->matrix(0);

		UltrasoundRegistrationAlgorithm registration(*sweep, *ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(3));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(c.usMoving);
		const auto started = std::chrono::steady_clock::now();
		registration.compute();
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		ASSERT_EQ(registration.status(), Algorithm::Success);

		const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *ct, ctTruth, corners);
		const double mean = e.mean, degrees = e.degrees;
		const Optimizer* optimizer = registration.optimizer();
		std::printf("offset %+g %+g %+g %+g %+g %+g, %s moving: %.3f mm mean at the fan corners, %.3f deg, %d evaluations in the last pass, %.1f s\n",
		            c.offset[0], c.offset[1], c.offset[2], c.offset[3], c.offset[4], c.offset[5], c.usMoving ? "ultrasound" : "CT", mean, degrees,
		            optimizer ? optimizer->numberOfEvaluations() : 0, seconds);
		EXPECT_LT(mean, 1.0);
		EXPECT_LT(degrees, 1.0);
	}
}

// The registration of a phantom recording to the phantom's CT moved by
// known offsets: the truth is exact, so the error is the registration's.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;


// The frames' bone echo starts at the bone surface, as the CT's bone does, so
// the measure's optimum on the phantom lies at the truth's depth. Started
// there, the rigid search stays within a millimetre at the fan corners and
// keeps the depth within 0.45 mm, with either side moving. Measured: the
// corners' centre 0.28 mm deeper, 0.77 mm mean at the corners, 0.93-0.94 deg;
// with the echo drawn as a band 1.6 mm down from the surface it went
// 0.61-0.64 mm deeper, 0.90 and 1.27 mm at the corners, 0.77 and 1.33 deg.
// The turn left (about 0.7 deg about the sweep's direction) is not the bone's.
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
		EXPECT_LT(e.mean, 1.0);
		EXPECT_LT(std::abs(e.shift.y()), 0.45);
	}
}

namespace {

/// The grid the translation search of the shortened runs works on (mm).
constexpr double kCoarseSpacing = 3.0;

double secondsSince(std::chrono::steady_clock::time_point started)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

/// The phantom recording the registration checks share: 20 frames 128 pixels wide.
Tools::FreehandRecording::Settings phantomCheckSettings()
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 20;
	settings.frameWidth = 128;
	return settings;
}

}    // namespace

// Mode 3 (translation search, then local rigid) brings the phantom's CT back
// from 10 mm and 10 deg off, with either side moving. The whole run at 1 mm
// takes minutes here (bench_registration_phantom runs all six offsets of
// `phantomRegistrationOffsets`, the run the claim is about); this one runs
// the translation search on a coarser grid first, where the global search
// is cheap, and the local rigid pass at 1 mm, the accuracy claimed.
TEST_F(RegistrationGlTest, ThePhantomsCtIsFoundFromOffsetsWithEitherSideMoving)
{
	const Tools::FreehandRecording recording(phantomCheckSettings());
	for (size_t k : {size_t(0), size_t(3)})
	{
		const PhantomRegistrationOffset& c = phantomRegistrationOffsets()[k];
		SCOPED_TRACE(::testing::Message() << "offset " << c.offset[0] << " " << c.offset[1] << " " << c.offset[2] << " " << c.offset[3] << " "
		                                  << c.offset[4] << " " << c.offset[5] << (c.usMoving ? ", ultrasound moving" : ", CT moving"));
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomMovedCt(recording, c.offset);
		const auto started = std::chrono::steady_clock::now();
		{
			UltrasoundRegistrationAlgorithm search(*sweep, *moved.ct, nullptr);
			search.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::TranslationSearch));
			search.setTargetVolumeSpacing(kCoarseSpacing);
			search.setUltrasoundIsMoving(c.usMoving);
			search.compute();
			ASSERT_EQ(search.status(), Algorithm::Success);
		}
		const PhantomRegistrationError afterSearch = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		const double searchSeconds = secondsSince(started);
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(c.usMoving);
		registration.compute();
		ASSERT_EQ(registration.status(), Algorithm::Success);
		const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		const Optimizer* optimizer = registration.optimizer();
		std::printf("offset %zu, %s moving: after the search %.2f mm / %.2f deg (%.1f s), after the rigid pass %.3f mm mean at the fan corners, "
		            "%.3f deg, %d evaluations, %.1f s in all\n",
		            k, c.usMoving ? "ultrasound" : "CT", afterSearch.mean, afterSearch.degrees, searchSeconds, e.mean, e.degrees,
		            optimizer ? optimizer->numberOfEvaluations() : 0, secondsSince(started));
		EXPECT_LT(e.mean, 1.0);
		EXPECT_LT(e.degrees, 1.0);
	}
}

// The affine pass (mode 7: search, rigid, affine) finds the phantom's CT at
// its own size: the compounded sweep and the CT agree in scale, so a found
// scale more than 1 % off would be the measure's doing. Shortened as above:
// the search on the coarse grid, then rigid and affine on a 2 mm grid
// (bench_registration_phantom runs mode 7 at 1 mm).
TEST_F(RegistrationGlTest, TheAffinePassKeepsThePhantomsScale)
{
	const Tools::FreehandRecording recording(phantomCheckSettings());
	const PhantomRegistrationOffset& c = phantomRegistrationOffsets()[0];
	auto sweep = phantomRegistrationSweep(recording);
	const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
	const Eigen::Matrix4d sweepStart = sweep->matrix(0);
	PhantomMovedCt moved = phantomMovedCt(recording, c.offset);
	const auto started = std::chrono::steady_clock::now();
	{
		UltrasoundRegistrationAlgorithm search(*sweep, *moved.ct, nullptr);
		search.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::TranslationSearch));
		search.setTargetVolumeSpacing(kCoarseSpacing);
		search.compute();
		ASSERT_EQ(search.status(), Algorithm::Success);
	}
	UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
	registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid |
	                                                                             UltrasoundRegistrationAlgorithm::LocalAffine));
	registration.setTargetVolumeSpacing(2.0);
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
	const Eigen::Vector3d scale = phantomRegistrationScale(e.error);
	std::printf("affine pass: scales %.4f %.4f %.4f, %.3f mm mean at the fan corners, %.3f deg, %.1f s\n", scale.x(), scale.y(), scale.z(), e.mean,
	            e.degrees, secondsSince(started));
	for (int i = 0; i < 3; ++i)
		EXPECT_NEAR(scale[i], 1.0, 0.01) << "axis " << i;
	EXPECT_LT(e.mean, 1.5);
}

// The recording made with the probe pressing the phantom (the skin pushed in
// by 5 % of the fan's far radius at the middle frame) against the CT at rest:
// the rigid pass with the probe's compression finds the pose and the
// pressing's amplitude together.
TEST_F(RegistrationGlTest, ThePressedPhantomsPoseAndCompressionAreFoundTogether)
{
	Tools::FreehandRecording::Settings settings = phantomCheckSettings();
	settings.press = 0.05;
	const Tools::FreehandRecording recording(settings);
	auto sweep = phantomRegistrationSweep(recording);
	const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
	const Eigen::Matrix4d sweepStart = sweep->matrix(0);
	PhantomMovedCt moved = phantomMovedCt(recording, {3, -2, 1, 2, 0, -1});
	const auto started = std::chrono::steady_clock::now();
	UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
	registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
	registration.setTargetVolumeSpacing(1.0);
	registration.setProbeCompression(true);
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	const auto* probe = dynamic_cast<const GlProbeDeformation*>(registration.deformation());
	ASSERT_TRUE(probe);
	const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
	std::printf("pressed phantom: %.3f mm mean at the fan corners, %.3f deg, amplitude %.4f (pressed with %.2f), %.1f s\n", e.mean, e.degrees,
	            probe->deformationAmplitude, settings.press, secondsSince(started));
	EXPECT_LT(e.mean, 1.0);
	EXPECT_NEAR(probe->deformationAmplitude, settings.press, 0.2 * settings.press);
}

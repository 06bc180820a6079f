// SpinePhantomFreehand, a real tracked recording, against the volume another
// reconstructor made of it: both are ultrasound, so they are compared by NCC.
// The recording's tracking is the truth: a sweep moved away from it has to
// come back.
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestSupport.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "sdk/core/Properties.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

class SpinePhantomRegistrationSampleData : public RegistrationGlTest
{
};

/// Mean distance of the first, middle and last frames' corners from where they were recorded.
double cornerError(const UltrasoundSweep& sweep, const std::vector<Eigen::Vector3d>& recorded)
{
	const std::vector<Eigen::Vector3d> now = phantomRegistrationCorners(sweep);
	double sum = 0.0;
	for (size_t i = 0; i < now.size(); ++i)
		sum += (now[i] - recorded[i]).norm();
	return sum / double(now.size());
}

}    // namespace

// On the compounded volume: the sweep moved 3 mm along each axis of the
// reconstruction in turn comes back within a millimetre at its fan corners
// (release: 0.26-0.31 mm). Frame by frame (`similarityMeasure` 2) it comes
// back within 0.06 mm, but renders 21 full frames per evaluation, minutes in
// the sanitizer build: bench_registration_phantom runs both.
TEST_F(SpinePhantomRegistrationSampleData, TheSweepMovedThreeMillimetresComesBackByNcc)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha", "tracked-us/SpinePhantomFreehandReconstructed.mha");
	auto sweep = US::Test::importSpinePhantom(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
	ASSERT_TRUE(sweep);
	std::string error;
	auto volume = MetaImage::load(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehandReconstructed.mha"), &error);
	ASSERT_TRUE(volume) << error;
	volume->setModality(Data::Ultrasound);
	const std::vector<Eigen::Vector3d> recorded = phantomRegistrationCorners(*sweep);
	const Eigen::Matrix4d tracked = sweep->matrixToWorld();
	Properties settings;
	settings.addSubProperties("Registration Algorithm")->addSubProperties("similarity")->setParam("mode", 2);
	for (int axis = 0; axis < 3; ++axis)
	{
		SCOPED_TRACE(::testing::Message() << "moved along axis " << axis);
		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved(axis, 3) = 3.0;
		sweep->setMatrixToWorld(moved * tracked);
		const auto started = std::chrono::steady_clock::now();
		UltrasoundRegistrationAlgorithm registration(*sweep, *volume, nullptr);
		registration.configure(&settings);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(true);
		registration.compute();
		ASSERT_EQ(registration.status(), Algorithm::Success);
		const double mm = cornerError(*sweep, recorded);
		std::printf("moved 3 mm along axis %d: back within %.3f mm mean at the fan corners, %d evaluations, %.1f s\n", axis, mm,
		            registration.optimizer() ? registration.optimizer()->numberOfEvaluations() : 0,
		            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
		EXPECT_LT(mm, 1.0);
	}
	sweep->setMatrixToWorld(tracked);
}

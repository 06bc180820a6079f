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

}    // namespace

// Not yet passing, and not for the search: started at the truth, the rigid
// pass leaves it for an optimum 0.6–0.8 mm deeper along the phantom's depth
// and up to 1.2° turned. The frames draw the bone surface as a bright band
// from the surface 1.6 mm down, while the CT's bone (and so its gradient)
// starts at the surface; the fit puts the gradient on the band's middle.
// With the CT's bone drawn 0.8 mm deeper the optimum lies within 0.2 mm and
// 0.3° of the truth (60 frames) and the measure at the truth rises from
// 0.54 to 0.65. The compounded sweep itself matches the phantom unshifted
// (least squared difference at 0 mm along every axis). Kept disabled until
// the phantom's frames centre the bone echo on the surface.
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

		// Where each corner of the CT lies against the ultrasound, against
		// where it should: the ultrasound's change undone.
		const Eigen::Matrix4d usChange = sweep->matrix(0) * sweepStart.inverse();
		const Eigen::Matrix4d error = usChange.inverse() * ct->matrix(0) * ctTruth.inverse();
		double mean = 0.0;
		for (const Eigen::Vector3d& corner : corners)
			mean += ((error * corner.homogeneous()).head<3>() - corner).norm();
		mean /= double(corners.size());
		double t = 0.0, degrees = 0.0;
		Pose::distance(Eigen::Matrix4d::Identity(), error, t, degrees);
		const Optimizer* optimizer = registration.optimizer();
		std::printf("offset %+g %+g %+g %+g %+g %+g, %s moving: %.3f mm mean at the fan corners, %.3f deg, %d evaluations in the last pass, %.1f s\n",
		            c.offset[0], c.offset[1], c.offset[2], c.offset[3], c.offset[4], c.offset[5], c.usMoving ? "ultrasound" : "CT", mean, degrees,
		            optimizer ? optimizer->numberOfEvaluations() : 0, seconds);
		EXPECT_LT(mean, 1.0);
		EXPECT_LT(degrees, 1.0);
	}
}

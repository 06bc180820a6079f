// A real freehand recording, imported with its probe calibration and
// compounded, must agree with the volume another reconstructor made from the
// same recording, and cut back along the recording it must show the frames again.

#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tests/us/compounding/VolumeComparison.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace Talvoren::US {
namespace {

using Test::Correlation;
using Test::sample;

class SpinePhantomCompoundingSampleData : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(SpinePhantomCompoundingSampleData, VolumeMatchesTheReferenceAndCutsBackIntoTheFrames)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha", "tracked-us/SpinePhantomFreehandReconstructed.mha");
	auto sweep = US::Test::importSpinePhantom(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 21);
	Eigen::Vector2d pixelSize;
	US::Test::spinePhantomImageToProbe(pixelSize);
	EXPECT_NEAR(sweep->img(0)->descriptor().spacing().x(), pixelSize.x(), 1e-9);
	// The reference reconstruction lies in the coordinates of the reference
	// marker: the probe is tracked relative to it.
	ASSERT_TRUE(sweep->tracking()->relativeTracking());

	auto compound = [](UltrasoundSweep& s, GlSweepCompounding::Mode mode) {
		GlSweepCompounding compounding(s);
		compounding.setMode(mode);
		compounding.setSpacing(0.5);
		compounding.setVerbose(false);
		compounding.compute();
		EXPECT_EQ(compounding.status(), Algorithm::Success);
		return compounding.takeOutput().extractFirstImage();
	};

	// The region the sweep reaches: the same frames, all white.
	auto coverage = sweep->clone(SharedImageSet::ShareImages);
	ImageDescriptor white = sweep->img(0)->descriptor();
	auto whiteImage = std::make_shared<TypedImage<uint8_t>>(white);
	std::memset(whiteImage->pointer(), 255, white.byteSize());
	auto whiteFrame = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(whiteImage));
	for (int i = 0; i < coverage->size(); ++i)
		coverage->replace(i, whiteFrame);

	std::string error;
	auto reference = MetaImage::load(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehandReconstructed.mha"), &error);
	ASSERT_TRUE(reference) << error;
	const auto* referenceData = static_cast<const uint8_t*>(reference->mem(0)->data());
	const Eigen::Vector3i referenceDims = reference->img(0)->descriptor().dimensions();

	// The correlation of a mode's volume with the reference over the voxels
	// that both reached.
	auto correlate = [&](GlSweepCompounding::Mode mode, std::unique_ptr<SharedImageSet>& volume) {
		volume = compound(*sweep, mode);
		auto covered = compound(*coverage, mode);
		if (!volume || !covered)
			return 0.0;
		EXPECT_EQ(covered->img(0)->descriptor().dimensions(), volume->img(0)->descriptor().dimensions());
		// Our voxels straight into the reference's pixel coordinates.
		const Eigen::Matrix4d toReference = reference->get(0)->worldToPixelMatrix() * volume->get(0)->pixelToWorldMatrix();
		const ImageDescriptor& desc = volume->img(0)->descriptor();
		const std::vector<uint8_t> ours = volume->get(0)->gl()->download();
		const std::vector<uint8_t> mask = covered->get(0)->gl()->download();
		Correlation pairs;
		for (int k = 0; k < desc.slices(); ++k)
			for (int j = 0; j < desc.height(); ++j)
				for (int i = 0; i < desc.width(); ++i)
				{
					const size_t v = (static_cast<size_t>(k) * desc.height() + j) * desc.width() + i;
					if (mask[v] != 255)
						continue;
					const Eigen::Vector3d at = toReference.block<3, 3>(0, 0) * Eigen::Vector3d(i, j, k) + toReference.block<3, 1>(0, 3);
					double theirs = 0.0;
					// The reference marks what it did not reach with 0.
					if (!sample(referenceData, referenceDims, at, theirs) || theirs <= 0.0)
						continue;
					pairs.add(ours[v], theirs);
				}
		EXPECT_GT(pairs.n, 100000);
		const double correlation = pairs.value();
		std::printf("SpinePhantomFreehand: mode %d correlates %.4f with the reference reconstruction over %.0f voxels\n", int(mode),
		            correlation, pairs.n);
		return correlation;
	};
	std::unique_ptr<SharedImageSet> volume, backward;
	const double linear = correlate(GlSweepCompounding::GPU, volume);
	ASSERT_TRUE(volume);
	// Measured: 0.983 linear, 0.976 nearest, 0.988 backward. The
	// calibration's image axes are 92.7 degrees apart: the backward mode
	// must follow the skewed axes exactly, and take each frame over a
	// voxel's footprint (sampled at its centre alone, the frames' speckle
	// aliases into the 0.5 mm voxels: 0.981).
	EXPECT_GE(linear, 0.975);
	// Nearest sampling takes one frame's pixel where linear mode mixes two.
	std::unique_ptr<SharedImageSet> nearest;
	EXPECT_GE(correlate(GlSweepCompounding::GPU_NEAREST, nearest), 0.975);
	const double backwardCorrelation = correlate(GlSweepCompounding::GPU_BACKWARD, backward);
	EXPECT_GE(backwardCorrelation, 0.985);
	EXPECT_NEAR(backwardCorrelation, linear, 0.01);

	// Cut back along the recording, the volume shows each frame again.
	VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
	reslicing.compute();
	ASSERT_EQ(reslicing.status(), Algorithm::Success);
	auto resliced = reslicing.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(resliced);
	ASSERT_EQ(resliced->size(), sweep->size());
	Correlation framePairs;
	for (int frame = 5; frame <= 15; frame += 5)
	{
		const std::vector<uint8_t> cut = resliced->get(frame)->gl()->download();
		const auto* original = static_cast<const uint8_t*>(sweep->mem(frame)->data());
		for (size_t p = 0; p < cut.size(); ++p)
			framePairs.add(cut[p], original[p]);
	}
	const double frameCorrelation = framePairs.value();
	std::printf("SpinePhantomFreehand: frames cut from the volume correlate %.4f with the recorded frames\n", frameCorrelation);
	EXPECT_GT(frameCorrelation, 0.95);    // measured: 0.98
}

}    // namespace
}    // namespace Talvoren::US

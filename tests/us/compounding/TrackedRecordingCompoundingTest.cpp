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
#include "tests/us/compounding/VolumeComparison.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

// A recording of the open toolkit's test data with what its configuration
// file says: the Image->Probe calibration (pixel (i, j) as the point (i, j, 0),
// scale included, into the probe sensor's millimetres), the clip rectangle
// of the frames, and the volume its reconstructor made at 0.5 mm.
struct Recording
{
	const char* name;
	const char* reference;
	Eigen::Matrix4d pixelToProbe;
	Eigen::Vector2i clipOrigin;
	Eigen::Vector2i clipSize;
	int frames;
	double minimumCorrelation;         ///< of the volume with the reference volume
	double minimumFrameCorrelation;    ///< of the frames cut from the volume with the recorded ones
};

constexpr int kWidth = 820;
constexpr int kHeight = 616;

Eigen::Matrix4d rows(std::initializer_list<double> values)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	auto v = values.begin();
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = *v++;
	return m;
}

const std::vector<Recording>& recordings()
{
	static const std::vector<Recording> table = {
		{"SpinePhantomFreehand", "SpinePhantomFreehandReconstructed",
		 rows({-0.00157821, 0.0785919, -0.00803285, 15.3978,    //
			   -0.0839128, 0.00372697, 0.0153803, 49.5705,       //
			   0.0159024, 0.00714276, 0.0803604, -8.63446}),
		 {0, 0}, {kWidth, kHeight}, 21, 0.95, 0.9},    // measured: 0.98, 0.94
		{"NwirePhantomFreehand", "NwirePhantomFreehandReconstructed",
		 rows({-0.0094, -0.0739, -0.0028, -103.5322,    //
			   0.0774, -0.0076, -0.0049, -43.1227,       //
			   0.0046, -0.0032, 0.0760, -93.3}),
		 {167, 62}, {495, 488}, 97, 0.8, 0.75},    // measured: 0.86, 0.83
	};
	return table;
}

// The same calibration for image coordinates (millimetres about the frame
// centre): the pixel size moves out of the matrix into the frames' spacing,
// and the frame centre's pixel becomes the origin.
Eigen::Matrix4d imageToProbe(const Eigen::Matrix4d& p, Eigen::Vector2d& pixelSize)
{
	pixelSize = Eigen::Vector2d(p.block<3, 1>(0, 0).norm(), p.block<3, 1>(0, 1).norm());
	Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
	c.block<3, 1>(0, 0) = p.block<3, 1>(0, 0) / pixelSize.x();
	c.block<3, 1>(0, 1) = p.block<3, 1>(0, 1) / pixelSize.y();
	c.block<3, 1>(0, 2) = p.block<3, 1>(0, 2).normalized();
	c.col(3) = p * Eigen::Vector4d(0.5 * (kWidth - 1), 0.5 * (kHeight - 1), 0.0, 1.0);
	return c;
}

using Test::Correlation;
using Test::sample;

class TrackedRecordingCompoundingSampleData : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

// Each recording, imported with its calibration and compounded, must agree
// with the volume the other reconstructor made from it; cut back along the
// recording, the volume must show the frames again. Both reconstructions lie
// in the coordinates of the reference marker: the importer tracks the probe
// relative to it, whatever other tools (a stylus) were recorded as well.
TEST_F(TrackedRecordingCompoundingSampleData, VolumesMatchTheReferencesAndCutBackIntoTheFrames)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha", "tracked-us/SpinePhantomFreehandReconstructed.mha",
	                       "tracked-us/NwirePhantomFreehand.igs.mha", "tracked-us/NwirePhantomFreehandReconstructed.mha");
	for (const Recording& recording : recordings())
	{
		SCOPED_TRACE(recording.name);
		Eigen::Vector2d pixelSize;
		const Eigen::Matrix4d calibration = imageToProbe(recording.pixelToProbe, pixelSize);
		Properties settings;
		settings.setParam("location", Talvoren::Test::sampleFile(std::string("tracked-us/") + recording.name + ".igs.mha").string());
		std::vector<double> rowMajor;
		for (int r = 0; r < 4; ++r)
			for (int c = 0; c < 4; ++c)
				rowMajor.push_back(calibration(r, c));
		settings.setParam("calibration", rowMajor);
		settings.setParam("sizeX", kWidth * pixelSize.x());
		settings.setParam("sizeY", kHeight * pixelSize.y());
		FreehandUSFileIoAlgorithm import;
		import.configure(&settings);
		import.compute();
		ASSERT_EQ(import.status(), Algorithm::Success);
		auto sweep = import.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		ASSERT_EQ(sweep->size(), recording.frames);
		EXPECT_NEAR(sweep->img(0)->descriptor().spacing().x(), pixelSize.x(), 1e-9);
		const TrackingSequence* probe = sweep->tracking();
		ASSERT_TRUE(probe);
		EXPECT_EQ(probe->trackerID().name(), "ProbeToTrackerTransform");
		EXPECT_TRUE(probe->relativeTracking() &&
					probe->relativeTracking()->trackerID().name() == "ReferenceToTrackerTransform");

		// Only the clip rectangle of the frames takes part.
		auto clip = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		clip->setOffset(Eigen::Vector2d(recording.clipOrigin.x() + 0.5 * (recording.clipSize.x() - 1), recording.clipOrigin.y() - 0.5));
		clip->setWidth(recording.clipSize.x());
		clip->setDepth(recording.clipSize.y());
		sweep->setFrameGeometry(std::move(clip));

		auto compound = [](UltrasoundSweep& s) {
			GlSweepCompounding compounding(s);
			compounding.setSpacing(0.5);
			compounding.setVerbose(false);
			compounding.compute();
			EXPECT_EQ(compounding.status(), Algorithm::Success);
			return compounding.takeOutput().extractFirstImage();
		};
		auto volume = compound(*sweep);
		ASSERT_TRUE(volume);

		// The region the sweep reaches: the same frames, all white.
		auto coverage = sweep->clone(SharedImageSet::ShareImages);
		ImageDescriptor white = sweep->img(0)->descriptor();
		auto whiteImage = std::make_shared<TypedImage<uint8_t>>(white);
		std::memset(whiteImage->pointer(), 255, white.byteSize());
		auto whiteFrame = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(whiteImage));
		for (int i = 0; i < coverage->size(); ++i)
			coverage->replace(i, whiteFrame);
		auto covered = compound(*coverage);
		ASSERT_TRUE(covered);
		ASSERT_EQ(covered->img(0)->descriptor().dimensions(), volume->img(0)->descriptor().dimensions());

		std::string error;
		auto reference = MetaImage::load(Talvoren::Test::sampleFile(std::string("tracked-us/") + recording.reference + ".mha"), &error);
		ASSERT_TRUE(reference) << error;
		// Our voxels straight into the reference's pixel coordinates.
		const Eigen::Matrix4d toReference = reference->get(0)->worldToPixelMatrix() * volume->get(0)->pixelToWorldMatrix();
		const auto* referenceData = static_cast<const uint8_t*>(reference->mem(0)->data());
		const Eigen::Vector3i referenceDims = reference->img(0)->descriptor().dimensions();

		const ImageDescriptor& desc = volume->img(0)->descriptor();
		const std::vector<uint8_t> ours = volume->get(0)->gl()->download();
		const std::vector<uint8_t> mask = covered->get(0)->gl()->download();
		Correlation withReference;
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
					withReference.add(ours[v], theirs);
				}
		std::printf("%s: correlation %.4f with the reference reconstruction over %.0f voxels\n", recording.name, withReference.value(),
					withReference.n);
		// The reference leaves dark voxels at 0, as if not reached: the N-wire
		// phantom's water is dark, so fewer voxels count there.
		EXPECT_GT(withReference.n, 10000);
		EXPECT_GT(withReference.value(), recording.minimumCorrelation);

		// Cut back along the recording, the volume shows each frame again
		// within the clip rectangle.
		VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
		reslicing.compute();
		ASSERT_EQ(reslicing.status(), Algorithm::Success);
		auto resliced = reslicing.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(resliced);
		ASSERT_EQ(resliced->size(), sweep->size());
		Correlation withFrames;
		for (int frame = sweep->size() / 4; frame < sweep->size(); frame += sweep->size() / 4)
		{
			const std::vector<uint8_t> cut = resliced->get(frame)->gl()->download();
			const auto* original = static_cast<const uint8_t*>(sweep->mem(frame)->data());
			// A margin inside the rectangle, where the reconstruction is whole.
			for (int y = recording.clipOrigin.y() + 4; y < recording.clipOrigin.y() + recording.clipSize.y() - 4; ++y)
				for (int x = recording.clipOrigin.x() + 4; x < recording.clipOrigin.x() + recording.clipSize.x() - 4; ++x)
				{
					const size_t p = static_cast<size_t>(y) * kWidth + x;
					withFrames.add(cut[p], original[p]);
				}
		}
		std::printf("%s: frames cut from the volume correlate %.4f with the recorded frames\n", recording.name, withFrames.value());
		EXPECT_GT(withFrames.value(), recording.minimumFrameCorrelation);
	}
}

}    // namespace
}    // namespace Talvoren::US

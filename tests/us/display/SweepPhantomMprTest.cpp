// The sweep renderer on the demo's phantom recording: frames in their own
// plane come out unchanged, and cuts through the sweep agree with the same
// cut through the compounded volume.
#include "tests/us/display/SweepDisplayTestSupport.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/lib/OwningDataList.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/compounding/GlSweepCompounding.h"

#include <cmath>
#include <cstring>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// The recording is rendered once for the suite and kept in static members. Each test wraps those
// pixels in a sweep of its own, so a changed focus or selection does not reach the next test.
class SweepPhantomMprTest : public US::Test::SweepDisplayTest
{
protected:
	static void SetUpTestSuite()
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = 40;
		recording = std::make_unique<Tools::FreehandRecording>(settings);
		for (int f = 0; f < recording->frames(); ++f)
			pixels.push_back(recording->renderFrame(f));
	}
	static void TearDownTestSuite()
	{
		recording.reset();
		pixels.clear();
	}

	void SetUp() override
	{
		US::Test::SweepDisplayTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		const auto& probe = recording->probe();
		const auto& frames = pixels;
		// The lambdas refer to locals of SetUp, which works because makeSweep calls them before it
		// returns.
		sweep = US::Test::makeSweep(
		    recording->frames(), probe.width(), probe.height(), probe.pixelSpacing(),
		    [&](int f, int x, int y) { return frames[size_t(f)][size_t(y) * size_t(probe.width()) + size_t(x)]; },
		    [&](int f) { return recording->imageToWorld(f); });
		sweep->setSelection(Selection::fromAll(sweep->size()));
	}

	/// The picture of `data` in an MPR view through `pose`, `size` pixels of `pixel` mm, full 8-bit window.
	static QImage cut(Data& data, const Eigen::Matrix4d& pose, const QSize& size, double pixel, const std::function<void(GlSliceRenderer&)>& setUp = {})
	{
		GUI::ImageView2D view(GlView::Mpr);
		view.setVisibleData({&data});
		// A window of 255 around 127.5 spans 0 to 255, so grey values in the picture can be
		// compared directly with stored pixels.
		view.displayOptions(&data).setWindowLevel(255.0, 127.5);
		view.displayOptions(&data).setInterpolation(DisplayOptions2d::Linear);
		// The renderer is looked up by data, so this has to follow setVisibleData, and it must
		// come before render.
		if (setUp)
			setUp(*view.sliceView().slice().renderer(&data));
		// The extents are halves: 128 pixels of 0.5 mm give 32 mm to each side of the centre.
		view.sliceView().slice().setSlice(Slice(pose, 0.5 * pixel * size.width(), 0.5 * pixel * size.height()));
		return view.render(size);
	}

	/// Through the middle frame's centre, along the sweep and the depth.
	Eigen::Matrix4d middlePlane() const
	{
		const Eigen::Matrix4d middle = sweep->matrix(sweep->size() / 2);
		const Eigen::Vector3d along = (sweep->matrix(sweep->size() - 1).block<3, 1>(0, 3) - sweep->matrix(0).block<3, 1>(0, 3)).normalized();
		const Eigen::Vector3d depth = middle.block<3, 1>(0, 1).normalized();
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// Removing the depth part of the sweep direction makes the two axes perpendicular. A sweep
		// moving purely along its depth would leave a zero vector here.
		pose.block<3, 1>(0, 0) = (along - along.dot(depth) * depth).normalized();
		pose.block<3, 1>(0, 1) = depth;
		pose.block<3, 1>(0, 2) = pose.block<3, 1>(0, 0).cross(depth);
		pose.block<3, 1>(0, 3) = middle.block<3, 1>(0, 3);
		return pose;
	}

	// Pearson correlation over the pixels that are non-zero in both pictures, so that shared black
	// background does not raise it. Both pictures need the same size, as the loops follow the
	// first. Without overlap the result is not a number, which fails the caller's EXPECT_GT.
	static double correlation(const QImage& a, const QImage& b, int* used)
	{
		double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
		int n = 0;
		for (int y = 0; y < a.height(); ++y)
			for (int x = 0; x < a.width(); ++x)
			{
				const double p = qRed(a.pixel(x, y)), q = qRed(b.pixel(x, y));
				if (p <= 0 || q <= 0)
					continue;
				sa += p, sb += q, saa += p * p, sbb += q * q, sab += p * q, ++n;
			}
		*used = n;
		// Mean of products minus product of means: p = 1, 3 and q = 2, 6 give 10 - 2 * 4 = 2, and
		// with variances 1 and 4 the result is 1.
		const double cov = sab / n - sa / n * sb / n;
		return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
	}

	// Sums the squared four-neighbour Laplacian, so flat areas and even ramps add nothing. One
	// inner pixel 10 brighter than its surroundings adds 40² + 4 * 10² = 2000. Border pixels are
	// left out because they lack neighbours.
	static double highFrequencyEnergy(const QImage& picture)
	{
		double energy = 0.0;
		for (int y = 1; y + 1 < picture.height(); ++y)
			for (int x = 1; x + 1 < picture.width(); ++x)
			{
				const double laplace = 4.0 * qRed(picture.pixel(x, y)) - qRed(picture.pixel(x - 1, y)) - qRed(picture.pixel(x + 1, y)) -
				                       qRed(picture.pixel(x, y - 1)) - qRed(picture.pixel(x, y + 1));
				energy += laplace * laplace;
			}
		return energy;
	}

	static inline std::unique_ptr<Tools::FreehandRecording> recording;
	static inline std::vector<std::vector<uint8_t>> pixels;
	std::unique_ptr<UltrasoundSweep> sweep;
};

// The focus is set before matrix() is called without an index, because that pose has to belong to
// frame 17. Size and spacing equal the probe's, so picture pixels fall on frame pixels and linear
// interpolation has nothing to blend.
TEST_F(SweepPhantomMprTest, InTheFocusFramesPlaneTheViewIsTheFrame)
{
	const auto& probe = recording->probe();
	Selection focused = Selection::fromAll(sweep->size());
	focused.setFocus(17);
	sweep->setSelection(focused);
	const QImage picture = cut(*sweep, sweep->matrix(), QSize(probe.width(), probe.height()), probe.pixelSpacing(), [](GlSliceRenderer& r) {
		dynamic_cast<GlSliceRendererSweep&>(r).setInterpolationMode(GlSliceRendererSweep::Nearest);
	});
	const auto& frame = pixels[17];
	int differing = 0;
	for (int y = 0; y < probe.height(); ++y)
		for (int x = 0; x < probe.width(); ++x)
			differing += qRed(picture.pixel(x, y)) != frame[size_t(y) * size_t(probe.width()) + size_t(x)];
	EXPECT_EQ(differing, 0);
}

// Compares both compounding modes with one reference cut, made from a volume compounded at the
// same 0.5 mm as the picture's pixels.
TEST_F(SweepPhantomMprTest, ACutThroughTheSweepMatchesTheCompoundedVolume)
{
	GlSweepCompounding compounding(*sweep);
	compounding.setSpacing(0.5);
	compounding.setVerbose(false);
	compounding.compute();
	ASSERT_EQ(compounding.status(), Algorithm::Success);
	auto volume = compounding.takeOutput().extractFirstImage();
	ASSERT_NE(volume, nullptr);

	const QSize size(128, 128);
	const QImage reference = cut(*volume, middlePlane(), size, 0.5);
	for (auto mode : {GlSliceRendererSweep::DirectRendering, GlSliceRendererSweep::BackwardCompounding})
	{
		SCOPED_TRACE(mode);
		const QImage picture = cut(*sweep, middlePlane(), size, 0.5, [&](GlSliceRenderer& r) {
			dynamic_cast<GlSliceRendererSweep&>(r).setCompoundingMode(mode);
		});
		int used = 0;
		const double r = correlation(picture, reference, &used);
		EXPECT_GT(r, 0.9);
		// At least a quarter of the picture, more than 4096 pixels, must overlap, so a good
		// correlation over a few pixels is not enough.
		EXPECT_GT(used, 128 * 128 / 4);
		std::printf("[ figures  ] mode %d: correlation %.3f over %d pixels\n", int(mode), r, used);

		if (mode != GlSliceRendererSweep::DirectRendering)
			continue;
		const QImage sharpened = cut(*sweep, middlePlane(), size, 0.5, [&](GlSliceRenderer& r) {
			dynamic_cast<GlSliceRendererSweep&>(r).setSharpening(1.0, 0.5);
		});
		// The unsharpened picture of the same plane is the baseline, and sharpening has to raise
		// its energy by more than a fifth.
		EXPECT_GT(highFrequencyEnergy(sharpened), 1.2 * highFrequencyEnergy(picture));
	}
}

}    // namespace

// A phantom volume cut along a curved sweep and compounded again must come
// back as it was: the round trip checks reslicing and every reconstruction
// mode of the compounding against one known volume.

#include "sdk/gl/GlImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <vector>

namespace Talvoren::US {
namespace {

constexpr int kPhantom = 64;            // voxels per side, 0.5 mm each: a 32 mm cube about the origin
constexpr int kResliceCompoundAccuracyFrames = 120;
constexpr int kFrameWidth = 200;        // 40 mm at 0.2 mm
constexpr int kFrameHeight = 180;       // 36 mm at 0.2 mm
constexpr double kResliceCompoundAccuracyPixel = 0.2;
constexpr double kResliceCompoundAccuracyBackground = 5.0;

double blob(const Eigen::Vector3d& p, const Eigen::Vector3d& centre, double sigma)
{
	return std::exp(-(p - centre).squaredNorm() / (2.0 * sigma * sigma));
}

// A gradient with a bright sphere, a dark cyst and a second inclusion,
// smooth enough that two linear resamplings stay within a grey level or so.
double phantom(const Eigen::Vector3d& p)
{
	return 60.0 + 1.5 * p.x() + 50.0 * blob(p, {4, 3, -2}, 6.0) - 25.0 * blob(p, {-6, -5, 4}, 4.0) + 30.0 * blob(p, {-3, 8, -7}, 5.0);
}

std::unique_ptr<SharedImageSet> makePhantom()
{
	ImageDescriptor desc(5121, kPhantom, kPhantom, kPhantom, 1);
	desc.setSpacing(Eigen::Vector3d::Constant(0.5), true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	for (int k = 0; k < kPhantom; ++k)
		for (int j = 0; j < kPhantom; ++j)
			for (int i = 0; i < kPhantom; ++i)
				image->pointer()[(k * kPhantom + j) * kPhantom + i] =
				    static_cast<uint8_t>(std::lround(phantom(desc.pixelToImage(Eigen::Vector3d(i, j, k)))));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	set->setModality(Data::CT);
	return set;
}

// The probe face travels along a bent path above the phantom while the probe
// tilts about its lateral axis from -10 to +10 degrees.
Eigen::Matrix4d resliceCompoundAccuracyFramePose(int i)
{
	const double t = static_cast<double>(i) / (kResliceCompoundAccuracyFrames - 1);
	const double angle = (-10.0 + 20.0 * t) * M_PI / 180.0;
	Eigen::Affine3d pose = Eigen::Translation3d(1.5 * std::sin(M_PI * t), -18.0, -6.0 + 12.0 * t + 2.0 * std::sin(M_PI * t)) *
	                       Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()) * Eigen::Translation3d(0.0, 0.5 * kFrameHeight * kResliceCompoundAccuracyPixel, 0.0);
	return pose.matrix();
}

std::unique_ptr<UltrasoundSweep> makeCurvedSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor desc(5121, kFrameWidth, kFrameHeight, 1, 1);
	desc.setSpacing(Eigen::Vector3d(kResliceCompoundAccuracyPixel, kResliceCompoundAccuracyPixel, 1.0), true);
	auto placeholder = std::make_shared<SharedImage>(desc);
	for (int i = 0; i < kResliceCompoundAccuracyFrames; ++i)
	{
		sweep->add(placeholder);
		tracking->add(resliceCompoundAccuracyFramePose(i));
	}
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	fan->setOffset(Eigen::Vector2d(0.0, -0.5 * kFrameHeight * kResliceCompoundAccuracyPixel));
	fan->setShortRadius(10.0);
	fan->setLongRadius(10.0 + kFrameHeight * kResliceCompoundAccuracyPixel);
	fan->setOpeningAngle(30.0);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

// Where a world point lies relative to the sweep: between which two frames
// and at which frame coordinates.
struct SweepPlace
{
	int frame = -1;    ///< the earlier frame of the pair around the point; -1 outside the sweep
	Eigen::Vector3d local;
	Eigen::Vector3d nextLocal;
};

class SweepLocator
{
public:
	SweepLocator()
	{
		for (int i = 0; i < kResliceCompoundAccuracyFrames; ++i)
		{
			const Eigen::Matrix4d m = resliceCompoundAccuracyFramePose(i).inverse();
			m_rows.push_back({m(0, 0), m(0, 1), m(0, 2), m(0, 3), m(1, 0), m(1, 1), m(1, 2), m(1, 3), m(2, 0), m(2, 1), m(2, 2), m(2, 3)});
		}
	}

	// The frames' signed distances change sign once along the sweep for
	// points below the tilt axis, so a bisection finds the pair.
	SweepPlace locate(const Eigen::Vector3d& p) const
	{
		SweepPlace place;
		// Plain arithmetic: this runs for every voxel of the volume.
		auto row = [&](int i, int r) {
			const auto& m = m_rows[static_cast<size_t>(i)];
			return m[4 * r] * p.x() + m[4 * r + 1] * p.y() + m[4 * r + 2] * p.z() + m[4 * r + 3];
		};
		auto z = [&](int i) { return row(i, 2); };
		auto local = [&](int i) { return Eigen::Vector3d(row(i, 0), row(i, 1), row(i, 2)); };
		const bool first = z(0) >= 0.0;
		if ((z(kResliceCompoundAccuracyFrames - 1) >= 0.0) == first)
		{
			place.local = local(0);
			place.nextLocal = local(kResliceCompoundAccuracyFrames - 1);
			return place;
		}
		int lo = 0, hi = kResliceCompoundAccuracyFrames - 1;
		while (hi - lo > 1)
		{
			const int mid = (lo + hi) / 2;
			((z(mid) >= 0.0) == first ? lo : hi) = mid;
		}
		place.frame = lo;
		place.local = local(lo);
		place.nextLocal = local(hi);
		return place;
	}

private:
	std::vector<std::array<double, 12>> m_rows;    // the top three rows of each frame's inverse pose
};

bool insideFrame(const Eigen::Vector3d& local, double margin)
{
	return std::abs(local.x()) < 0.5 * kFrameWidth * kResliceCompoundAccuracyPixel - margin && std::abs(local.y()) < 0.5 * kFrameHeight * kResliceCompoundAccuracyPixel - margin;
}

class ResliceCompoundAccuracyTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(ResliceCompoundAccuracyTest, PhantomSurvivesReslicingAndCompoundingInEveryMode)
{
	auto volume = makePhantom();
	auto sweep = makeCurvedSweep();
	VolumeReslicingAlgorithm reslicing(volume.get(), sweep.get());
	reslicing.compute();
	ASSERT_EQ(reslicing.status(), Algorithm::Success);
	auto resliced = reslicing.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(resliced);
	ASSERT_EQ(resliced->size(), kResliceCompoundAccuracyFrames);
	ASSERT_TRUE(resliced->frameGeometry().asConvex());

	const SweepLocator locator;
	constexpr double kUncovered = -1.0;
	constexpr double kNotCompared = -2.0;
	std::vector<double> expected;    // per voxel: the phantom's value, or one of the two marks
	Eigen::Vector3i dims;
	Eigen::Matrix4d volumePose;
	// Every mode the compounding offers; each must reproduce the phantom.
	for (auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD})
	{
		SCOPED_TRACE(testing::Message() << "mode " << mode);
		GlSweepCompounding compounding(*resliced);
		compounding.setMode(mode);
		compounding.setSpacing(0.5);
		compounding.setBackgroundIntensity(kResliceCompoundAccuracyBackground);
		compounding.setVerbose(false);
		compounding.compute();
		ASSERT_EQ(compounding.status(), Algorithm::Success);
		auto output = compounding.takeOutput().extractFirstImage();
		ASSERT_TRUE(output);
		const ImageDescriptor& desc = output->img(0)->descriptor();
		EXPECT_DOUBLE_EQ(desc.spacing().x(), 0.5);
		const std::vector<uint8_t> voxels = output->get(0)->gl()->download();
		if (expected.empty() || desc.dimensions() != dims || !output->matrix(0).isApprox(volumePose))
		{
			// Where each voxel lies and what it should hold, worked out once
			// per box (the backward mode keeps the box's own axes).
			expected.clear();
			dims = desc.dimensions();
			volumePose = output->matrix(0);
			const Eigen::Vector3d origin = (volumePose * desc.pixelToImage(Eigen::Vector3d::Zero()).homogeneous()).head<3>();
			const Eigen::Matrix3d steps = volumePose.block<3, 3>(0, 0) * desc.spacing().asDiagonal();
			for (int k = 0; k < desc.slices(); ++k)
				for (int j = 0; j < desc.height(); ++j)
					for (int i = 0; i < desc.width(); ++i)
					{
						const Eigen::Vector3d p = origin + steps * Eigen::Vector3d(i, j, k);
						const SweepPlace place = locator.locate(p);
						const bool inPhantom = (p.array().abs() < 15.0).all();
						if (place.frame >= 3 && place.frame <= kResliceCompoundAccuracyFrames - 5 && inPhantom && insideFrame(place.local, 1.0) &&
						    insideFrame(place.nextLocal, 1.0))
							expected.push_back(phantom(p));
						else
						{
							const bool beyondEnds =
							    place.frame < 0 && std::min(std::abs(place.local.z()), std::abs(place.nextLocal.z())) > 1.0;
							const bool besideFrames =
							    place.frame >= 0 && !insideFrame(place.local, -1.0) && !insideFrame(place.nextLocal, -1.0);
							expected.push_back(beyondEnds || besideFrames ? kUncovered : kNotCompared);
						}
					}
		}

		int covered = 0, background = 0, wrong = 0, wrongBackground = 0;
		double worst = 0.0, sum = 0.0;
		for (size_t v = 0; v < voxels.size(); ++v)
		{
			if (expected[v] == kUncovered)
			{
				++background;
				wrongBackground += voxels[v] != kResliceCompoundAccuracyBackground;
			}
			else if (expected[v] != kNotCompared)
			{
				++covered;
				const double error = std::abs(voxels[v] - expected[v]);
				worst = std::max(worst, error);
				sum += error;
				wrong += error > 2.0;
			}
		}
		std::printf("mode %d: %d voxels compared, mean error %.3f, largest %.2f grey levels\n", static_cast<int>(mode), covered,
		            covered ? sum / covered : 0.0, worst);
		EXPECT_GT(covered, 100000);
		EXPECT_GT(background, 5000);
		EXPECT_EQ(wrong, 0) << "largest error " << worst;
		EXPECT_EQ(wrongBackground, 0);
	}
}

}    // namespace
}    // namespace Talvoren::US

#include "sdk/core/Resource.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/learning/LearningTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

struct BonePhantomModels
{
	BonePhantomModels() { Resource::addRepository(&repository); }
	~BonePhantomModels() { Resource::removeRepository(&repository); }
	Repository_TalvorenUSModels repository;
};

/// A recording of the phantom as the importer makes it: frames with timestamps
/// and the tracking the recording reports.
std::unique_ptr<US::UltrasoundSweep> bonePhantomSweep(const FreehandRecording& recording)
{
	auto sweep = std::make_unique<US::UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	const ConvexProbe& probe = recording.probe();
	for (int f = 0; f < recording.frames(); ++f)
	{
		ImageDescriptor descriptor(PixelType::UByte, probe.width(), probe.height(), 1, 1);
		descriptor.setSpacing(Eigen::Vector3d(probe.pixelSpacing(), probe.pixelSpacing(), 1.0), true);
		auto image = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
		const std::vector<std::uint8_t> pixels = recording.renderFrame(f);
		std::copy(pixels.begin(), pixels.end(), image->pointer());
		const double time = 0.04 * f;
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)), time);
		tracking->add(recording.recordedImageToWorld(f), time, 1.0);
	}
	sweep->addTracking(std::move(tracking));
	sweep->setUseTimestamps(true);
	return sweep;
}

/// The phantom's bone surface y = d + a·x + b·z (phantom coordinates).
struct BonePhantomSurface
{
	Phantom::Shape shape;
	Eigen::Matrix4d worldToPhantom = FreehandRecording::phantomToReference().inverse();

	Eigen::Vector3d phantom(const Eigen::Vector3d& world) const { return (worldToPhantom * world.homogeneous()).head<3>(); }
	double top(double x, double z) const { return shape.boneDepth + shape.boneSlopeAcross * x + shape.boneSlopeAlong * z; }
	/// Distance of a world point to the surface plane.
	double distance(const Eigen::Vector3d& world) const
	{
		const Eigen::Vector3d p = phantom(world);
		return std::abs(p.y() - top(p.x(), p.z())) / std::sqrt(1.0 + shape.boneSlopeAcross * shape.boneSlopeAcross + shape.boneSlopeAlong * shape.boneSlopeAlong);
	}
	/// Angle (degrees) between a world direction and the surface normal, whichever way either points.
	double normalAngle(const Eigen::Vector3d& worldNormal) const
	{
		const Eigen::Vector3d n = (worldToPhantom.topLeftCorner<3, 3>() * worldNormal).normalized();
		const Eigen::Vector3d surface = Eigen::Vector3d(-shape.boneSlopeAcross, 1.0, -shape.boneSlopeAlong).normalized();
		return std::acos(std::min(1.0, std::abs(n.dot(surface)))) * 180.0 / M_PI;
	}
};

double bonePhantomQuantile(std::vector<double> values, double q)
{
	if (values.empty())
		return std::nan("");
	const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
	return values[k];
}

/// The model's maps of the recording's frames, kept from the first run for
/// the others: a frame's map depends on the frame and the model alone.
using BonePhantomMaps = std::map<const SharedImage*, std::shared_ptr<SharedImage>>;

/// Counts the predictions the algorithm asks for, and gives a frame predicted
/// by an earlier run the map it got then (a copy of its own).
class BonePhantomCounting : public US::BoneSegmentationAlgorithm
{
public:
	BonePhantomCounting(std::vector<US::UltrasoundSweep*> sweeps, BonePhantomMaps& maps)
		: BoneSegmentationAlgorithm(std::move(sweeps))
		, m_maps(maps)
	{
	}
	void updatePrediction() override
	{
		++predictions;
		std::shared_ptr<SharedImage>& kept = m_maps[currentFrame().get()];
		if (!kept)
		{
			BoneSegmentationBaseAlgorithm::updatePrediction();
			// The shipped model gives one channel: no channel fractions to keep.
			if (currentPrediction() && channelFractions().empty())
				kept = currentPrediction()->clone();
			return;
		}
		setCurrentPrediction(kept->clone());
	}
	int predictions = 0;

private:
	BonePhantomMaps& m_maps;
};

class BonePhantomSurfaceTest : public US::LearningTest::LearningGlTest
{
};

}    // namespace

// A whole recording of the phantom (a seed no model was trained on) becomes a
// point cloud on the phantom's bone surface in world coordinates, with normals
// across it, and the compounded probability peaks on the surface.
TEST_F(BonePhantomSurfaceTest, PointCloudAndCompoundedProbabilityLieOnTheBoneSurface)
{
	BonePhantomModels models;
	FreehandRecording::Settings settings;
	settings.seed = 90211;
	// 80 frames over the recording's 46 mm: distance medians 0.18 and 0.17 mm,
	// normal angles 6.1° and 5.8°, the compounded peak 0.50 mm off; 160
	// frames gave 0.17, 0.16 mm, 6.1°, 5.7° and 0.50 mm at twice the time.
	settings.frames = 80;
	const FreehandRecording recording(settings);
	auto sweep = bonePhantomSweep(recording);
	const BonePhantomSurface surface{recording.phantom().shape()};

	struct Case
	{
		int step;
		double medianBound;
	};
	std::vector<Eigen::Vector3d> cloudPoints;
	BonePhantomMaps maps;
	for (const Case c : {Case{1, 1.0}, Case{5, 1.5}})
	{
		SCOPED_TRACE(c.step);
		BonePhantomCounting bone({sweep.get()}, maps);
		bone.sliceStep = c.step;
		bone.exportPointCloud = true;
		bone.compute();
		OwningDataList output = bone.takeOutput();
		ASSERT_EQ(output.size(), 1);
		const auto* cloud = dynamic_cast<const PointCloud*>(output.at(0));
		ASSERT_TRUE(cloud);
		ASSERT_GT(cloud->size(), 160);
		// The cloud's world points are made anew at every call: once here.
		const std::vector<Eigen::Vector3d> points = cloud->worldPoints();
		ASSERT_EQ(points.size(), static_cast<size_t>(cloud->size()));
		std::vector<double> distances, angles;
		for (size_t i = 0; i < points.size(); ++i)
		{
			distances.push_back(surface.distance(points[i]));
			angles.push_back(surface.normalAngle(cloud->normals()[i]));
		}
		const double median = bonePhantomQuantile(distances, 0.5), angle = bonePhantomQuantile(angles, 0.5);
		std::printf("bone surfaces, slice step %d: %d points, %d predictions of %d frames, distance median %.2f mm (90%% %.2f mm), normal angle "
		            "median %.1f deg (90%% %.1f deg)\n",
		            c.step, cloud->size(), bone.predictions, sweep->size(), median, bonePhantomQuantile(distances, 0.9), angle,
		            bonePhantomQuantile(angles, 0.9));
		EXPECT_LE(median, c.medianBound);
		EXPECT_LE(angle, 10.0);
		if (c.step == 1)
		{
			EXPECT_LE(bone.predictions, sweep->size());
			cloudPoints = points;
		}
		else
			EXPECT_LE(bone.predictions, sweep->size() / 5);
	}

	// The compounded probability: along the surface's normal through each
	// point of the cloud, its maximum lies on the surface.
	BonePhantomCounting bone({sweep.get()}, maps);
	bone.sliceStep = 2;
	bone.computeCompoundedProbability();
	OwningDataList output = bone.takeOutput();
	ASSERT_EQ(output.size(), 1);
	const auto* volume = dynamic_cast<const SharedImageSet*>(output.at(0));
	ASSERT_TRUE(volume && volume->mem(0));
	const MemImage& mem = *volume->mem(0);
	ASSERT_EQ(mem.type(), PixelType::Float);
	const Eigen::Matrix4d worldToPixel = volume->get(0)->worldToPixelMatrix();
	const Eigen::Matrix4d phantomToWorld = FreehandRecording::phantomToReference();
	std::vector<double> offsets;
	for (size_t i = 0; i < cloudPoints.size(); i += 5)
	{
		const Eigen::Vector3d p = surface.phantom(cloudPoints[i]);
		const double top = surface.top(p.x(), p.z());
		double best = 0.0, bestY = 0.0;
		for (double dy = -8.0; dy <= 8.0; dy += 0.1)
		{
			const Eigen::Vector3d world = (phantomToWorld * Eigen::Vector4d(p.x(), top + dy, p.z(), 1.0)).head<3>();
			const Eigen::Vector3d pixel = (worldToPixel * world.homogeneous()).head<3>();
			const Eigen::Vector3i v(static_cast<int>(std::lround(pixel.x())), static_cast<int>(std::lround(pixel.y())), static_cast<int>(std::lround(pixel.z())));
			if ((v.array() < 0).any() || v.x() >= mem.width() || v.y() >= mem.height() || v.z() >= mem.slices())
				continue;
			const double value = mem.valueAsDouble(v.x(), v.y(), v.z());
			if (value > best)
			{
				best = value;
				bestY = dy;
			}
		}
		if (best > 0.1)
			offsets.push_back(std::abs(bestY));
	}
	ASSERT_GT(offsets.size(), cloudPoints.size() / 10);
	const double median = bonePhantomQuantile(offsets, 0.5);
	std::printf("bone surfaces, compounded probability (slice step 2): %zu columns, peak off the surface median %.2f mm (90%% %.2f mm)\n", offsets.size(),
	            median, bonePhantomQuantile(offsets, 0.9));
	EXPECT_LE(median, 1.0);
}

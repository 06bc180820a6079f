// The feature-map registration on OpenCL: its similarity against the CPU
// sum, local and global searches on synthetic features, the landmark
// penalty and a deformation spliced into the kernel.
#include "sdk/cl/ClDeformation.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "sdk/reg/PoseHistory.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace Talvoren;

namespace {

constexpr int kChannels = 4;

/// A smooth field of Gaussian blobs per channel, defined in world millimetres.
class BlobField
{
public:
	BlobField()
	{
		std::mt19937 random(17);
		std::uniform_real_distribution<double> where(-30.0, 30.0), amplitude(0.5, 1.0);
		for (int c = 0; c < kChannels; ++c)
			for (int k = 0; k < 40; ++k)
				m_blobs.push_back({c, Eigen::Vector3d(where(random), where(random), where(random)), amplitude(random)});
	}
	double operator()(const Eigen::Vector3d& p, int channel) const
	{
		double v = 0.0;
		for (const Blob& b : m_blobs)
			if (b.channel == channel)
				v += b.amplitude * std::exp(-(p - b.centre).squaredNorm() / (2.0 * 5.0 * 5.0));
		return v - 0.25;
	}

private:
	struct Blob
	{
		int channel;
		Eigen::Vector3d centre;
		double amplitude;
	};
	std::vector<Blob> m_blobs;
};

/// Features of the field on a grid of n³ voxels of `spacing` at `pose`;
/// beyond the field's channels, channel c repeats channel c mod 4 scaled
/// and turned over, so that every channel counts.
std::unique_ptr<SharedImageSet> features(const BlobField& field, int n, double spacing, const Eigen::Matrix4d& pose, int channels = kChannels)
{
	ImageDescriptor d(Float, n, n, n, channels);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	const Eigen::Matrix4d toWorld = pose * d.pixelToImageMatrix();
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d w = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				double base[kChannels];
				for (int c = 0; c < std::min(channels, kChannels); ++c)
					base[c] = field(w, c);
				for (int c = 0; c < channels; ++c)
					image->at(x, y, z, c) = static_cast<float>((c / kChannels % 2 ? -1.0 : 1.0) * (1.0 + 0.25 * (c / kChannels)) * base[c % kChannels]);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	set->setMatrix(pose, 0);
	return set;
}

/// Largest distance of the moving box's corners between two poses.
double cornerError(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double halfExtent)
{
	double worst = 0.0;
	for (int i = 0; i < 8; ++i)
	{
		const Eigen::Vector4d corner((i & 1 ? 1 : -1) * halfExtent, (i & 2 ? 1 : -1) * halfExtent, (i & 4 ? 1 : -1) * halfExtent, 1.0);
		worst = std::max(worst, ((a - b) * corner).head<3>().norm());
	}
	return worst;
}

double angleBetween(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	const Eigen::Matrix3d r = a.block<3, 3>(0, 0) * b.block<3, 3>(0, 0).transpose();
	return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

double translationBetween(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).norm();
}

class FeatureMapsRegistrationTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		try
		{
			ClEnvironment::defaultEnvironment();
		}
		catch (const std::exception& e)
		{
			if (Talvoren::Test::openClRequired())
				FAIL() << "No OpenCL device although one is required: " << e.what();
			GTEST_SKIP() << "No OpenCL device: " << e.what();
		}
	}

	/// The features of the field on the fixture's grids: the same for every
	/// test, so computed once per process; each test gets copies of its own,
	/// which it may move.
	static std::unique_ptr<SharedImageSet> keptFeatures(int n, const Eigen::Matrix4d& pose)
	{
		struct Kept
		{
			int n;
			Eigen::Matrix4d pose;
			std::unique_ptr<SharedImageSet> features;
		};
		static std::vector<Kept> kept;
		auto found = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.n == n && k.pose == pose; });
		if (found == kept.end())
		{
			kept.push_back({n, pose, features(BlobField(), n, 1.5, pose)});
			found = kept.end() - 1;
		}
		return found->features->clone();
	}

	BlobField field;
	const Eigen::Matrix4d fixedPose = Pose::eulerToMat(Eigen::Vector3d(2.0, -3.0, 1.0), Eigen::Vector3d(5.0, -8.0, 12.0));
	const Eigen::Matrix4d truth = Pose::eulerToMat(Eigen::Vector3d(3.0, 1.0, -2.0), Eigen::Vector3d(-10.0, 6.0, 20.0));
	std::unique_ptr<SharedImageSet> fixed = keptFeatures(56, fixedPose);
	std::unique_ptr<SharedImageSet> moving = keptFeatures(24, truth);

	/// Moves the moving features away from the truth by a change about their centre.
	void offset(const Eigen::Vector3d& translation, const Eigen::Vector3d& angles)
	{
		const Eigen::Vector3d centre = truth.block<3, 1>(0, 3);
		Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity(), fromCentre = Eigen::Matrix4d::Identity();
		toCentre.block<3, 1>(0, 3) = centre;
		fromCentre.block<3, 1>(0, 3) = -centre;
		moving->setMatrixToWorld(toCentre * Pose::eulerToMat(translation, angles) * fromCentre * truth);
	}
};

/// Moves every point along x by its batch's parameter (millimetres).
class ShiftAlongX : public ClDeformation
{
public:
	ShiftAlongX(double lower = -10.0, double upper = 10.0) : m_lower(lower), m_upper(upper) {}
	std::string argumentDefinitions() const override { return ", __global const float* shifts"; }
	std::string displacementCode() const override { return "pWorld.x += shifts[batch];"; }
	int addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& batches, int offset) override
	{
		std::vector<float> values;
		for (const Eigen::VectorXd& b : batches)
			values.push_back(static_cast<float>(b[offset]));
		m_buffer = std::make_unique<ClImage>(ImageDescriptor(Float, static_cast<int>(values.size()), 1, 1, 1), ClImage::Buffer, ClImage::ReadOnly,
		                                     values.data(), &kernel.environment());
		kernel.setArgument(first, *m_buffer);
		return first + 1;
	}
	std::unique_ptr<Deformation> getDeformation() override { return nullptr; }
	Eigen::Vector3d displacePoint(const Eigen::Vector3d& p) override { return p + Eigen::Vector3d(m_shift, 0.0, 0.0); }
	void setParameters(const double* in) override { m_shift = in[0]; }
	void getParameters(double* out) const override { out[0] = m_shift; }
	std::string gradientCode() const override { return {}; }
	std::string functionsCode() const override { return {}; }
	std::vector<OptimizationParameter> parameters() const override { return {{"shift", m_lower, m_upper}}; }

	double m_shift = 0.0;
	double m_lower, m_upper;

private:
	std::unique_ptr<ClImage> m_buffer;
};

}    // namespace

// The device's sum is the CPU's: rigid poses, a weight on another grid with
// and without a threshold, and a deformation moving the points.
TEST_F(FeatureMapsRegistrationTest, TheDeviceSumsWhatTheCpuSums)
{
	// The weight lies on a coarser, turned grid and covers part of the moving volume.
	ImageDescriptor wd(Float, 12, 10, 9, 1);
	wd.setSpacing(Eigen::Vector3d(3.0, 2.5, 3.5), true);
	auto weightImage = std::make_shared<TypedImage<float>>(wd);
	for (int z = 0; z < 9; ++z)
		for (int y = 0; y < 10; ++y)
			for (int x = 0; x < 12; ++x)
				weightImage->at(x, y, z) = static_cast<float>((x + y + z) % 5) / 4.0f;
	SharedImageSet weight;
	weight.add(std::static_pointer_cast<MemImage>(weightImage));
	weight.setMatrix(truth * Pose::eulerToMat(Eigen::Vector3d(4.0, -2.0, 1.0), Eigen::Vector3d(0.0, 0.0, 25.0)), 0);

	struct Case
	{
		const char* name;
		bool weighted;
		double threshold;
		bool deformed;
	};
	const Case cases[] = {{"unweighted", false, 0.0, false}, {"weighted", true, 0.0, false}, {"threshold", true, 0.3, false}, {"deformed", false, 0.0, true}};
	std::vector<Eigen::VectorXd> vectors;
	for (const auto& v : {std::vector<double>{0, 0, 0, 0, 0, 0, 0}, {3, -2, 5, 4, -7, 10, 2.5}, {-12, 8, 1, -15, 3, 0, -4}})
		vectors.push_back(Eigen::Map<const Eigen::VectorXd>(v.data(), 7));
	int weightedCount = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		FeatureMapsRegistrationAlgorithm registration(*fixed, *moving, *moving, c.weighted ? &weight : nullptr);
		registration.p_weightThreshold.setValue(c.threshold);
		if (c.deformed)
			registration.setDeformation(std::make_unique<ShiftAlongX>());
		const int count = registration.numberOfParameters();
		ASSERT_EQ(count, c.deformed ? 7 : 6);
		if (c.weighted && c.threshold == 0.0)
			weightedCount = registration.voxelCount();
		if (c.threshold > 0.0)
			EXPECT_LT(registration.voxelCount(), weightedCount * 4 / 5);
		std::vector<Eigen::VectorXd> batch;
		for (const Eigen::VectorXd& v : vectors)
			batch.push_back(v.head(count));
		const std::vector<double> device = registration.similarities(batch);
		for (size_t i = 0; i < batch.size(); ++i)
		{
			const double cpu = registration.similarityReference(batch[i]);
			EXPECT_NEAR(device[i], cpu, 1e-4 * std::max(1.0, std::abs(cpu))) << i;
		}
		EXPECT_GT(device[0], device[1] + 0.01);    // the truth scores best
	}
	// A deformation that shifts by d scores as a rigid shift by d.
	FeatureMapsRegistrationAlgorithm rigid(*fixed, *moving, *moving);
	FeatureMapsRegistrationAlgorithm deformed(*fixed, *moving, *moving);
	deformed.setDeformation(std::make_unique<ShiftAlongX>());
	Eigen::VectorXd r(6), d(7);
	r << 3.5, 0, 0, 0, 0, 0;
	d << 0, 0, 0, 0, 0, 0, 3.5;
	EXPECT_NEAR(rigid.similarity(r), deformed.similarity(d), 1e-5);
}

// Whatever the number of channels (one, a power of two, padded to one,
// beyond one vector), the device's sum is the CPU's, also for poses that
// take part of the moving volume out of the fixed one, and out of it
// altogether (no similarity).
TEST_F(FeatureMapsRegistrationTest, TheDeviceSumsWhatTheCpuSumsForAnyChannelCount)
{
	std::vector<Eigen::VectorXd> poses;
	for (const auto& v : {std::vector<double>{0, 0, 0, 0, 0, 0}, {3, -2, 5, 4, -7, 10}, {0.25, 0.5, -0.75, 0, 0, 0}, {28, -6, 3, 0, 12, 0},
	                      {-30, 20, 0, 25, 0, -20}, {200, 0, 0, 0, 0, 0}})
		poses.push_back(Eigen::Map<const Eigen::VectorXd>(v.data(), 6));
	for (int channels : {1, 3, 4, 8, 16, 20})
	{
		SCOPED_TRACE(channels);
		auto fixedChannels = features(field, 40, 1.5, fixedPose, channels);
		auto movingChannels = features(field, 16, 1.5, truth, channels);
		FeatureMapsRegistrationAlgorithm registration(*fixedChannels, *movingChannels, *movingChannels);
		const std::vector<double> device = registration.similarities(poses);
		ASSERT_EQ(device.size(), poses.size());
		for (size_t i = 0; i < poses.size(); ++i)
		{
			const double cpu = registration.similarityReference(poses[i]);
			if (std::isnan(cpu))
			{
				EXPECT_TRUE(std::isnan(device[i])) << i;
				continue;
			}
			EXPECT_NEAR(device[i], cpu, 1e-4 * std::max(1.0, std::abs(cpu))) << i;
		}
		EXPECT_TRUE(std::isfinite(device[3]));    // partly outside: still a similarity
		EXPECT_TRUE(std::isnan(device.back()));    // all outside: none
		EXPECT_GT(device[0], device[1]);
	}
}

// From 5 mm and 5° the local search comes back within 1.5 mm and 1.5°, and
// leaves the data at what it found; no voxel of weight gives a failure.
// The weight fades out towards the moving volume's faces, as a coverage
// weight does: a mean dot product over a hard-edged region leans towards
// where the fixed features are strong along its faces.
TEST_F(FeatureMapsRegistrationTest, LocalSearchReturnsToTheTruth)
{
	offset(Eigen::Vector3d(3.0, -3.0, 2.5), Eigen::Vector3d(3.0, -2.5, 2.5));
	const Eigen::Matrix4d start = moving->matrixToWorld();
	ImageDescriptor wd(Float, 24, 24, 24, 1);
	wd.setSpacing(Eigen::Vector3d::Constant(1.5), true);
	auto window = std::make_shared<TypedImage<float>>(wd);
	auto fade = [](int i) { return std::pow(std::sin(M_PI * (i + 0.5) / 24.0), 2.0); };
	for (int z = 0; z < 24; ++z)
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 24; ++x)
				window->at(x, y, z) = static_cast<float>(fade(x) * fade(y) * fade(z));
	SharedImageSet weight;
	weight.add(std::static_pointer_cast<MemImage>(window));
	weight.setMatrix(moving->matrixToWorld(), 0);
	FeatureMapsRegistrationAlgorithm registration(*fixed, *moving, *moving, &weight);
	PoseHistory history(moving.get());
	history.addCurrentPose();
	registration.compute();
	ASSERT_EQ(registration.status(), 0);
	EXPECT_TRUE(history.poseHasChanged());
	EXPECT_LT(translationBetween(moving->matrixToWorld(), truth), 1.5);
	EXPECT_LT(angleBetween(moving->matrixToWorld(), truth), 1.5);
	EXPECT_GT(cornerError(start, truth, 18.0), 5.0);

	SharedImageSet nothing;
	auto zero = std::make_shared<TypedImage<float>>(ImageDescriptor(Float, 4, 4, 4, 1));
	nothing.add(std::static_pointer_cast<MemImage>(zero));
	FeatureMapsRegistrationAlgorithm unweighted(*fixed, *moving, *moving, &nothing);
	const Eigen::Matrix4d before = moving->matrixToWorld();
	unweighted.compute();
	EXPECT_EQ(unweighted.status(), 1);
	EXPECT_TRUE(moving->matrixToWorld() == before);
}

// A deformation parameter that starts on its lower bound is first looked at
// over the lowest 15 % of its range, and the fit starts from the best value
// (one evaluation: the fit stays where it starts); one that starts inside
// its range is left where it is. The shift's range 0 … 40 mm, the moving
// features off along x by what the truth needs.
TEST_F(FeatureMapsRegistrationTest, ADeformationOnItsLowerBoundStartsFromTheBestOfAScan)
{
	struct Case
	{
		const char* name;
		double needed, start, expected;
	};
	const Case cases[] = {{"the truth on the bound", 0.0, 0.0, 0.0},
	                      {"the truth inside the scanned part", 4.0, 0.0, 4.0},
	                      {"the truth beyond it: its end", 9.0, 0.0, 6.0},
	                      {"a start inside the range", 4.0, 1.0, 1.0}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Eigen::Matrix4d off = Eigen::Matrix4d::Identity();
		off(0, 3) = -c.needed;
		moving->setMatrixToWorld(off * truth);
		FeatureMapsRegistrationAlgorithm registration(*fixed, *moving, *moving);
		auto deformation = std::make_unique<ShiftAlongX>(0.0, 40.0);
		deformation->m_shift = c.start;
		ShiftAlongX& shift = *deformation;
		registration.setDeformation(std::move(deformation));
		registration.p_maxEvaluations.setValue(1);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		EXPECT_NEAR(shift.m_shift, c.expected, 1e-9);
		EXPECT_TRUE(moving->matrixToWorld().isApprox(off * truth, 1e-12));
	}
}

// From 25 mm and 20° the global search's best candidate lies within 3 mm and
// 3°, whether the grid is screened on a few voxels first or not; the list
// is ranked best first, and only applying a candidate moves the data.
TEST_F(FeatureMapsRegistrationTest, GlobalSearchRanksItsCandidatesAndFindsTheTruth)
{
	offset(Eigen::Vector3d(15.0, -14.0, 14.0), Eigen::Vector3d(12.0, -10.0, 12.0));
	const Eigen::Matrix4d start = moving->matrixToWorld();
	// ±20 mm and ±20° in steps of 10: 5⁶ poses on the first grid.
	constexpr long long gridSize = 15625;
	struct Case
	{
		const char* name;
		int screeningStride;
		double screenedFraction;
	};
	for (const Case& c : {Case{"screened", 4, 0.1}, Case{"not screened", 1, 0.1}, Case{"all kept", 4, 1.0}})
	{
		SCOPED_TRACE(c.name);
		moving->setMatrixToWorld(start);
		const Eigen::Matrix4d before = moving->matrixToWorld();
		FeatureMapsRegistrationAlgorithm registration(*fixed, *moving, *moving);
		registration.p_translationSearchRange.setValue(20.0);
		registration.p_gridScreeningStride.setValue(c.screeningStride);
		registration.p_gridScreenedFraction.setValue(c.screenedFraction);
		const auto candidates = registration.globalSearch();
		ASSERT_GT(candidates.size(), 100u);
		for (size_t i = 1; i < candidates.size(); ++i)
			ASSERT_GE(candidates[i - 1].score, candidates[i].score) << i;
		EXPECT_TRUE(moving->matrixToWorld() == before);
		// Screened, a tenth of the grid (rounded up) goes on; then the finer
		// grids, 3⁶ poses around each of at most 8 peaks.
		const bool screened = c.screeningStride > 1 && c.screenedFraction < 1.0;
		EXPECT_EQ(registration.evaluations().screened, screened ? gridSize : 0);
		const long long finer = registration.evaluations().thinned - (screened ? (gridSize + 9) / 10 : gridSize);
		EXPECT_GE(finer, 729);
		EXPECT_LE(finer, 8 * 729);
		registration.applyRegistration(candidates.front().parameters);
		EXPECT_LT(translationBetween(moving->matrixToWorld(), truth), 3.0);
		EXPECT_LT(angleBetween(moving->matrixToWorld(), truth), 3.0);
	}
}

// Landmark pairs pull the search: on flat features only the penalty moves
// the data, onto the pairs' rigid fit.
TEST_F(FeatureMapsRegistrationTest, LandmarkPenaltyPullsTheDataOntoItsPairs)
{
	auto flat = [](int n, double spacing, const Eigen::Matrix4d& pose) {
		ImageDescriptor d(Float, n, n, n, 1);
		d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
		auto image = std::make_shared<TypedImage<float>>(d);
		for (uint64_t i = 0; i < d.numberOfValues(); ++i)
			image->pointer()[i] = 0.5f;
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::static_pointer_cast<MemImage>(image));
		set->setMatrix(pose, 0);
		return set;
	};
	auto flatFixed = flat(40, 2.0, fixedPose);
	auto flatMoving = flat(16, 2.0, Eigen::Matrix4d::Identity());
	const Eigen::Vector3d shift(4.0, -3.0, 2.0);
	const std::vector<Eigen::Vector3d> points{{-8, -6, 3}, {9, -4, -5}, {2, 10, 6}, {-5, 5, -9}};
	FeatureMapsRegistrationAlgorithm registration(*flatFixed, *flatMoving, *flatMoving);
	registration.setPointCorrespondencesPenalty(
		[&] {
			FeatureMapsRegistrationAlgorithm::PointPairs pairs;
			const Eigen::Matrix4d now = flatMoving->matrixToWorld();
			for (const Eigen::Vector3d& p : points)
				pairs.emplace_back((now * p.homogeneous()).head<3>(), p + shift);
			return pairs;
		},
		10.0, 1.0);
	registration.compute();
	ASSERT_EQ(registration.status(), 0);
	EXPECT_LT((flatMoving->matrixToWorld().block<3, 1>(0, 3) - shift).norm(), 0.1);
	EXPECT_LT(angleBetween(flatMoving->matrixToWorld(), Eigen::Matrix4d::Identity()), 0.2);
}

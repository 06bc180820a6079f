// Registration of two volumes: an ultrasound made from a CT-like volume is
// found again from a wrong pose, with either image moving; no-data voxels,
// extra parameters, penalties and settings.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/ErrorFunction.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/ParametricImageRegistration.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>

namespace Talvoren {
namespace {

/// The CT-like field in world millimetres: two blobs and a sloping plate.
double imageRegistrationField(const Eigen::Vector3d& p)
{
	auto blob = [&](const Eigen::Vector3d& c, double r2) { return std::exp(-(p - c).squaredNorm() / r2); };
	return 40.0 + 300.0 * blob({-8, -4, 3}, 30.0) - 180.0 * blob({9, 5, -6}, 45.0) + 220.0 * blob({2, -10, -8}, 20.0) +
	       800.0 / (1.0 + std::exp(-(p.y() - 10.0 - 0.2 * p.x() + 0.1 * p.z()) * 0.8));
}

std::unique_ptr<SharedImageSet> imageRegistrationVolume(const Eigen::Vector3i& dims, double spacing, const Eigen::Matrix4d& pose,
                                                        const std::function<float(const Eigen::Vector3d&, int, int, int)>& value)
{
	ImageDescriptor d(5126, dims.x(), dims.y(), dims.z(), 1);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	const Eigen::Matrix4d toWorld = pose * d.pixelToImageMatrix();
	for (int z = 0; z < dims.z(); ++z)
		for (int y = 0; y < dims.y(); ++y)
			for (int x = 0; x < dims.x(); ++x)
				image->at(x, y, z) = value((toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>(), x, y, z);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	set->setMatrix(pose, 0);
	return set;
}

/// A CT on an axis-aligned grid and an ultrasound (0.25·CT + 4·|∇CT| + 10,
/// exactly 0 outside a cone) on a turned grid over the same anatomy.
struct ImageRegistrationPair
{
	std::unique_ptr<SharedImageSet> ct, us;
	/// `usSize`: the ultrasound's grid, usSize × usSize × 26 voxels.
	explicit ImageRegistrationPair(int usSize = 30)
	{
		ct = imageRegistrationVolume({40, 40, 36}, 1.2, Eigen::Matrix4d::Identity(),
		                             [](const Eigen::Vector3d& p, int, int, int) { return float(imageRegistrationField(p)); });
		const Eigen::Matrix4d usPose = Pose::eulerToMat(Eigen::Vector3d(1.0, -2.0, 0.5), Eigen::Vector3d(8.0, -5.0, 12.0));
		us = imageRegistrationVolume({usSize, usSize, 26}, 1.2, usPose, [usSize](const Eigen::Vector3d& p, int x, int y, int) {
			if (std::abs(x - usSize / 2) > 4 + y / 2)
				return 0.f;    // outside the fan: no data
			const double h = 0.05;
			Eigen::Vector3d g;
			for (int a = 0; a < 3; ++a)
			{
				Eigen::Vector3d e = Eigen::Vector3d::Zero();
				e[a] = h;
				g[a] = (imageRegistrationField(p + e) - imageRegistrationField(p - e)) / (2 * h);
			}
			return float(0.25 * imageRegistrationField(p) + 4.0 * g.norm() + 10.0);
		});
	}
};

void expectPoseNear(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth, double millimetres, double degrees)
{
	double translation = 0.0, rotation = 0.0;
	Pose::distance(truth, found, translation, rotation);
	EXPECT_LT(translation, millimetres);
	EXPECT_LT(rotation, degrees);
}

}    // namespace

TEST(ImageRegistration, FindsTheVolumeAgainWithEitherImageMoving)
{
	const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(2.5, -2.0, 1.5), Eigen::Vector3d(2.0, -3.0, 2.5));
	for (bool moveCt : {true, false})
	{
		SCOPED_TRACE(moveCt ? "CT moving" : "ultrasound moving");
		ImageRegistrationPair pair;
		SharedImageSet& moving = moveCt ? *pair.ct : *pair.us;
		const Eigen::Matrix4d truth = moving.matrix(0);
		moving.setMatrix(offset * truth, 0);
		const Eigen::Matrix4d other = (moveCt ? *pair.us : *pair.ct).matrix(0);

		ImageRegistration registration(*pair.us, *pair.ct, ImageRegistration::Linear, moveCt);
		registration.setPreprocessingOptions(16);
		registration.parametric()->similarityParameters().setParam("patchSize", 2);
		Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
		centre.block<3, 1>(0, 3) = pair.us->matrix(0).block<3, 1>(0, 3);
		registration.parametric()->setReferenceCoordinateSystem(centre);
		const double before = registration.parametric()->currentSimilarity();
		auto optimizer = std::make_shared<OptimizerNL>(6);
		optimizer->setMaxEvaluations(250);
		optimizer->setRelativeTolerance(1e-4);
		registration.setOptimizer(optimizer);
		registration.compute();
		ASSERT_EQ(registration.status(), Algorithm::Success);
		expectPoseNear(moving.matrix(0), truth, 0.3, 0.3);
		EXPECT_EQ((moveCt ? *pair.us : *pair.ct).matrix(0), other);    // the other one stays
		EXPECT_GT(optimizer->bestCost(), 0.99);
		EXPECT_LT(before, optimizer->bestCost() - 0.02);
		EXPECT_NEAR(registration.parametric()->currentSimilarity(), optimizer->bestCost(), 1e-9);
	}
}

// An evaluation resamples the CT onto the ultrasound's grid and scores the
// pair with one team of threads (on a volume of more voxels than are scored
// on one thread): the same similarity bit for bit on any number of threads,
// where the images stand and with the CT moved.
TEST(ImageRegistration, TheSimilarityIsTheSameBitForBitOnAnyNumberOfThreads)
{
	ImageRegistrationPair pair(42);
	ImageRegistration registration(*pair.us, *pair.ct);
	const int threads = omp_get_max_threads();
	const Eigen::Matrix4d ctPose = pair.ct->matrix(0);
	for (const Eigen::Matrix4d& moved : {Eigen::Matrix4d(Eigen::Matrix4d::Identity()),
	                                     Pose::eulerToMat(Eigen::Vector3d(2.0, -1.0, 3.0), Eigen::Vector3d(3.0, 2.5, -4.0))})
	{
		pair.ct->setMatrix(moved * ctPose, 0);
		omp_set_num_threads(1);
		const double one = registration.parametric()->currentSimilarity();
		EXPECT_GT(one, 0.05);
		for (int n : {2, 3, 7, 8})
		{
			SCOPED_TRACE(::testing::Message() << n << " threads");
			omp_set_num_threads(n);
			EXPECT_EQ(registration.parametric()->currentSimilarity(), one);
		}
	}
	omp_set_num_threads(threads);
}

TEST(ImageRegistration, VoxelsOfZeroHoldNoDataWithOption16)
{
	ImageRegistrationPair pair;
	ImageRegistration registration(*pair.us, *pair.ct);
	const double withZeros = registration.parametric()->currentSimilarity();
	registration.setPreprocessingOptions(16);
	EXPECT_TRUE(registration.parametric()->ignoreZeros());
	const double without = registration.parametric()->currentSimilarity();
	EXPECT_NEAR(without, 1.0, 0.01);    // made from the CT where it has data (|∇| taken on another grid)
	EXPECT_LT(withZeros, without - 0.005);
	registration.setPreprocessingOptions(0);
	EXPECT_FALSE(registration.parametric()->ignoreZeros());

	// NCC compares all valid voxels at once: lower than LC2, which fits
	// the gradient term too, but still positive.
	registration.setPreprocessingOptions(16);
	registration.parametric()->similarityParameters().setParam("mode", 2);
	const double ncc = registration.parametric()->currentSimilarity();
	EXPECT_GT(ncc, 0.3);
	EXPECT_LT(ncc, without);
}

namespace {

/// Prefers a gating offset of 0.3: the cost less its distance from there.
class ImageRegistrationGatingPreference : public ErrorFunction
{
public:
	explicit ImageRegistrationGatingPreference(const GatingMetadata* gating) : m_gating(gating) {}
	void evaluateError(std::vector<double>& errors) override { errors = {m_gating->offset()}; }
	double penalize(double cost, const std::vector<double>&) override { return cost - std::abs(m_gating->offset() - 0.3); }

private:
	const GatingMetadata* m_gating;
};

}    // namespace

TEST(ImageRegistration, ParametersBeyondThePoseGoToTheModelsExtras)
{
	ImageRegistrationPair pair;
	pair.us->components().add(std::make_unique<GatingMetadata>(std::vector<double>{0.25}));
	GatingMetadata* gating = pair.us->components().get<GatingMetadata>();
	gating->setOffset(0.1);
	struct Case
	{
		const char* what;
		int model, dimension, status;
		bool gatingMoves;
	};
	const Case cases[] = {
		{"gating offset with model 7", ImageRegistration::LinearWithGatingOffset, 7, Algorithm::Success, true},
		{"a gating entry that model 0 leaves alone", ImageRegistration::Linear, 7, Algorithm::Success, false},
		{"too few parameters", ImageRegistration::Linear, 5, Algorithm::Error, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		gating->setOffset(0.1);
		ImageRegistration registration(*pair.us, *pair.ct, c.model);
		ImageRegistrationGatingPreference preference(gating);
		registration.parametric()->setPenaltyProvider(&preference);
		auto optimizer = std::make_shared<OptimizerNL>(c.dimension);
		std::vector<bool> selection(size_t(c.dimension), false);
		selection.back() = true;    // only the last entry varies
		optimizer->setSelection(selection);
		optimizer->setSteps(std::vector<double>(size_t(c.dimension), 0.5));
		optimizer->setMaxEvaluations(30);
		registration.setOptimizer(optimizer);
		Log::CaptureSink log(Log::Error);
		const Eigen::Matrix4d ct = pair.ct->matrix(0);
		registration.compute();
		EXPECT_EQ(registration.status(), c.status);
		if (c.status != Algorithm::Success)
		{
			EXPECT_TRUE(log.contains(Log::Error, "An optimiser of 5 parameters cannot run a registration of 6."));
			continue;
		}
		EXPECT_EQ(pair.ct->matrix(0), ct);    // no pose parameter was selected
		if (c.gatingMoves)
			EXPECT_NEAR(gating->offset(), 0.3, 0.02);    // the best entry, applied at the end
		else
			EXPECT_EQ(gating->offset(), 0.1);
	}
}

namespace {

/// A provider of one error that never penalises, counting its calls.
class ImageRegistrationLeash : public ErrorFunction
{
public:
	void evaluateError(std::vector<double>& errors) override
	{
		errors = m_pending.empty() ? measure() : m_pending;
		m_pending.clear();
	}
	double penalize(double cost, const std::vector<double>& errors) override
	{
		++calls;
		if (errors.empty())
		{
			m_pending = measure();
			return penalize(cost, m_pending);
		}
		return cost * errorsToMultPenalty(errors, {1.0});
	}
	int calls = 0;

private:
	std::vector<double> measure() const { return {0.0}; }
	std::vector<double> m_pending;
};

}    // namespace

TEST(ImageRegistration, APenaltyProviderJudgesEveryEvaluationAndSettingsRoundTrip)
{
	ImageRegistrationPair pair;
	ImageRegistration registration(*pair.us, *pair.ct);
	ImageRegistrationLeash leash;
	registration.parametric()->setPenaltyProvider(&leash);
	auto optimizer = std::make_shared<OptimizerNL>(6);
	optimizer->setMaxEvaluations(20);
	registration.setOptimizer(optimizer);
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	EXPECT_EQ(leash.calls, 2 * optimizer->numberOfEvaluations());    // penalize({}) and its own call
	EXPECT_EQ(optimizer->errors(), std::vector<double>{0.0});
	EXPECT_EQ(optimizer->errorFunction(), nullptr);    // lent for the run only

	Properties written;
	registration.setPreprocessingOptions(16);
	registration.parametric()->similarityParameters().setParam("patchSize", 4);
	registration.parametric()->similarityParameters().setParam("useImg2Mask", true);
	optimizer->setSelection({true, true, true, false, false, false});
	registration.configuration(&written);
	ImageRegistration again(*pair.us, *pair.ct);
	again.configure(&written);
	Properties reread;
	again.configuration(&reread);
	EXPECT_EQ(reread, written);
	EXPECT_EQ(again.preprocessingOptions(), 16);
	ASSERT_NE(again.optimizer(), nullptr);
	EXPECT_EQ(again.optimizer()->numberOfSelected(), 3);

	// Refusals keep what was there.
	Properties bad;
	Properties* similarity = bad.addSubProperties("similarity");
	similarity->setParam("mode", 7);
	similarity->setParam("patchSize", -1);
	Log::CaptureSink log(Log::Warning);
	again.configure(&bad);
	EXPECT_EQ(log.count(Log::Warning), 2u);
	int radius = 0;
	again.parametric()->similarityParameters().param("patchSize", radius);
	EXPECT_EQ(radius, 4);
}

namespace {

/// A registration whose similarity peaks where the moving set's translation
/// is `peak`, counting the similarities it computes.
class ImageRegistrationCountedPeak : public ParametricImageRegistration
{
public:
	using ParametricImageRegistration::ParametricImageRegistration;
	int numberOfParameters() const override { return 3; }
	Eigen::Vector3d peak = Eigen::Vector3d(1.5, -2.0, 0.75);
	int computed = 0;

protected:
	Eigen::Matrix4d poseFor(const double* x) const override
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(x[0], x[1], x[2]);
		return pose;
	}
	double similarity(const Eigen::Matrix4d& movingPose) override
	{
		++computed;
		return -(movingPose.block<3, 1>(0, 3) - peak).squaredNorm();
	}
	std::vector<double> defaultSteps() const override { return {1.0, 1.0, 1.0}; }
};

}    // namespace

// A search that comes back to parameters it has evaluated (its own start,
// the starts of a confirmation about its end) gets the same similarity
// without computing it again; the next `compute`, on images that may have
// moved, computes afresh.
TEST(ImageRegistration, ParametersEvaluatedBeforeAreNotComputedAgain)
{
	ImageRegistrationPair pair;
	ImageRegistrationCountedPeak registration(*pair.ct, *pair.us);
	const Eigen::Vector3d start = pair.us->matrix(0).block<3, 1>(0, 3);
	for (const Eigen::Vector3d& moved : {Eigen::Vector3d(0.0, 0.0, 0.0), Eigen::Vector3d(2.0, 1.0, -1.0)})
	{
		SCOPED_TRACE(::testing::Message() << "moved by " << moved.transpose());
		Eigen::Matrix4d pose = pair.us->matrix(0);
		pose.block<3, 1>(0, 3) = start + moved;
		pair.us->setMatrix(pose, 0);
		auto optimizer = std::make_shared<OptimizerNL>(3, OptimizerNL::Bobyqa);
		optimizer->setAbsoluteTolerance(1e-4);
		optimizer->setConfirmation(1.0, {true, true, true}, 2);
		ASSERT_TRUE(registration.setOptimizer(optimizer));
		registration.computed = 0;
		ASSERT_TRUE(registration.compute());
		// The first evaluation and every start of the confirmation's runs.
		EXPECT_LE(registration.computed + 7, optimizer->numberOfEvaluations());
		EXPECT_NEAR((pair.us->matrix(0).block<3, 1>(0, 3) - registration.peak).norm(), 0.0, 1e-3);
		EXPECT_NEAR(optimizer->bestCost(), 0.0, 1e-6);
	}
}

// The affine parameters share the pose's tolerance: with the local passes'
// settings (BOBYQA, parameter tolerance 0.01) the search from a CT
// stretched by 3 % along one axis goes on until it matches the measure at
// the truth (this smooth field leaves LC2 a little higher at a slightly
// different scale, so the pose is not held to the truth). With scale and
// shear as fractions that tolerance was 1 %, half their first step: the
// search ended after its first model of the cost (25 evaluations and a few)
// with the pose resolved to 1.5 mm.
TEST(ImageRegistration, TheAffineSearchGoesOnPastItsFirstModel)
{
	for (int axis : {0, 1})
	{
		SCOPED_TRACE(::testing::Message() << "stretched along axis " << axis);
		ImageRegistrationPair pair;
		const Eigen::Matrix4d truth = pair.ct->matrix(0);
		Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
		centre.block<3, 1>(0, 3) = pair.us->matrix(0).block<3, 1>(0, 3);
		ImageRegistration registration(*pair.us, *pair.ct, ImageRegistration::Linear, true);
		registration.setPreprocessingOptions(16);
		registration.parametric()->similarityParameters().setParam("patchSize", 2);
		registration.parametric()->setReferenceCoordinateSystem(centre);
		registration.parametric()->setAffine(true);
		const double atTruth = registration.parametric()->currentSimilarity();
		Eigen::Matrix4d stretch = Eigen::Matrix4d::Identity();
		stretch(axis, axis) = 1.03;
		pair.ct->setMatrix(centre * stretch * centre.inverse() * truth, 0);

		auto optimizer = std::make_shared<OptimizerNL>(12);
		optimizer->setAbsoluteTolerance(0.01);
		registration.setOptimizer(optimizer);
		registration.compute();
		ASSERT_EQ(registration.status(), Algorithm::Success);
		EXPECT_GT(optimizer->bestCost(), atTruth - 1e-4);
		EXPECT_GT(optimizer->numberOfEvaluations(), 60);
		// The parameters are percent: the change found is their scale.
		std::vector<double> x = registration.parametric()->parameters();
		ASSERT_EQ(x.size(), 12u);
		for (size_t i = 6; i < 12; ++i)
			x[i] *= 0.01;
		const Eigen::Matrix4d change = pair.ct->matrix(0) * (centre * stretch * centre.inverse() * truth).inverse();
		EXPECT_TRUE(change.isApprox(centre * Pose::affineToMat(x, false) * centre.inverse(), 1e-9));
	}
}

}    // namespace Talvoren

namespace Talvoren {
namespace {

/// Reads image 2 a fixed world offset away inside a world ball, and in place
/// elsewhere: what a deformation means is tied to world points.
class ImageRegistrationWorldShift : public ParametricDeformation
{
public:
	ImageRegistrationWorldShift(const Eigen::Vector3d& shift, const Eigen::Vector3d& centre, double radius)
		: ParametricDeformation("")
		, m_shift(shift)
		, m_centre(centre)
		, m_radius(radius)
	{
	}
	std::unique_ptr<Deformation> clone() const override { return std::make_unique<ImageRegistrationWorldShift>(*this); }
	using Deformation::displacement;
	Eigen::Vector3d displacement(const Eigen::Vector3d& world) const override
	{
		return (world - m_centre).norm() <= m_radius ? m_shift : Eigen::Vector3d::Zero();
	}
	bool isIdentity() const override { return m_shift.isZero(); }
	void setIdentity() override { m_shift.setZero(); }
	int dimension() const override { return 3; }
	std::string id() const override { return "ImageRegistrationWorldShift"; }
	void setParameters(const std::vector<double>& p) override { m_shift = Eigen::Vector3d(p.at(0), p.at(1), p.at(2)); }
	void parameters(std::vector<double>& out) const override { out = {m_shift.x(), m_shift.y(), m_shift.z()}; }
	int numberOfParameters() const override { return 3; }
	using GlDeformation::setIncludeArguments;
	int setIncludeArguments(GL::Program&, const SharedImage*, const std::string&) const override { return 0; }

private:
	Eigen::Vector3d m_shift, m_centre;
	double m_radius;
};

}    // namespace

// A deformation of image 2 is asked at world points and answers in world
// millimetres, whatever image 2's pose: a CT turned a quarter about z and
// moved reads the same with a shift of 3 mm along world x inside a ball
// over the ultrasound as when the CT itself is moved 3 mm the other way.
// Asked at the CT's image coordinates, the ball lay elsewhere and the shift
// pointed along the CT's own x axis.
TEST(ImageRegistration, ADeformationOfImage2ActsAtWorldPointsWhateverItsPose)
{
	const Eigen::Matrix4d turned = Pose::eulerToMat(Eigen::Vector3d(-4.0, 3.0, 2.0), Eigen::Vector3d(0.0, 0.0, 90.0));
	const Eigen::Vector3d shift(3.0, 0.0, 0.0);
	ImageRegistrationPair pair;
	pair.ct = imageRegistrationVolume({40, 40, 36}, 1.2, turned, [](const Eigen::Vector3d& p, int, int, int) { return float(imageRegistrationField(p)); });
	const Eigen::Vector3d usCentre = pair.us->matrix(0).block<3, 1>(0, 3);

	ImageRegistration reference(*pair.us, *pair.ct);
	Eigen::Matrix4d movedBack = Eigen::Matrix4d::Identity();
	movedBack.block<3, 1>(0, 3) = -shift;
	pair.ct->setMatrix(movedBack * turned, 0);
	const double expected = reference.parametric()->currentSimilarity();
	pair.ct->setMatrix(turned, 0);
	const double undeformed = reference.parametric()->currentSimilarity();

	pair.ct->setDeformation(std::make_shared<ImageRegistrationWorldShift>(shift, usCentre, 60.0), 0);
	ImageRegistration deformed(*pair.us, *pair.ct, ImageRegistration::LinearWithDeformation);
	const double found = deformed.parametric()->currentSimilarity();
	EXPECT_GT(std::abs(expected - undeformed), 0.01);    // the shift changes what is read
	EXPECT_NEAR(found, expected, 1e-6);

	// Outside its ball the deformation leaves image 2 alone.
	pair.ct->setDeformation(std::make_shared<ImageRegistrationWorldShift>(shift, usCentre + Eigen::Vector3d(0, 0, 500), 60.0), 0);
	ImageRegistration far(*pair.us, *pair.ct, ImageRegistration::LinearWithDeformation);
	EXPECT_NEAR(far.parametric()->currentSimilarity(), undeformed, 1e-9);
}

}    // namespace Talvoren


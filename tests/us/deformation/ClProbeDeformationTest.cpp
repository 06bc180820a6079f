/*
 * Checks the OpenCL form of the probe compression against numbers worked out by hand and against
 * the CPU model GlProbeDeformation. Two small kernels test parts in isolation: one takes only the
 * four probe arguments, the other evaluates the compression curve alone. The later tests run the
 * whole deformation through ClDeformationKernel on random points around a posed probe, comparing
 * displaced points and then gradients with the CPU result. Parameters appear in two scales
 * throughout: the optimiser's alpha and beta, and the model's amplitude alpha / 100 and
 * non-linearity beta / 10.
 */
#include "tests/sdk/cl/ClTest.h"

#include "ProbeDeformationTestSupport.h"
#include "sdk/cl/ClDeformationKernel.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/deformation/ClProbeDeformation.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <Eigen/Geometry>

#include <cmath>
#include <random>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Vector3d;
using Eigen::Vector3f;

namespace {

// Only the four arguments of the probe compression, so that they can be bound from index 0.
constexpr const char* kBindOnly = R"(
__kernel void bindOnly(float3 probOriginPx, float r, float R, __global float* probeDefParams)
{
}
)";

// compression(l, r, R) at every l.
constexpr const char* kCompression = R"(
__kernel void evaluate(__global const float* l, __global float* out, const float r, const float R)
{
	const int i = get_global_id(0);
	out[i] = compression(l[i], r, R);
}
)";

// A pose that is neither the world's axes nor at its origin.
Eigen::Matrix4d pose()
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// The axis has to be a unit vector for AngleAxisd to give a pure rotation. Being oblique, it
	// mixes all three coordinates, so a forgotten or inverted pose changes the results.
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = Vector3d(5, -7, 11);
	return m;
}

/// A 100 x 80 mm image at 0.5 mm per pixel, posed.
struct MovingImage
{
	SharedImageSet set;
	Eigen::Matrix4d pixelToWorld;
	Eigen::Matrix4d worldToPixel;

	MovingImage()
	{
		ImageDescriptor desc(5121, 200, 160, 1, 1);
		desc.setSpacing(Vector3d(0.5, 0.5, 0.5), true);
		set.add(std::make_shared<SharedImage>(std::make_shared<TypedImage<uint8_t>>(desc)));
		set.setMatrixToWorld(pose());
		// Has to repeat the pose given to the set above; the tests convert between pixels and
		// world with these two matrices and would otherwise disagree with the set itself.
		pixelToWorld = pose() * desc.pixelToImageMatrix();
		worldToPixel = pixelToWorld.inverse();
	}
};

/// A placed compression model: centre, radii 12 and 95.
GlProbeDeformation placedModel()
{
	GlProbeDeformation model;
	model.setModifyProbeParameters(true);
	// Centre and radii differ from what the image alone would give (radii 20 and 100), so a test
	// can tell which placement is in use.
	model.setProbeParameters(Vector3d(3, -40, 12), 12, 95);
	model.deformationAmplitude = 0.2;
	model.deformationNonLinearity = 0.05;
	return model;
}

class ClProbeDeformationTest : public Talvoren::Test::ClTest
{
};

}    // namespace

TEST_F(ClProbeDeformationTest, ParametersTravelInOptimiserUnitsAndTheModelKeepsTheKernelsRadii)
{
	MovingImage moving;
	// Without a model the default one is placed from the image: radii 0.2 x 100 and 80 + 20.
	ClProbeDeformation placed(moving.set, moving.worldToPixel, nullptr);
	EXPECT_DOUBLE_EQ(placed.radiusMin(), 20.0);
	EXPECT_DOUBLE_EQ(placed.radiusMax(), 100.0);
	// 60 mm is half the image height, 40, plus the inner radius, 20. The pose then carries that
	// point into the world, where the pixel origin is compared after its own conversion.
	const Vector3d centre = (pose() * Eigen::Vector4d(0, -60, 0, 1)).head<3>();
	EXPECT_TRUE((moving.pixelToWorld * placed.probeOriginPixel().homogeneous()).head<3>().isApprox(centre, 1e-9));

	const GlProbeDeformation given = placedModel();
	ClProbeDeformation d(moving.set, moving.worldToPixel, &given);
	double p[2];
	d.getParameters(p);
	// The model's amplitude 0.2 reads back as 0.2 x 100 = 20 and its non-linearity 0.05 as 0.05 x
	// 10 = 0.5.
	EXPECT_DOUBLE_EQ(p[0], 20.0);
	EXPECT_DOUBLE_EQ(p[1], 0.5);
	const double in[2] = {50, 2};
	d.setParameters(in);
	d.getParameters(p);
	EXPECT_DOUBLE_EQ(p[0], 50.0);
	EXPECT_DOUBLE_EQ(p[1], 2.0);
	const Vector3d x(10, -20, 30);
	const Vector3d moved = d.displacePoint(x);
	// The way back: 50 / 100 = 0.5 and 2 / 10 = 0.2.
	EXPECT_DOUBLE_EQ(d.model().deformationAmplitude, 0.5);
	EXPECT_DOUBLE_EQ(d.model().deformationNonLinearity, 0.2);
	// Synchronising never puts the image's default placement over the given model's.
	EXPECT_DOUBLE_EQ(d.model().probeRadiusMin, 12.0);
	EXPECT_DOUBLE_EQ(d.model().probeRadiusMax, 95.0);
	EXPECT_TRUE(d.model().probePosition.isApprox(Vector3d(3, -40, 12)));
	auto handed = d.getDeformation();
	ASSERT_TRUE(handed);
	EXPECT_EQ(handed->id(), "GlProbeDeformation");
	EXPECT_TRUE(handed->displacePoint(x).isApprox(moved));
	// The point must really move, or the comparison of the two displacements above would also hold
	// for a deformation that does nothing.
	EXPECT_GT((moved - x).norm(), 1.0);

	const auto parameters = d.parameters();
	ASSERT_EQ(parameters.size(), 2u);
	EXPECT_EQ(parameters[0].name, "alpha");
	EXPECT_EQ(parameters[0].lowerBound, 0.0);
	EXPECT_EQ(parameters[0].upperBound, 100.0);
	EXPECT_EQ(parameters[1].name, "beta");
	EXPECT_EQ(parameters[1].lowerBound, 0.0);
	EXPECT_EQ(parameters[1].upperBound, 10.0);
	// The leading comma lets the text follow a kernel's own arguments. Order and types must match
	// what addArguments binds; kBindOnly declares the same four.
	EXPECT_EQ(d.argumentDefinitions(), ", float3 probOriginPx, float r, float R, __global float* probeDefParams");
}

TEST_F(ClProbeDeformationTest, ASweepPlacesTheDefaultModelAndStaysAttached)
{
	FrameGeometryLinear geometry(CoordinateSystem::Image);
	auto sweep = Talvoren::US::Test::straightSweep(5, 40, &geometry);
	ClProbeDeformation d(*sweep, Eigen::Matrix4d::Identity(), nullptr);
	const auto frame = GlProbeDeformation::probeFrameFromSweep(*sweep);
	ASSERT_TRUE(frame);
	EXPECT_DOUBLE_EQ(d.radiusMin(), frame->radiusMin);
	EXPECT_DOUBLE_EQ(d.radiusMax(), frame->radiusMax);
	d.displacePoint(Vector3d::Zero());
	// Compares the pointer, not the placement: the model must refer to this very sweep.
	EXPECT_EQ(d.model().probeSweep(), sweep.get());
}

TEST_F(ClProbeDeformationTest, CompressionRisesFallsAndGuardsDegenerateRadii)
{
	MovingImage moving;
	ClProbeDeformation d(moving.set, moving.worldToPixel, nullptr);
	// The deformation's functions come first in the source because the kernel text calls
	// compression, which has to be declared before its use.
	auto program = ClProgram::fromText(d.functionsCode() + kCompression, "TalvorenTest/Compression.cl");
	auto kernel = program->createSPKernel("evaluate");
	// The first four lengths are checked in both runs, the rest only in the degenerate one.
	const std::vector<float> l = {4, 10, 55, 150, 0, 8, 10, 11, 1000};
	ClImage in(ImageDescriptor(5126, int(l.size()), 1), ClImage::Buffer, ClImage::ReadOnly, l.data());
	ClImage out(ImageDescriptor(5126, int(l.size()), 1), ClImage::Buffer, ClImage::ReadWrite);
	kernel->setArgument(0, in);
	kernel->setArgument(1, out);
	kernel->setArgument(2, 10.0f);
	kernel->setArgument(3, 100.0f);
	kernel->run(l.size());
	const auto c = out.download<float>();
	EXPECT_FLOAT_EQ(c[0], 0.5f);    // 0.4 r
	EXPECT_FLOAT_EQ(c[1], 1.0f);    // r
	// (100 - 55) / (100 - 10) = 0.5.
	EXPECT_FLOAT_EQ(c[2], 0.5f);    // midway between r and R
	EXPECT_FLOAT_EQ(c[3], 0.0f);    // beyond R
	// R = r: full compression up to r, none beyond, never a division by zero.
	kernel->setArgument(3, 10.0f);
	// Only R was set again; the buffers and r keep their values from the first run, as OpenCL
	// kernel arguments do.
	kernel->run(l.size());
	const auto degenerate = out.download<float>();
	// With r = 10 the curve is 0 at the origin, 0.5 at 4 and already full at 8. It drops to 0
	// right after 10. The comparison is exact, so a NaN from 0 / 0 would fail too.
	const std::vector<float> expected = {0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
	for (size_t i = 0; i < l.size(); ++i)
		EXPECT_EQ(degenerate[i], expected[i]) << "l = " << l[i];
}

TEST_F(ClProbeDeformationTest, BatchParametersReachTheDeviceAndTheirBufferFollowsTheBatchCount)
{
	MovingImage moving;
	ClProbeDeformation d(moving.set, moving.worldToPixel, nullptr);
	auto program = ClProgram::fromText(kBindOnly, "TalvorenTest/BindOnly.cl");
	auto kernel = program->createSPKernel("bindOnly");
	// Read at offset 1, batch i holds alpha = 30 + i and beta = 1.5 - i; the 7 and the 9 around
	// them belong to other parameters and must not reach the buffer.
	auto batches = [](int n) {
		std::vector<Eigen::VectorXd> b;
		for (int i = 0; i < n; ++i)
			b.push_back((Eigen::VectorXd(4) << 7, 30 + i, 1.5 - i, 9).finished());
		return b;
	};

	// Refused before anything is bound or made: vectors without two values at the offset.
	EXPECT_THROW(d.addArguments(*kernel, 0, batches(3), 3), std::invalid_argument);
	// An empty batch list is refused as well. In the call before, offset 3 would need the values 3
	// and 4 of vectors that end at 3.
	EXPECT_THROW(d.addArguments(*kernel, 0, {}, 0), std::invalid_argument);
	EXPECT_EQ(d.batchParameterImage(), nullptr);

	EXPECT_EQ(d.addArguments(*kernel, 0, batches(3), 1), 4);
	const ClImage* three = d.batchParameterImage();
	ASSERT_NE(three, nullptr);
	EXPECT_EQ(three->width(), 3);
	EXPECT_EQ(three->type(), ClImage::Buffer);
	EXPECT_EQ(three->access(), ClImage::ReadOnly);
	EXPECT_EQ(three->descriptor().channels(), 2);
	// Batch b fills the floats 2b and 2b + 1. Alpha arrives divided by 100, beta unscaled: batch 2
	// has alpha 32 and beta -0.5, giving 0.32 and -0.5 at 4 and 5.
	const auto values = three->download<float>();
	EXPECT_FLOAT_EQ(values[0], 0.3f);
	EXPECT_FLOAT_EQ(values[1], 1.5f);
	EXPECT_FLOAT_EQ(values[4], 0.32f);
	EXPECT_FLOAT_EQ(values[5], -0.5f);

	d.addArguments(*kernel, 0, batches(4), 1);
	EXPECT_EQ(d.batchParameterImage()->width(), 4);
	d.addArguments(*kernel, 0, batches(3), 1);
	const ClImage* again = d.batchParameterImage();
	EXPECT_EQ(again->width(), 3);
	// With an unchanged batch count the next upload must reuse both the image object and its
	// device memory, so both are remembered here.
	const cl_mem memory = again->memory()();
	auto changed = batches(3);
	changed[2][1] = 60;
	d.addArguments(*kernel, 0, changed, 1);
	EXPECT_EQ(d.batchParameterImage(), again);
	EXPECT_EQ(d.batchParameterImage()->memory()(), memory);
	EXPECT_FLOAT_EQ(d.batchParameterImage()->download<float>()[4], 0.6f);

	// A short vector leaves the last upload as it was.
	auto shortOne = batches(3);
	// Two values leave only alpha at offset 1. The first batch is still valid, so all vectors have
	// to be checked before anything is written: a partial upload could replace the 0.6 of batch 2
	// by 0.32.
	shortOne[1].resize(2);
	EXPECT_THROW(d.addArguments(*kernel, 0, shortOne, 1), std::invalid_argument);
	EXPECT_EQ(d.batchParameterImage(), again);
	EXPECT_FLOAT_EQ(d.batchParameterImage()->download<float>()[4], 0.6f);
}

namespace {

struct FrameFixture
{
	MovingImage moving;
	GlProbeDeformation given = placedModel();
	// Built from the two members above, so it must stay declared after them: members are
	// initialised in the order of declaration.
	ClProbeDeformation deformation{moving.set, moving.worldToPixel, &given};
	std::vector<Vector3f> pixels, targets;
	std::vector<float> weights;

	/// Points around the probe (in the moving image's pixels), the probe origin among them.
	explicit FrameFixture(int count)
	{
		std::mt19937 random(42);
		std::uniform_real_distribution<double> offset(-110.0, 110.0), jitter(-3.0, 3.0), weight(0.5, 1.5);
		// Must stay the first point: the displacement test looks for the probe origin at index 0
		// of each batch. Its distance from the centre is zero, where a direction cannot be
		// normalised.
		pixels.push_back(deformation.probeOriginPixel().cast<float>());
		while (int(pixels.size()) < count)
		{
			// One draw per statement, last axis first, so that the points
			// do not depend on the compiler's order of arguments.
			Vector3d offsetNow;
			offsetNow.z() = offset(random);
			offsetNow.y() = offset(random);
			offsetNow.x() = offset(random);
			// Offsets of up to 110 mm along each axis reach past the outer radius of 95, so points
			// that the compression leaves alone are included.
			const Vector3d world = given.probePosition + offsetNow;
			pixels.push_back((moving.worldToPixel * world.homogeneous()).head<3>().cast<float>());
		}
		for (const Vector3f& p : pixels)
		{
			Vector3f jitterNow;
			jitterNow.z() = float(jitter(random));
			jitterNow.y() = float(jitter(random));
			jitterNow.x() = float(jitter(random));
			// Targets are the undeformed points moved by up to 3 mm per axis, so the cost has
			// residuals to differentiate.
			targets.push_back(world(p).cast<float>() + jitterNow);
			weights.push_back(float(weight(random)));
		}
	}

	Vector3d world(const Vector3f& pixel) const { return (moving.pixelToWorld * pixel.cast<double>().homogeneous()).head<3>(); }

	/// The CPU model of the batch: amplitude alpha / 100, non-linearity beta / 10, elevation 1.
	GlProbeDeformation cpuModel(double alpha, double beta) const
	{
		GlProbeDeformation model(given);
		model.deformationAmplitude = alpha / 100.0;
		model.deformationNonLinearity = beta / 10.0;
		return model;
	}

	double cost(const GlProbeDeformation& model) const
	{
		double sum = 0.0;
		for (size_t i = 0; i < pixels.size(); ++i)
			sum += 0.5 * weights[i] * (model.displacePoint(world(pixels[i])) - targets[i].cast<double>()).squaredNorm();
		return sum;
	}
};

// Four parameters per batch, the compression's at offset 1: (other, alpha, beta, other).
ClDeformationKernel::Batch batch(const Eigen::Matrix4d& pixelToWorld, double alpha, double beta)
{
	// The first and last values are unrelated fillers; a kernel reading at the wrong offset would
	// pick them up and miss the CPU result.
	return {pixelToWorld, (Eigen::VectorXd(4) << 0.3, alpha, beta, -2).finished()};
}

}    // namespace

TEST_F(ClProbeDeformationTest, TheKernelFrameMovesPointsAsTheCpuModelInEveryBatch)
{
	FrameFixture f(10000);
	ClDeformationKernel kernel(f.deformation, 4, 1);
	const std::vector<std::pair<double, double>> parameters = {{10, 0}, {25, 0.5}, {5, 2}, {30, 1}};
	std::vector<ClDeformationKernel::Batch> batches;
	for (const auto& [alpha, beta] : parameters)
		batches.push_back(batch(f.moving.pixelToWorld, alpha, beta));
	const auto result = kernel.run(f.pixels, f.targets, f.weights, batches);
	ASSERT_EQ(result.displaced.size(), f.pixels.size() * 4);

	for (size_t b = 0; b < parameters.size(); ++b)
	{
		SCOPED_TRACE("batch " + std::to_string(b));
		const GlProbeDeformation model = f.cpuModel(parameters[b].first, parameters[b].second);
		double worst = 0.0, largest = 0.0;
		for (size_t i = 0; i < f.pixels.size(); ++i)
		{
			const Vector3d x = f.world(f.pixels[i]);
			const Vector3d expected = x + model.displacement(x);
			// Results are stored batch after batch: with 10000 points, point 5 of batch 2 is at
			// 20005.
			const Vector3f& got = result.displaced[b * f.pixels.size() + i];
			ASSERT_TRUE(got.allFinite()) << "point " << i;
			worst = std::max(worst, (got.cast<double>() - expected).norm());
			largest = std::max(largest, model.displacement(x).norm());
		}
		EXPECT_LT(worst, 1e-4);
		// Even the weakest batch, alpha 5, must move some point by more than 4 mm, so that the
		// agreement is not one of points at rest.
		EXPECT_GT(largest, 4.0);
		// The probe origin itself stays where it is.
		EXPECT_LT((result.displaced[b * f.pixels.size()].cast<double>() - f.given.probePosition).norm(), 1e-4);
	}
}

TEST_F(ClProbeDeformationTest, GradientSlotsMatchFiniteDifferencesOfTheQuadraticCost)
{
	FrameFixture f(2000);
	ClDeformationKernel kernel(f.deformation, 4, 1);
	const double alpha = 20, beta = 0.8;
	const auto result = kernel.run(f.pixels, f.targets, f.weights, {batch(f.moving.pixelToWorld, alpha, beta)});
	ASSERT_EQ(result.gradients.size(), 1u);
	const Eigen::VectorXd& g = result.gradients[0];
	// Slots outside the compression's two parameters must stay exactly zero.
	EXPECT_EQ(g[0], 0.0);
	EXPECT_EQ(g[3], 0.0);

	const double h = 0.5;
	// Central difference per unit of alpha, not of amplitude: the models have amplitudes 0.205 and
	// 0.195, the divisor is 2 x 0.5 = 1. The gradient is therefore expected in the optimiser's
	// units.
	const double alphaSlope = (f.cost(f.cpuModel(alpha + h, beta)) - f.cost(f.cpuModel(alpha - h, beta))) / (2 * h);
	ASSERT_GT(std::abs(alphaSlope), 1.0);
	EXPECT_NEAR(g[1], alphaSlope, 0.01 * std::abs(alphaSlope));
	const double k = 0.01;
	const double betaSlope = (f.cost(f.cpuModel(alpha, beta + k)) - f.cost(f.cpuModel(alpha, beta - k))) / (2 * k);
	// The 1 % tolerance is relative, so the slope must be clearly different from zero for the next
	// check to mean anything.
	ASSERT_GT(std::abs(betaSlope), 1.0);
	EXPECT_NEAR(g[2], betaSlope, 0.01 * std::abs(betaSlope));
}

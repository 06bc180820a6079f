/*
 * Compares the GPU forms of the probe deformation with the CPU model and checks what is uploaded
 * to the shader. Grids of points are built around the probe in world coordinates, converted to
 * image or pixel coordinates for the GPU, and the results are turned back to world axes before
 * they are compared. Where the CPU has no counterpart, in distance volume mode, the expected
 * values are computed in the test itself. Each grid comparison also demands that some points
 * really move, so that two zero results cannot pass as agreement.
 */
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/deformation/DeformationGpuPass.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "ProbeDeformationTestSupport.h"

#include "sdk/cl/ClDeformationKernel.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/ClProbeDeformation.h"
#include "us/deformation/GlProbeDeformation.h"

#include <epoxy/gl.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Vector3d;

namespace {

// Reads every uniform of the probe include under a name, through a do-nothing use of each.
constexpr const char* kUniformProgram = R"(#version 450
layout(local_size_x = 1) in;
layout(std430) buffer Results { float results[]; };
void main()
{
	results[0] = PREFIXProbeExt.x + PREFIXProbePos.x + PREFIXProbeMat[0][0] + float(PREFIXProbeIdentity) + PREFIXProbeRadMin
	    + PREFIXProbeRadMax + PREFIXProbeElev + PREFIXProbeAmp + PREFIXProbeNonLin + PREFIXProbeBulgeAmp + PREFIXProbeBulgeShape
	    + PREFIXProbeBulgeOutOfPlaneFactor + float(PREFIXProbeDistEnabled) + float(PREFIXProbeDistMetric)
	    + texture(PREFIXProbeDistImg, vec3(0.5)).r;
}
)";

class ProbeDeformationGpu : public Talvoren::Test::GlTest
{
protected:
	void SetUp() override
	{
		GlTest::SetUp();
	}
	void TearDown() override
	{
		// An ASSERT that leaves the uniform test early skips the removal at the end of its loop,
		// so the source is removed here as well.
		GL::ShaderSources::remove("TestUS/ProbeUniforms.comp");
		GlTest::TearDown();
	}

	/// The displacement of every point (image coordinates) on the GPU, in image axes.
	std::vector<Vector3d> gpuDisplacements(const GlProbeDeformation& deformation, const SharedImage& image, const std::vector<Vector3d>& points)
	{
		return Talvoren::US::Test::deformationPass(deformation, image, points);
	}

	Talvoren::Test::PluginShaderSources m_sources;
};

// Builds a cube of 64 voxels at 4 mm, 256 mm along each side, which is the extent the uniform test
// expects. The matrix places the image in the world.
std::shared_ptr<SharedImage> volumeImage(const Eigen::Matrix4d& matrix)
{
	ImageDescriptor desc(5126, 64, 64, 64, 1);
	desc.setSpacing(Eigen::Vector3d(4, 4, 4), true);
	auto image = std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(desc));
	image->setMatrix(matrix);
	return image;
}

Eigen::Matrix4d rigid(const Eigen::Vector3d& axis, double angle, const Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// The axis is normalised first because AngleAxisd expects a unit vector; otherwise the block
	// would not be a pure rotation.
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = translation;
	return m;
}

}    // namespace

TEST_F(ProbeDeformationGpu, AgreesWithTheCpuModelAroundTheProbe)
{
	const Eigen::Matrix4d imageMatrix = rigid({1, 2, 3}, 0.4, {5, -7, 11});
	auto image = volumeImage(imageMatrix);
	const Eigen::Matrix4d imageToWorldInverse = imageMatrix.inverse();
	// Mode 3 is left out: on the CPU it returns zero with a warning, so there is nothing to
	// compare with.
	for (int mode : {0, 1, 2, 4})
	{
		SCOPED_TRACE("mode " + std::to_string(mode));
		GlProbeDeformation d;
		d.setMode(mode);
		// A probe frame that is neither the image's nor the world's axes, from a one-frame sweep.
		const Eigen::Matrix4d probeFrame = rigid({0, 0, 1}, 0.3, {0, 0, 0}) * rigid({1, 0, 0}, -0.2, {0, 0, 0});
		auto sweep = Talvoren::US::Test::straightSweep(1, 0, nullptr);
		sweep->setMatrixToWorld(probeFrame, 0);
		// The order of the next steps matters. The sweep supplies the probe's orientation, then
		// the modify flag stops evaluations from refreshing the position, and only then is the
		// position set by hand. Without the flag the first displacement call would put it back to
		// the sweep's.
		d.setProbeParameters(sweep.get());
		ASSERT_TRUE(d.sweepMatrix().isApprox(probeFrame));
		d.setModifyProbeParameters(true);
		d.setProbeParameters(Vector3d(3, -40, 12), 12, 95);
		d.deformationAmplitude = 0.12;
		// Mode 2 takes a negative value so that both signs of the non-linearity, which lead to
		// different exponents, are compared.
		d.deformationNonLinearity = mode == 2 ? -0.05 : 0.08;
		d.elevationRatio = mode == 1 || mode == 2 ? 0.6 : 1.0;
		d.bulgeAmp = mode == 4 ? 0.08 : 0.0;
		d.bulgeShape = 2.0;
		d.bulgeOutOfPlaneFactor = 0.7;
		const Eigen::Matrix3d R = probeFrame.topLeftCorner<3, 3>();

		std::vector<Vector3d> world, imagePoints;
		for (int k = 0; k < 32; ++k)
			for (int j = 0; j < 32; ++j)
				for (int i = 0; i < 32; ++i)
				{
					// The grid starts just in front of the centre, about 3.3 mm away at its
					// nearest, and reaches about 149 mm. With radii of 12 and 95 it covers points
					// inside the inner radius, between the two and beyond the outer one.
					const Vector3d local(-70 + 140.0 * i / 31, 1 + 110.0 * j / 31, -70 + 140.0 * k / 31);
					const Vector3d w = d.probePosition + R * local;
					world.push_back(w);
					imagePoints.push_back((imageToWorldInverse * w.homogeneous()).head<3>());
				}
		const auto gpu = gpuDisplacements(d, *image, imagePoints);
		ASSERT_EQ(gpu.size(), world.size());
		double worst = 0.0, largest = 0.0;
		for (size_t n = 0; n < world.size(); ++n)
		{
			const Vector3d cpu = d.displacement(world[n]);
			// The GPU answers along the image's axes. A displacement is a direction with a length,
			// so the rotation is applied and the image's translation is not.
			const Vector3d gpuWorld = imageMatrix.topLeftCorner<3, 3>() * gpu[n];
			worst = std::max(worst, (cpu - gpuWorld).norm());
			largest = std::max(largest, cpu.norm());
		}
		EXPECT_LT(worst, 1e-3);
		// The largest possible radial shift is 95 * 0.12 = 11.4 mm, so a limit of 5 shows that the
		// grid reaches the strongly compressed zone.
		EXPECT_GT(largest, 5.0);
	}
}

namespace {

float uniformFloat(const GL::Program& program, const std::string& name)
{
	// Starts at -1 so that a query that fails does not look like an uploaded zero.
	float value = -1;
	glGetUniformfv(program.id(), program.uniformLocation(name), &value);
	return value;
}

// Reads vectors and matrices; a mat3 takes a count of 9 and arrives column by column.
std::vector<float> uniformFloats(const GL::Program& program, const std::string& name, int count)
{
	std::vector<float> values(static_cast<size_t>(count), -1.f);
	// The size argument is in bytes, 36 for a mat3, and keeps GL from writing past the vector.
	glGetnUniformfv(program.id(), program.uniformLocation(name), count * static_cast<int>(sizeof(float)), values.data());
	return values;
}

int uniformInt(const GL::Program& program, const std::string& name)
{
	int value = -1;
	glGetUniformiv(program.id(), program.uniformLocation(name), &value);
	return value;
}

}    // namespace

TEST_F(ProbeDeformationGpu, EveryUniformReadsBackUnderEveryName)
{
	const Eigen::Matrix4d imageMatrix = rigid({0, 1, 0}, 0.5, {10, 20, 30});
	auto image = volumeImage(imageMatrix);
	auto volume = std::make_shared<SharedImageSet>();
	volume->add(volumeImage(Eigen::Matrix4d::Identity()));
	// Set on the image set and not on the deformation, so the metric flag follows the presence of
	// the volume in each mode.
	volume->properties().setParam("metricValues", true);

	struct Case
	{
		std::string prefix;
		int mode;
		bool withVolume;
	};
	// The cases separate the mode from the volume: mode 1 with a volume attached must still upload
	// the volume's flag but leave the distance lookup off.
	for (const Case& c : {Case{"deform", 4, false}, Case{"probe", 0, false}, Case{"probe", 3, true}, Case{"deform", 1, true}})
	{
		SCOPED_TRACE(c.prefix + " mode " + std::to_string(c.mode));
		// The shader adds each uniform into its result because a linker may drop unused ones, and
		// those would have no location to read from. The loop below ends when no placeholder is
		// left, so a prefix must not contain the placeholder itself.
		std::string text = kUniformProgram;
		for (size_t at; (at = text.find("PREFIX")) != std::string::npos;)
			text.replace(at, 6, c.prefix);
		GL::ShaderSources::add("TestUS/ProbeUniforms.comp", text);
		GlProbeDeformation d(c.withVolume ? volume : nullptr);
		// Needed after construction, since a constructor given a volume selects mode 3 by itself.
		d.setMode(c.mode);
		d.setProbeParameters(Vector3d(1, 2, 3), 11, 99);
		d.deformationAmplitude = 0.2;
		d.deformationNonLinearity = 0.05;
		d.elevationRatio = 0.75;
		d.bulgeAmp = 0.3;
		d.bulgeShape = 1.5;
		d.bulgeOutOfPlaneFactor = 0.4;

		auto use = d.createMultiInclude(c.prefix);
		GL::Program program({{GL::Program::Stage::Compute, "TestUS/ProbeUniforms.comp"}}, "", GL::NoCompilation);
		ASSERT_TRUE(program.addAbstractIncludeDefinition(*use, GL::CompileNow)) << program.errorMessage();
		ASSERT_TRUE(program.enable());
		// Returns 1 when a volume is attached, even in mode 1 where the lookup is off.
		EXPECT_EQ(d.setIncludeArguments(program, image.get(), c.prefix), c.withVolume ? 1 : 0);
		// A call without an image returns 0 and must leave the uniforms of the call before it in
		// place, as the checks below read those.
		EXPECT_EQ(d.setIncludeArguments(program, nullptr, c.prefix), 0);

		// The shader works in image coordinates, so the probe's world position is expected after
		// the inverse image matrix.
		const Vector3d position = (imageMatrix.inverse() * Vector3d(1, 2, 3).homogeneous()).head<3>();
		const auto pos = uniformFloats(program, c.prefix + "ProbePos", 3);
		const auto ext = uniformFloats(program, c.prefix + "ProbeExt", 3);
		const auto mat = uniformFloats(program, c.prefix + "ProbeMat", 9);
		const Eigen::Matrix3d probeMat = imageMatrix.topLeftCorner<3, 3>();    // identity probe frame
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_NEAR(pos[i], position[i], 1e-4);
			EXPECT_FLOAT_EQ(ext[i], 256.f);
			for (int j = 0; j < 3; ++j)
				EXPECT_NEAR(mat[size_t(3 * j + i)], probeMat(i, j), 1e-6);    // column-major
		}
		EXPECT_EQ(uniformInt(program, c.prefix + "ProbeIdentity"), 0);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeRadMin"), 11.f);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeRadMax"), 99.f);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeElev"), 0.75f);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeAmp"), 0.2f);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeNonLin"), 0.05f);
		// The field holds 0.3 in each case, but outside mode 4 zero is uploaded, which switches
		// the bulge off in the shader. Shape and out-of-plane factor are uploaded unchanged.
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeBulgeAmp"), c.mode == 4 ? 0.3f : 0.f);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeBulgeShape"), 1.5f);
		EXPECT_FLOAT_EQ(uniformFloat(program, c.prefix + "ProbeBulgeOutOfPlaneFactor"), 0.4f);
		EXPECT_EQ(uniformInt(program, c.prefix + "ProbeDistEnabled"), c.mode == 3 && c.withVolume ? 1 : 0);
		EXPECT_EQ(uniformInt(program, c.prefix + "ProbeDistMetric"), c.withVolume ? 1 : 0);
		// The sampler needs a texture unit even when no volume is attached.
		EXPECT_GE(program.textureUnit(c.prefix + "ProbeDistImg"), 0);
		program.unbindImages();
		GL::Program::disable();
		// The next case adds its own text under the same name.
		GL::ShaderSources::remove("TestUS/ProbeUniforms.comp");
	}
}

TEST_F(ProbeDeformationGpu, DistanceVolumeReplacesTheRadialDistance)
{
	// Skin distance growing along the image's y axis, sampled at voxel centres.
	auto image = volumeImage(Eigen::Matrix4d::Identity());
	ImageDescriptor desc(5126, 64, 64, 64, 1);
	desc.setSpacing(Eigen::Vector3d(4, 4, 4), true);
	// At the first voxel centre, y = -126, this gives -9 and at the last one 117, so the volume
	// holds distances below zero, between the radii and past the outer one.
	auto skin = [](double y) { return 0.5 * (y + 128.0) - 10.0; };
	// The outer radius minus the inner one, 90 - 10. A distance of 40 is therefore stored as 0.5
	// in the normalised volume.
	const double span = 80.0;
	for (bool metric : {true, false})
	{
		SCOPED_TRACE(metric ? "metric" : "normalised");
		// Normalised volumes hold the distance as a fraction of the span between the radii.
		const double scale = metric ? 1.0 : 1.0 / span;
		// Voxels are stored with x running fastest, then y, then z.
		auto distances = std::make_shared<TypedImage<float>>(desc);
		for (int z = 0; z < 64; ++z)
			for (int y = 0; y < 64; ++y)
				for (int x = 0; x < 64; ++x)
					distances->pointer()[(size_t(z) * 64 + y) * 64 + x] = float(scale * skin((y - 31.5) * 4));
		auto volume = std::make_shared<SharedImageSet>();
		volume->add(std::make_shared<SharedImage>(distances));
		volume->properties().setParam("metricValues", metric);
		GlProbeDeformation d(volume);
		d.setProbeParameters(Vector3d(0, -130, 0), 10, 90);
		d.deformationAmplitude = 0.1;
		d.deformationNonLinearity = 0.1;

		std::vector<Vector3d> points;
		// The points lie exactly on voxel centres, so linear filtering returns the stored value
		// and adds no error of its own.
		for (int y = 2; y < 62; y += 3)
			for (int x = 20; x < 44; x += 5)
				points.emplace_back((x - 31.5) * 4, (y - 31.5) * 4, (33 - 31.5) * 4);
		const auto gpu = gpuDisplacements(d, *image, points);
		ASSERT_EQ(gpu.size(), points.size());
		int moved = 0;
		for (size_t n = 0; n < points.size(); ++n)
		{
			// The rule: the fall-off runs over radius min + the skin distance (in mm,
			// or as a fraction of the span between the radii), never below 0, along the
			// direction to the centre.
			const Vector3d dvec = d.probePosition - points[n];
			const double l = dvec.norm();
			const double value = scale * skin(points[n].y());
			const double depth = std::max(0.0, 10.0 + (metric ? value : value * span));
			// Two rows as examples: at y = 2 the skin distance is 55, the depth 65 and c = 1 - 55
			// / 80 = 0.3125. At y = -118 the distance is -5, the depth 5 and c = 1.0625, which is
			// above 1 and becomes 5 / 8 = 0.625 in the branch below.
			double c = 1.0 - (depth - 10.0) / span;
			Vector3d expected = Vector3d::Zero();
			if (c >= 0.0 && l > 0.0)
			{
				if (c > 1.0)
					c = std::min(1.0, depth / 8.0);
				// The exponent 2 belongs to the non-linearity of 0.1 set above; changing one means
				// changing the other.
				c = std::pow(c, 2.0);
				// The volume decides how far the point moves, but the direction still comes from
				// the centre. For c = 0.625 squared the shift is 90 * 0.1 * 0.39, about 3.5 mm.
				expected = dvec * (90.0 * c * 0.1 / l);
			}
			EXPECT_LT((gpu[n] - expected).norm(), 2e-3) << points[n].transpose();
			moved += expected.norm() > 1.0;
		}
		EXPECT_GT(moved, 10);
	}
}

// The three forms of the compression (CPU, GPU include, OpenCL snippets) on one grid.
TEST_F(ProbeDeformationGpu, OpenClGlslAndCpuAgreeOnAGrid)
{
	ClEnvironment* environment = nullptr;
	try
	{
		environment = ClEnvironment::defaultEnvironment();
	}
	catch (const std::exception& e)
	{
		// A missing device is a failure where the environment demands OpenCL and a skip elsewhere,
		// so such a setup cannot lose this coverage unnoticed.
		if (Talvoren::Test::openClRequired())
			FAIL() << "No OpenCL device although one is required: " << e.what();
		GTEST_SKIP() << "No OpenCL device: " << e.what();
	}
	const Eigen::Matrix4d imageMatrix = rigid({1, 2, 3}, 0.4, {5, -7, 11});
	auto image = volumeImage(imageMatrix);
	const Eigen::Matrix4d pixelToWorld = imageMatrix * image->descriptor().pixelToImageMatrix();
	GlProbeDeformation d;
	d.setModifyProbeParameters(true);
	d.setProbeParameters(Vector3d(3, -40, 12), 12, 95);
	d.deformationAmplitude = 0.12;
	d.deformationNonLinearity = 0.08;

	std::vector<Vector3d> world, imagePoints;
	std::vector<Eigen::Vector3f> pixels;
	const Eigen::Matrix4d worldToImage = imageMatrix.inverse();
	const Eigen::Matrix4d worldToPixel = pixelToWorld.inverse();
	for (int k = 0; k < 16; ++k)
		for (int j = 0; j < 16; ++j)
			for (int i = 0; i < 16; ++i)
			{
				// With 16 steps the grid has no point at the centre itself; the nearest ones are
				// about 11.5 mm away, just inside the inner radius of 12.
				const Vector3d w = d.probePosition + Vector3d(-100 + 200.0 * i / 15, -100 + 200.0 * j / 15, -100 + 200.0 * k / 15);
				world.push_back(w);
				imagePoints.push_back((worldToImage * w.homogeneous()).head<3>());
				pixels.push_back((worldToPixel * w.homogeneous()).head<3>().cast<float>());
			}
	const auto glsl = gpuDisplacements(d, *image, imagePoints);
	ASSERT_EQ(glsl.size(), world.size());

	SharedImageSet moving;
	ClProbeDeformation cl(moving, worldToPixel, &d);
	ClDeformationKernel kernel(cl, 2, 0, environment);
	// The kernel gets its parameters in scaled form: 12.0 and 0.8 stand for the amplitude 0.12 and
	// the non-linearity 0.08 set on d. They have to be changed together, or the two sides evaluate
	// different models.
	ClDeformationKernel::Batch batch{pixelToWorld, (Eigen::VectorXd(2) << 12.0, 0.8).finished()};
	const auto result = kernel.run(pixels, std::vector<Eigen::Vector3f>(pixels.size(), Eigen::Vector3f::Zero()), std::vector<float>(pixels.size(), 1.0f),
	                               {batch});
	ASSERT_EQ(result.displaced.size(), world.size());

	double worstGlsl = 0.0, worstCl = 0.0, largest = 0.0;
	for (size_t n = 0; n < world.size(); ++n)
	{
		const Vector3d cpu = d.displacement(world[n]);
		// The kernel saw the pixel rounded to float, so the CPU model is evaluated at that rounded
		// point. Using world[n] would count the rounding as an error of the kernel.
		const Vector3d fromPixel = (pixelToWorld * pixels[n].cast<double>().homogeneous()).head<3>();
		worstGlsl = std::max(worstGlsl, (cpu - imageMatrix.topLeftCorner<3, 3>() * glsl[n]).norm());
		// The kernel returns displaced positions in world coordinates and not displacements, so
		// the starting point is added to the CPU value.
		worstCl = std::max(worstCl, (result.displaced[n].cast<double>() - (fromPixel + d.displacement(fromPixel))).norm());
		largest = std::max(largest, cpu.norm());
	}
	EXPECT_LT(worstGlsl, 1e-3);
	EXPECT_LT(worstCl, 1e-4);
	EXPECT_GT(largest, 5.0);
}

#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "ProbeDeformationTestSupport.h"

#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/GlProbeDeformation.h"

#include <epoxy/gl.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using Eigen::Vector3d;

namespace {

// Evaluates the linked deformation (default name "deform") at every point of "Points".
constexpr const char* kDisplacementProgram = R"(#version 450
layout(local_size_x = 64) in;
layout(std430) buffer Points { float points[]; };
layout(std430) buffer Results { float results[]; };
uniform int u_count;
void main()
{
	int i = int(gl_GlobalInvocationID.x);
	if (i >= u_count)
		return;
	vec3 p = vec3(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
	vec3 d = deformDisplacement(p);
	results[3 * i] = d.x;
	results[3 * i + 1] = d.y;
	results[3 * i + 2] = d.z;
}
)";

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
		GL::ShaderSources::add("TestUS/ProbeDisplacement.comp", kDisplacementProgram);
	}
	void TearDown() override
	{
		GL::ShaderSources::remove("TestUS/ProbeDisplacement.comp");
		GL::ShaderSources::remove("TestUS/ProbeUniforms.comp");
		GlTest::TearDown();
	}

	/// The displacement of every point (image coordinates) on the GPU, in image axes.
	std::vector<Vector3d> gpuDisplacements(const GlProbeDeformation& deformation, const SharedImage& image, const std::vector<Vector3d>& points)
	{
		GL::Program program({{GL::Program::Stage::Compute, "TestUS/ProbeDisplacement.comp"}}, "", GL::NoCompilation);
		EXPECT_TRUE(program.addAbstractIncludeDefinition(deformation, GL::CompileNow)) << program.errorMessage();
		EXPECT_TRUE(program.enable());
		deformation.setIncludeArguments(program, &image);
		program.setArgument("u_count", static_cast<int>(points.size()));
		std::vector<float> flat;
		for (const auto& p : points)
			flat.insert(flat.end(), {float(p.x()), float(p.y()), float(p.z())});
		GL::ShaderStorageBuffer input;
		input.setData(flat);
		GL::ShaderStorageBuffer output(GL_DYNAMIC_READ);
		output.setData(std::vector<float>(flat.size(), -1.f));
		EXPECT_TRUE(program.bindBuffer("Points", input));
		EXPECT_TRUE(program.bindBuffer("Results", output));
		program.dispatch(static_cast<unsigned>((points.size() + 63) / 64));
		glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
		program.unbindImages();
		GL::Program::disable();
		const auto values = output.read<float>();
		std::vector<Vector3d> result;
		for (size_t i = 0; i + 2 < values.size(); i += 3)
			result.emplace_back(values[i], values[i + 1], values[i + 2]);
		return result;
	}

	Talvoren::Test::PluginShaderSources m_sources;
};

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
	for (int mode : {0, 1, 2, 4})
	{
		SCOPED_TRACE("mode " + std::to_string(mode));
		GlProbeDeformation d;
		d.setMode(mode);
		// A probe frame that is neither the image's nor the world's axes, from a one-frame sweep.
		const Eigen::Matrix4d probeFrame = rigid({0, 0, 1}, 0.3, {0, 0, 0}) * rigid({1, 0, 0}, -0.2, {0, 0, 0});
		auto sweep = Talvoren::US::Test::straightSweep(1, 0, nullptr);
		sweep->setMatrixToWorld(probeFrame, 0);
		d.setProbeParameters(sweep.get());
		ASSERT_TRUE(d.sweepMatrix().isApprox(probeFrame));
		d.setModifyProbeParameters(true);
		d.setProbeParameters(Vector3d(3, -40, 12), 12, 95);
		d.deformationAmplitude = 0.12;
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
			const Vector3d gpuWorld = imageMatrix.topLeftCorner<3, 3>() * gpu[n];
			worst = std::max(worst, (cpu - gpuWorld).norm());
			largest = std::max(largest, cpu.norm());
		}
		EXPECT_LT(worst, 1e-3);
		EXPECT_GT(largest, 5.0);
	}
}

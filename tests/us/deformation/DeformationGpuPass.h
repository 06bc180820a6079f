/*
 * Runs a small compute shader that calls the deformation's displacement function once per point
 * and reads the answers back to the CPU. Points go in and displacements come out as flat float
 * buffers in the same order, so result n belongs to point n. A current GL context is needed, since
 * the program, the buffers and the dispatch all use it.
 */
#pragma once

#include "sdk/gl/GlDeformation.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImage.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <vector>

namespace Talvoren::US::Test {

/// Evaluates a deformation's include (default name "deform") on the GPU at
/// points in the coordinates of `image`, the image it deforms: the
/// displacement of each, in mm along the image's axes.
inline std::vector<Eigen::Vector3d> deformationPass(const GlDeformation& deformation, const SharedImage& image,
                                                    const std::vector<Eigen::Vector3d>& points)
{
	// Both buffers hold plain floats because an array of vec3 has a 16-byte stride in std430 and
	// would not match three packed floats per point.
	static const char* source = R"(#version 450
layout(local_size_x = 64) in;
layout(std430) buffer Points { float points[]; };
layout(std430) buffer Results { float results[]; };
uniform int u_count;
void main()
{
	int i = int(gl_GlobalInvocationID.x);
	if (i >= u_count)
		return;
	vec3 d = deformDisplacement(vec3(points[3 * i], points[3 * i + 1], points[3 * i + 2]));
	results[3 * i] = d.x;
	results[3 * i + 1] = d.y;
	results[3 * i + 2] = d.z;
}
)";
	GL::ShaderSources::add("TestUS/DeformationPass.comp", source);
	std::vector<Eigen::Vector3d> result;
	{
		GL::Program program({{GL::Program::Stage::Compute, "TestUS/DeformationPass.comp"}}, "", GL::NoCompilation);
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
		// Rounds up to whole groups of 64: 100 points give 2 groups, and the shader's u_count test
		// drops the 28 spare invocations.
		program.dispatch(static_cast<unsigned>((points.size() + 63) / 64));
		// Without this barrier the read below could miss the shader's writes and return the -1
		// fill.
		glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
		program.unbindImages();
		GL::Program::disable();
		const auto values = output.read<float>();
		for (size_t i = 0; i + 2 < values.size(); i += 3)
			result.emplace_back(values[i], values[i + 1], values[i + 2]);
	}
	GL::ShaderSources::remove("TestUS/DeformationPass.comp");
	return result;
}

}    // namespace Talvoren::US::Test

#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"

using namespace Talvoren;

using GpuProgramSourcesTest = Talvoren::Test::GlTest;

// Every GPU program source of the plug-in compiles: includes linked into an
// empty compute program under the defines they answer to, programs on their own.
TEST_F(GpuProgramSourcesTest, EverySourceCompiles)
{
	Talvoren::Test::PluginShaderSources sources;
	ASSERT_FALSE(sources.names().empty());
	GL::ShaderSources::add("TestUS/Empty.comp", "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
	for (const std::string& name : sources.names())
	{
		const auto dot = name.rfind('.');
		const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
		if (extension == ".cl")
			continue;    // OpenCL programs: their own tests build them on the OpenCL device
		std::unique_ptr<GL::Program> program;
		if (extension == ".glh")
		{
			// Both define names of the plug-in's includes, so that their code is compiled.
			GL::AbstractInclude transform(name, "IMAGE_TRANSFORM");
			GL::AbstractInclude mask(name, "IMAGE_MASK");
			program = std::make_unique<GL::Program>(std::vector<std::pair<GL::Program::Stage, std::string>>{{GL::Program::Stage::Compute, "TestUS/Empty.comp"}},
			                                        "", GL::NoCompilation);
			program->addAbstractIncludeDefinition(name.find("Mask") != std::string::npos ? mask : transform, GL::CompileNow);
		}
		else
		{
			const GL::Program::Stage stage = extension == ".vert"   ? GL::Program::Stage::Vertex
			                                 : extension == ".frag" ? GL::Program::Stage::Fragment
			                                                        : GL::Program::Stage::Compute;
			program = std::make_unique<GL::Program>(std::vector<std::pair<GL::Program::Stage, std::string>>{{stage, name}}, "", GL::CompileNow);
		}
		EXPECT_TRUE(program->isCompiled()) << name << ": " << program->errorMessage();
	}
	GL::ShaderSources::remove("TestUS/Empty.comp");
}

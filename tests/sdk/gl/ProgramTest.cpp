/*
 * Builds small shader programs from texts held in memory, runs most of them on the GPU and
 * compares the numbers they write with values worked out by hand. Texts are registered under
 * resource names for the length of a test, or served by a repository, and the program under test
 * finds them by those names. Results mostly come back through a storage block that runCompute()
 * binds, fills and reads. Further tests cover includes used under several names, error messages,
 * texture units and the cache of program variants, while two check pure text handling and need no
 * context.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/MultiIncludable.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/ShaderAssembler.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/ShaderTextReplacement.h"

#include <epoxy/gl.h>

using namespace Talvoren;

namespace {

/// Registers texts for the duration of a test.
class Sources
{
public:
	// The texts go into a registry shared by the whole process, so the names are remembered for
	// the destructor. The object has to live as long as programs are built from these texts.
	Sources(std::initializer_list<std::pair<std::string, std::string>> texts)
	{
		for (const auto& [name, text] : texts)
		{
			GL::ShaderSources::add(name, text);
			m_names.push_back(name);
		}
	}
	~Sources()
	{
		for (const auto& name : m_names)
			GL::ShaderSources::remove(name);
	}

private:
	std::vector<std::string> m_names;
};

/// Runs a compute program that writes `count` floats into a storage block "Results".
std::vector<float> runCompute(GL::Program& program, size_t count)
{
	GL::ShaderStorageBuffer results(GL_DYNAMIC_READ);
	// Filled with -1 so that an element the shader does not write can be told from a computed one.
	results.setData(std::vector<float>(count, -1.f));
	// EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
	// in a function that returns one.
	EXPECT_TRUE(program.bindBuffer("Results", results));
	// One work group. The shaders run this way have a local size of 1, so main() runs once.
	program.dispatch(1);
	// Without the barrier, reading the buffer back could miss what the shader wrote.
	GL::memoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
	return results.read<float>();
}

}    // namespace

using ProgramTest = Test::GlTest;

TEST_F(ProgramTest, IncludesAndDefinesAreResolvedAndComputed)
{
	// Results.glh names "Twice.glh" without a folder, and it is found beside the including file.
	// Main.comp then includes the same file by its full name; if that were not recognised, twice()
	// would be defined two times and the shader would not compile.
	Sources sources{
	    {"TestGL/Results.glh", "layout(std430) buffer Results { float values[]; };\n#include \"Twice.glh\"\n"},
	    {"TestGL/Twice.glh", "float twice(float x) { return 2.0 * x; }\n"},
	    {"TestGL/Main.comp", "#version 450\nlayout(local_size_x = 1) in;\n#include \"TestGL/Results.glh\"\n"
	                         "#include \"TestGL/Twice.glh\"\n"    // a second include of one file is skipped
	                         "uniform float u_scale;\nuniform dvec2 u_precise;\n"
	                         "void main() {\n"
	                         "  values[0] = twice(FACTOR);\n"
	                         "#ifdef EXTRA\n  values[1] = EXTRA;\n#endif\n"
	                         "  values[2] = u_scale;\n"
	                         "  values[3] = float(u_precise.y - u_precise.x);\n"
	                         "}\n"},
	};
	// Shows both ways to write a define, with a blank and with an equals sign. FACTOR gives
	// twice(1.5) = 3.
	auto program = GL::Program::createCompute("TestGL/Main.comp", "FACTOR 1.5\nEXTRA=7.0");
	ASSERT_TRUE(program);
	// Doubles reach a float uniform as float and a double uniform at full precision.
	EXPECT_TRUE(program->setArgument("u_scale", 0.25));
	// As a float, 1 + 1e-12 is simply 1 and the difference would be 0. The shader subtracts in
	// double and converts only the result, so 1e-12 survives if the uniform kept full precision.
	EXPECT_TRUE(program->setArgument("u_precise", Eigen::Vector2d(1.0, 1.0 + 1e-12)));
	EXPECT_FALSE(program->setArgument("u_missing", 1.0));
	const auto values = runCompute(*program, 4);
	EXPECT_FLOAT_EQ(values[0], 3.f);
	EXPECT_FLOAT_EQ(values[1], 7.f);
	EXPECT_FLOAT_EQ(values[2], 0.25f);
	EXPECT_NEAR(values[3], 1e-12, 1e-14);

	// The new text replaces all earlier defines instead of adding to them: values[0] becomes 2 * 4
	// = 8, and values[1] keeps the fill value.
	ASSERT_TRUE(program->setDefines("FACTOR 4.0"));
	const auto again = runCompute(*program, 4);
	EXPECT_FLOAT_EQ(again[0], 8.f);
	EXPECT_FLOAT_EQ(again[1], -1.f);    // EXTRA is gone
}

TEST_F(ProgramTest, CompileErrorNamesTheResourceLineAndDriverMessage)
{
	Sources sources{
	    {"TestGL/Broken.glh", "float broken() {\n  return undefinedThing;\n}\n"},
	    {"TestGL/UsesBroken.comp", "#version 450\nlayout(local_size_x = 1) in;\n#include \"Broken.glh\"\nvoid main() {}\n"},
	};
	Log::CaptureSink capture(Log::Error);
	auto program = GL::Program::createCompute("TestGL/UsesBroken.comp");
	EXPECT_FALSE(program);
	// ASSERT, since front() below needs an entry. One failed build has to log exactly one error.
	ASSERT_EQ(capture.count(Log::Error), 1u);
	const std::string message = capture.entries().front().message;
	EXPECT_NE(message.find("Cannot compile the compute program \"TestGL/UsesBroken.comp\""), std::string::npos) << message;
	EXPECT_NE(message.find("TestGL/Broken.glh:2("), std::string::npos) << message;
	EXPECT_NE(message.find("undefinedThing"), std::string::npos) << message;

	// With CompileOnEnable the missing source does no harm at construction. The build is tried in
	// enable(), which returns false and leaves the reason in errorMessage().
	GL::Program deferred({{GL::Program::Stage::Compute, "TestGL/NoSuchFile.comp"}}, "", GL::CompileOnEnable);
	EXPECT_FALSE(deferred.isCompiled());
	EXPECT_FALSE(deferred.enable());
	EXPECT_EQ(deferred.errorMessage(), "Cannot build the compute program \"TestGL/NoSuchFile.comp\": The GPU program source \"TestGL/NoSuchFile.comp\" cannot be found.");
}

namespace {

/// An include whose text uses its default name "offset" in a uniform and a function.
class OffsetInclude
    : public GL::AbstractInclude
    , public GL::MultiIncludable<OffsetInclude>
{
public:
	explicit OffsetInclude(float value)
	    : GL::AbstractInclude("TestGL/Offset.glh", "TEST_OFFSET")
	    , GL::MultiIncludable<OffsetInclude>("offset", GL::ShaderTextReplacement::Uniforms | GL::ShaderTextReplacement::Functions)
	    , m_value(value)
	{
	}
	// The uniform name is put together from the prefix, so one object can serve each renamed use:
	// "offset" sets u_offsetValue and "first" sets u_firstValue.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override
	{
		program.setArgument("u_" + prefix + "Value", m_value);
		return 0;
	}

private:
	float m_value;
};

}    // namespace

TEST_F(ProgramTest, AbstractIncludesLinkSeveralTimesUnderTheirOwnNames)
{
	// The shader takes its real branch only if all three defines are present. Otherwise it writes
	// 999, which the removal further down makes use of.
	Sources sources{
	    {"TestGL/Offset.glh", "#ifdef TEST_OFFSET\nuniform float u_offsetValue;\nfloat offsetApply(float x) { return x + u_offsetValue; }\n#endif\n"},
	    {"TestGL/Offsets.comp", "#version 450\nlayout(local_size_x = 1) in;\nlayout(std430) buffer Results { float values[]; };\n"
	                            "void main() {\n"
	                            "#if defined(TEST_OFFSET) && defined(TEST_FIRST) && defined(TEST_SECOND)\n"
	                            "  values[0] = offsetApply(1.0);\n  values[1] = firstApply(1.0);\n  values[2] = secondApply(1.0);\n"
	                            "#else\n  values[0] = 999.0;\n#endif\n"
	                            "}\n"},
	};
	OffsetInclude base(10.f);
	OffsetInclude other(100.f);
	// Two uses from two different objects: "first" shares its base with the plain "offset" use,
	// while "second" belongs to other and its value of 100.
	auto first = base.createMultiInclude("first");
	auto second = other.createMultiInclude("second");
	EXPECT_EQ(first->defineName(), "TEST_FIRST");
	EXPECT_EQ(base.createMultiInclude("first"), first);    // one use per name

	// Compilation is held back until the last of the three includes is added, so the program is
	// built once with the full set.
	auto program = GL::Program::createCompute("TestGL/Offsets.comp", "", GL::NoCompilation);
	ASSERT_TRUE(program);
	EXPECT_TRUE(program->addAbstractIncludeDefinition(base, GL::NoCompilation));
	EXPECT_TRUE(program->addAbstractIncludeDefinition(*first, GL::NoCompilation));
	ASSERT_TRUE(program->addAbstractIncludeDefinition(*second, GL::CompileNow)) << program->errorMessage();
	// The values are set after the build, when the program has its uniforms. With the input 1 they
	// give 1 + 10 = 11 twice and 1 + 100 = 101.
	base.setIncludeArguments(*program, "offset");
	base.setIncludeArguments(*program, "first");
	other.setIncludeArguments(*program, "second");
	auto values = runCompute(*program, 3);
	EXPECT_FLOAT_EQ(values[0], 11.f);
	EXPECT_FLOAT_EQ(values[1], 11.f);
	EXPECT_FLOAT_EQ(values[2], 101.f);

	// The fingerprint lists an include as define, file and name, so uses of one file under
	// different names stay distinct.
	EXPECT_NE(program->fingerprint().find("TEST_OFFSET:TestGL/Offset.glh#second"), std::string::npos) << program->fingerprint();
	// Without this include TEST_SECOND is no longer defined, and the rebuilt shader falls into its
	// 999 branch.
	ASSERT_TRUE(program->removeAbstractIncludeDefinition(*second, GL::CompileNow));
	values = runCompute(*program, 3);
	EXPECT_FLOAT_EQ(values[0], 999.f);

	// A copy renames itself, not the original; uses of a destroyed include yield no code.
	std::shared_ptr<GL::MultiAbstractInclude> orphan;
	{
		OffsetInclude copy(1.f);
		// The cast limits the assignment to the part that holds the named uses; m_value of the
		// copy stays 1. The single use "first" is made anew with the copy as its base.
		static_cast<GL::MultiIncludable<OffsetInclude>&>(copy) = base;
		ASSERT_EQ(copy.multiIncludes().size(), 1u);
		EXPECT_EQ(copy.multiIncludes()[0]->base(), &copy);
		// Keeps the use alive beyond the end of the block, where its base is destroyed. It must
		// then report a null base and throw instead of reaching into the dead object.
		orphan = copy.multiIncludes()[0];
	}
	EXPECT_EQ(orphan->base(), nullptr);
	EXPECT_THROW(orphan->includeCodeSubstitution(), std::runtime_error);
}

TEST(ShaderTextReplacement, RenamesOnlyWhatTheFlagsSay)
{
	// The text holds three traps: the name inside a comment, the name as the start of the longer
	// word "transformer", and the number 1e5, whose letter must not be taken for an identifier.
	const std::string text = "#ifdef IMAGE_TRANSFORM\nuniform vec2 u_transformApex; // transformToImage stays\n"
	                         "vec2 transformToImage(vec2 p) { return p + u_transformApex * 1e5; }\nfloat transformer;\n#endif\n";
	struct Case
	{
		unsigned flags;
		std::string expected;
	};
	// With no flags only the define changes. With both flags the uniform and the function are
	// renamed too, yet the comment and "transformer" stay as they are.
	const Case cases[] = {
	    {0, "#ifdef IMAGE_PROBE\nuniform vec2 u_transformApex; // transformToImage stays\n"
	        "vec2 transformToImage(vec2 p) { return p + u_transformApex * 1e5; }\nfloat transformer;\n#endif\n"},
	    {GL::ShaderTextReplacement::Uniforms | GL::ShaderTextReplacement::Functions,
	     "#ifdef IMAGE_PROBE\nuniform vec2 u_probeApex; // transformToImage stays\n"
	     "vec2 probeToImage(vec2 p) { return p + u_probeApex * 1e5; }\nfloat transformer;\n#endif\n"},
	};
	for (const Case& c : cases)
		EXPECT_EQ(GL::ShaderTextReplacement::apply(text, "transform", "probe", c.flags, "IMAGE_TRANSFORM", "IMAGE_PROBE"), c.expected) << c.flags;
	// TRANSFORM is a word of its own in the define and is replaced. DEFORM is only the start of
	// DEFORMATION, so there the new name is appended instead.
	EXPECT_EQ(GL::MultiAbstractInclude::defineFor("IMAGE_TRANSFORM", "transform", "probe"), "IMAGE_PROBE");
	EXPECT_EQ(GL::MultiAbstractInclude::defineFor("DEFORMATION", "deform", "second"), "DEFORMATION_SECOND");
}

TEST(ShaderAssembler, ParsesEveryDefineForm)
{
	// Lines and semicolons both separate entries, a leading #define is dropped and empty lines
	// yield nothing. Only the first separator splits name from value, so "x y" keeps its blank.
	const auto defines = GL::ShaderAssembler::parseDefines("A\nB 2; C=x y\n#define D 4\n\n");
	const std::vector<std::pair<std::string, std::string>> expected = {{"A", ""}, {"B", "2"}, {"C", "x y"}, {"D", "4"}};
	EXPECT_EQ(defines, expected);
}

TEST_F(ProgramTest, ImagesAndTexturesBindToTheirOwnUnits)
{
	// The local size of 4 x 4 equals the image size, so a single work group writes every pixel
	// once.
	Sources sources{
	    {"TestGL/Images.comp", "#version 450\nlayout(local_size_x = 4, local_size_y = 4) in;\n"
	                           "layout(r32f) uniform writeonly image2D u_output;\n"
	                           "uniform sampler2D u_first;\nuniform sampler2D u_second;\n"
	                           "void main() {\n  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
	                           "  imageStore(u_output, p, vec4(texelFetch(u_first, p, 0).r * 10.0 + texelFetch(u_second, p, 0).r));\n}\n"},
	};
	// The two textures are weighted differently to expose a mix-up of units: the first pixel is 1
	// * 10 + 0.5 = 10.5, but would be 0.5 * 10 + 1 = 6 if they were swapped.
	const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	const std::vector<float> b(16, 0.5f);
	GlImage first(Eigen::Vector3i(4, 4, 1), 1, GL_FLOAT, a.data());
	GlImage second(Eigen::Vector3i(4, 4, 1), 1, GL_FLOAT, b.data());
	GlImage output(Eigen::Vector3i(4, 4, 1), 1, GL_FLOAT);
	auto program = GL::Program::createCompute("TestGL/Images.comp");
	ASSERT_TRUE(program);
	EXPECT_TRUE(program->setArgument("u_first", &first));
	EXPECT_TRUE(program->setArgument("u_second", &second));
	EXPECT_EQ(program->textureUnit("u_first"), 0);
	EXPECT_EQ(program->textureUnit("u_second"), 1);
	EXPECT_TRUE(program->bindImage("u_output", output, GL_WRITE_ONLY));
	program->dispatch(1, 1);
	GL::memoryBarrier();
	program->unbindImages(true);
	std::vector<float> result(16);
	output.download(result.data());
	for (size_t i = 0; i < 16; ++i)
		EXPECT_FLOAT_EQ(result[i], a[i] * 10.f + 0.5f) << i;

	// OpenGL has no three-channel float format for image access in shaders, so binding such an
	// image has to be refused.
	GlImage rgb(Eigen::Vector3i(2, 2, 1), 3, GL_FLOAT);
	EXPECT_THROW(program->bindImage("u_output", rgb, GL_WRITE_ONLY), std::invalid_argument);
}

namespace {

/// A repository serving plain texts, as a plug-in's shader repository does.
class TextRepository : public Resource::Repository
{
public:
	std::string name() const override { return "TestRepo"; }
	// The keys come without the repository's name: "TestRepo/Value.comp" is asked for here as
	// "Value.comp". The include beside it is looked up the same way.
	bool contains(std::string_view key) const override { return key == "Value.comp" || key == "Value.glh"; }
	std::optional<ByteBuffer> fetch(std::string_view key) const override
	{
		if (key == "Value.glh")
			return ByteBuffer::fromString("const float kValue = 42.0;\n");
		if (key == "Value.comp")
			return ByteBuffer::fromString("#version 450\nlayout(local_size_x = 1) in;\n#include \"Value.glh\"\n"
			                              "layout(std430) buffer Results { float values[]; };\nvoid main() { values[0] = kValue; }\n");
		return std::nullopt;
	}
};

}    // namespace

TEST_F(ProgramTest, SourcesAndIncludesComeFromResourceRepositories)
{
	TextRepository repository;
	Resource::addRepository(&repository);
	auto program = GL::Program::createCompute("TestRepo/Value.comp");
	// Removed before the ASSERT, which may leave the test early; the registry would otherwise keep
	// the address of a destroyed local object. The program was built by then and runs without its
	// repository.
	Resource::removeRepository(&repository);
	ASSERT_TRUE(program);
	EXPECT_FLOAT_EQ(runCompute(*program, 1)[0], 42.f);
}

TEST_F(ProgramTest, CacheKeepsOneVariantPerDefinesAndIncludesUpToItsCapacity)
{
	Sources sources{
	    {"TestGL/Variant.comp", "#version 450\nlayout(local_size_x = 1) in;\nlayout(std430) buffer Results { float values[]; };\n"
	                            "void main() {\n#ifdef TEST_OFFSET\n  values[0] = offsetApply(VALUE);\n#else\n  values[0] = VALUE;\n#endif\n}\n"},
	    {"TestGL/Offset.glh", "uniform float u_offsetValue;\nfloat offsetApply(float x) { return x + u_offsetValue; }\n"},
	};
	// Room for two variants, so the third one must push another out.
	GL::ProgramCache cache({{GL::Program::Stage::Compute, "TestGL/Variant.comp"}}, 2);
	OffsetInclude offset(100.f);
	GL::Program* one = cache.get("VALUE 1.0");
	GL::Program* two = cache.get("VALUE 2.0");
	ASSERT_TRUE(one && two);
	EXPECT_NE(one, two);
	EXPECT_EQ(cache.get("VALUE 1.0"), one);    // found again, and now the most recent
	// The same defines with an include count as a separate variant. "VALUE 1.0" was just asked for
	// again, so "VALUE 2.0" is the oldest and goes; its pointer is not used from here on.
	GL::Program* withInclude = cache.get("VALUE 1.0", {&offset});
	ASSERT_TRUE(withInclude);
	EXPECT_EQ(cache.size(), 2);    // "VALUE 2.0" was dropped
	offset.setIncludeArguments(*withInclude, "offset");
	EXPECT_FLOAT_EQ(runCompute(*withInclude, 1)[0], 101.f);
	// The variant without the include is still separate and gives 1, not 1 + 100 = 101.
	EXPECT_FLOAT_EQ(runCompute(*cache.get("VALUE 1.0"), 1)[0], 1.f);
	Log::CaptureSink quiet(Log::Error);
	// A variant that does not compile yields a null pointer, and the size stays at the capacity.
	EXPECT_EQ(cache.get("VALUE undefinedName"), nullptr);
	EXPECT_EQ(cache.size(), 2);
}

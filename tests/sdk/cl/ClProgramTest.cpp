/*
 * Checks the default OpenCL environment and the life of a ClProgram: loading its text from a
 * resource or a string, building it with defines, creating kernels, and the messages of its
 * failures. An in-memory repository in the fixture serves the program texts, so that resource
 * names under "TalvorenTest/" resolve without files. Kernels are run over real buffers and their
 * results compared with values worked out on the host.
 */
#include "tests/sdk/cl/ClTest.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Resource.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/PixelType.h"

#include <gmock/gmock.h>

#include <map>
#include <numeric>

using namespace Talvoren;
using ::testing::HasSubstr;

namespace {

/// Program texts served under "TalvorenTest/".
class TextRepository : public Resource::Repository
{
public:
	// Registers itself only after the texts are in place, so a lookup made right after
	// registration already finds them.
	explicit TextRepository(std::map<std::string, std::string> texts)
	    : m_texts(std::move(texts))
	{
		Resource::addRepository(this);
	}
	// Runs before m_texts is destroyed, so the resource system holds no pointer to a repository
	// whose texts are gone.
	~TextRepository() override { Resource::removeRepository(this); }
	std::string name() const override { return "TalvorenTest"; }
	bool contains(std::string_view key) const override { return m_texts.count(std::string(key)) > 0; }
	std::optional<ByteBuffer> fetch(std::string_view key) const override
	{
		// The map is keyed by std::string without a transparent comparison, so the view has to be
		// copied for the lookup.
		auto it = m_texts.find(std::string(key));
		if (it == m_texts.end())
			return std::nullopt;
		return ByteBuffer::fromString(it->second);
	}

private:
	std::map<std::string, std::string> m_texts;
};

// Every argument kind at once: an int count, a float and a float3 factor, an
// input buffer and the output buffer; indices past the count are left alone.
constexpr const char* kScale = R"(
__kernel void scale(const int count, const float factor, const float3 offset, __global const float* in, __global float* out)
{
	const int i = get_global_id(0);
	if (i >= count)
		return;
	out[i] = in[i] * factor * FACTOR + offset.y;
}
)";

// The undeclared name stands in the third line, after the signature and the brace; the failure
// test looks for that number.
constexpr const char* kBroken = "__kernel void broken(__global float* out)\n{\n\tout[0] = undeclared + 1.0f;\n}\n";

class ClProgramTest : public Test::ClTest
{
protected:
	// Built with the fixture, before SetUp and the test body, and removed after the body's own
	// programs are gone.
	TextRepository m_repository{{{"Scale.cl", kScale}, {"Broken.cl", kBroken}}};
};

}    // namespace

TEST_F(ClProgramTest, TheDefaultEnvironmentIsOneAndDescribesItsDevice)
{
	EXPECT_EQ(ClEnvironment::defaultEnvironment(), &environment());
	EXPECT_TRUE(ClEnvironment::hasOpenCL());
	EXPECT_FALSE(environment().description().empty());
	EXPECT_GE(environment().maxWorkGroupSize(), 1u);
	EXPECT_EQ(ClEnvironment::unavailableReason(), "");
}

TEST_F(ClProgramTest, AResourceProgramRunsOverARoundedWorkSizeAndRebuildsForNewDefines)
{
	// These defines equal those of the first pass below, so only the second pass brings new ones.
	ClProgram program("TalvorenTest/Scale.cl", "#define FACTOR 3\n");
	const int count = 1001;
	std::vector<float> input(count);
	std::iota(input.begin(), input.end(), 0.0f);
	ClImage in(ImageDescriptor(Float, count, 1), ClImage::Buffer, ClImage::ReadOnly, input.data());
	// One value more than the kernel writes: the rounded launch must not touch it.
	std::vector<float> sentinel(count + 1, -7.0f);
	ClImage out(ImageDescriptor(Float, count + 1, 1), ClImage::Buffer, ClImage::ReadWrite, sentinel.data());

	// Program and buffers serve both passes; if the second did not rebuild, element 10 would stay
	// at 17 instead of becoming 27.
	for (int factor : {3, 5})
	{
		SCOPED_TRACE(factor);
		program.setDefines("#define FACTOR " + std::to_string(factor) + "\n");
		auto kernel = program.createSPKernel("scale");
		// No explicit build is needed: creating the kernel has built the program.
		ASSERT_TRUE(program.isBuilt());
		kernel->setArgument(0, count);
		kernel->setArgument(1, 0.5f);
		// The kernel adds only the y component, so a misplaced component would add 100 instead of
		// 2. An OpenCL float3 takes the space of four floats, unlike the three of the Eigen
		// vector.
		kernel->setArgument(2, Eigen::Vector3f(100, 2, 100));
		kernel->setArgument(3, in);
		kernel->setArgument(4, out);
		size_t global = count;
		kernel->computeKernelWorkSize(1, &global);
		EXPECT_GE(global, size_t(count));
		size_t local = 64;
		size_t withLocal = count;
		kernel->computeKernelWorkSize(1, &withLocal, &local);
		// 1001 rounded up to a multiple of 64 is 16 * 64 = 1024.
		EXPECT_EQ(withLocal, 1024u);
		// Work items past the count return at once, which is what makes the rounded size harmless
		// to the output.
		kernel->run(1, &global);
		const auto result = out.download<float>();
		EXPECT_FLOAT_EQ(result[0], 2.0f);
		EXPECT_FLOAT_EQ(result[10], 10 * 0.5f * factor + 2.0f);
		EXPECT_FLOAT_EQ(result[count - 1], (count - 1) * 0.5f * factor + 2.0f);
		EXPECT_FLOAT_EQ(result[count], -7.0f);
	}
}

TEST_F(ClProgramTest, FailuresNameTheProgramTheLineOrTheKernel)
{
	// Defines shift the text the compiler sees; the message counts within the resource.
	ClProgram broken("TalvorenTest/Broken.cl", "#define A 1\n#define B 2\n");
	try
	{
		broken.build();
		// Reached only if the build does not throw.
		FAIL() << "a program with an undeclared name built";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_THAT(e.what(), HasSubstr("\"TalvorenTest/Broken.cl\""));
		EXPECT_THAT(e.what(), HasSubstr("line 3:"));
		EXPECT_THAT(e.what(), HasSubstr("undeclared"));
	}
	EXPECT_FALSE(broken.isBuilt());
	// The log stays available after a failed build.
	EXPECT_THAT(broken.buildLog(), HasSubstr("undeclared"));

	EXPECT_THROW(
	    {
		    try
		    {
			    ClProgram missing("TalvorenTest/Missing.cl");
		    }
		    catch (const std::runtime_error& e)
		    {
			    EXPECT_THAT(e.what(), HasSubstr("\"TalvorenTest/Missing.cl\""));
			    // Thrown on so that the outer check sees the type; the inner handler has checked
			    // the text.
			    throw;
		    }
	    },
	    std::runtime_error);

	auto program = ClProgram::fromText(kScale, "TalvorenTest/Inline.cl", "#define FACTOR 1\n");
	try
	{
		program->createSPKernel("noSuchKernel");
		FAIL() << "a kernel that does not exist was created";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_THAT(e.what(), HasSubstr("\"noSuchKernel\""));
		EXPECT_THAT(e.what(), HasSubstr("\"TalvorenTest/Inline.cl\""));
	}
	auto kernel = program->createSPKernel("scale");
	// The kernel's arguments have the indices 0 to 4.
	EXPECT_THROW(kernel->setArgument(9, 1.0f), std::runtime_error);
}

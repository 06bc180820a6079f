/*
 * Exercises the OpenGL context the fixture provides: its version and profile, the memory figures,
 * error reporting, and what happens when a second thread comes into play. The two thread tests
 * create objects on the test's thread, hand them to a worker, and join it before checking, so
 * results travel back through captured locals. They rely on object names being shared between
 * contexts, since one thread asks about names that the other used or released.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/VersionInfo.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <thread>

using namespace Talvoren;

using ContextTest = Test::GlTest;

TEST_F(ContextTest, HeadlessContextIsOpenGl45Core)
{
	const GL::VersionInfo info = GL::versionInfo();
	EXPECT_TRUE(info.isAtLeast(4, 5)) << info.version;
	EXPECT_TRUE(info.isAtLeast(4, 3, 0));
	// One minor version above the reported one must be refused: a 4.6 context answers false for
	// 4.7.
	EXPECT_FALSE(info.isAtLeast(info.major, info.minor + 1));
	EXPECT_FALSE(info.renderer.empty());
	EXPECT_EQ(info.number().substr(0, 3), std::to_string(info.major) + "." + std::to_string(info.minor));
	GLint profile = 0;
	glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
	EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
}

TEST_F(ContextTest, MemoryInfoFallsBackToSystemMemory)
{
	const GL::MemoryInfo info = GL::memoryInfo();
	EXPECT_GT(info.available, 0u);
	EXPECT_GE(info.total, info.available);
	// A software renderer draws in system memory and reports none of its own.
	if (GL::versionInfo().renderer.find("llvmpipe") != std::string::npos)
	{
		EXPECT_TRUE(info.fromSystem);
	}
}

TEST_F(ContextTest, CheckAndThrowNamesTheErrorAndWhere)
{
	// OpenGL holds an error until it is read, so a leftover one would be blamed on the bind below.
	EXPECT_NO_THROW(GL::Debug::checkAndThrow("a clean state"));
	glBindTexture(0x1234, 0);    // not a texture target
	try
	{
		GL::Debug::checkAndThrow("the test's bind");
		FAIL() << "no exception";
	}
	catch (const std::runtime_error& e)
	{
		EXPECT_STREQ(e.what(), "OpenGL reported GL_INVALID_ENUM in the test's bind.");
	}
	// Throwing must also clear the error, or every later check would report it again.
	EXPECT_NO_THROW(GL::Debug::checkAndThrow("after the error was taken"));
}

TEST_F(ContextTest, EachThreadGetsItsOwnContextSharingObjects)
{
	GLuint buffer = 0;
	glCreateBuffers(1, &buffer);
	const int value = 1234567;
	glNamedBufferData(buffer, sizeof(value), &value, GL_STATIC_DRAW);
	// Another context can count on the buffer's contents only once the commands that wrote them
	// have completed.
	glFinish();
	void* mainContext = nullptr;
	GL::ContextManager::runWithOpenGL([&] { mainContext = eglGetCurrentContext(); });

	void* otherContext = nullptr;
	int seen = 0;
	std::string error;
	std::thread worker([&] {
		// An exception that leaves a thread's function ends the whole process, so its text is
		// carried out and compared after the join.
		try
		{
			GL::ContextManager::runWithOpenGL(
			    [&] {
				    otherContext = eglGetCurrentContext();
				    glGetNamedBufferSubData(buffer, 0, sizeof(seen), &seen);
			    },
			    true);
		}
		catch (const std::exception& e)
		{
			error = e.what();
		}
	});
	// The join orders the worker's writes to otherContext, seen and error before the reads below,
	// which is why they need no lock.
	worker.join();
	EXPECT_EQ(error, "");
	EXPECT_NE(otherContext, nullptr);
	EXPECT_NE(otherContext, mainContext);
	EXPECT_EQ(seen, value);
	glDeleteBuffers(1, &buffer);
}

// GL objects may end on a thread that never asked for a context (a worker
// dropping the last reference); they are still released, not leaked or
// called into OpenGL without a context.
TEST_F(ContextTest, ObjectsReleasedOnAThreadWithoutContext)
{
	auto image = std::make_unique<GlImage>(Eigen::Vector3i(4, 4, 1), 1, GL_UNSIGNED_BYTE);
	auto program = GL::Program::createVertexFragment("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenGL/FixedFunctionPipeline.frag");
	ASSERT_TRUE(program);
	// The names are copied now because the worker destroys both objects, and only the names can be
	// asked about afterwards.
	const GLuint texture = image->texId();
	const GLuint programId = program->id();
	std::thread worker([&] {
		image.reset();
		program.reset();
	});
	worker.join();
	glFinish();
	EXPECT_FALSE(glIsTexture(texture));
	// A program still in use by a context stays a program after its deletion, so this also needs
	// nothing to have it current.
	EXPECT_FALSE(glIsProgram(programId));
}

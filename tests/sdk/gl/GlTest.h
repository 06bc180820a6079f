#pragma once

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace Talvoren::Test {

/// Fixture of every test that needs the GPU: makes the thread's context
/// current. Without a context the test is skipped, or fails when CI demands
/// a context (TALVOREN_REQUIRE_GL=1).
class GlTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		auto& manager = GL::ContextManager::get();
		if (manager.makeCurrent())
			return;
		if (contextRequired())
			FAIL() << "No OpenGL context although one is required (TALVOREN_REQUIRE_GL=1): " << manager.lastError();
		GTEST_SKIP() << "No OpenGL context: " << manager.lastError();
	}

	// A test that leaves an OpenGL error behind has found a fault, and would
	// otherwise hand it to the next test's first check.
	void TearDown() override
	{
		if (!GL::ContextManager::hasCurrentContext())
			return;
		EXPECT_EQ(GL::Debug::takeErrors(), "") << "OpenGL errors were left pending.";
	}
};

}    // namespace Talvoren::Test

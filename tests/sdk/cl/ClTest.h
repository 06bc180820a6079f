#pragma once

#include "sdk/cl/ClEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace Talvoren::Test {

/// Fixture of every test that runs OpenCL kernels: the default environment
/// (PoCL's CPU device here). Without an OpenCL platform the test is skipped,
/// or fails where CI demands one (TALVOREN_REQUIRE_OPENCL=1 or TALVOREN_REQUIRE_GL=1).
class ClTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		try
		{
			m_environment = ClEnvironment::defaultEnvironment();
			return;
		}
		catch (const std::exception& e)
		{
			if (openClRequired())
				FAIL() << "No OpenCL device although one is required (TALVOREN_REQUIRE_OPENCL=1): " << e.what();
			GTEST_SKIP() << "No OpenCL device: " << e.what();
		}
	}

	ClEnvironment& environment() { return *m_environment; }

private:
	ClEnvironment* m_environment = nullptr;
};

}    // namespace Talvoren::Test

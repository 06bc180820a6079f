/*
 * Finds an OpenCL device, opens a context and a command queue on it, and turns status codes into
 * readable text. Both constructors end in open(); the default one first looks for a device through
 * firstDevice(). One process-wide environment is made lazily by defaultEnvironment(), and its
 * outcome, a pointer or an error text, stays in globals that are read and written under one mutex.
 * OpenCL errors leave the constructors and finish() as std::runtime_error with the status spelled
 * out.
 */
#include "sdk/cl/ClEnvironment.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Talvoren {

// A status missing from the switch still gives a usable text, because the number is appended
// either way: CL_OUT_OF_RESOURCES gives "CL_OUT_OF_RESOURCES (-5)", while -9999 gives "OpenCL
// error (-9999)".
std::string clErrorText(int status)
{
	const char* name = "OpenCL error";
	switch (status)
	{
		case CL_DEVICE_NOT_FOUND: name = "CL_DEVICE_NOT_FOUND"; break;
		case CL_DEVICE_NOT_AVAILABLE: name = "CL_DEVICE_NOT_AVAILABLE"; break;
		case CL_MEM_OBJECT_ALLOCATION_FAILURE: name = "CL_MEM_OBJECT_ALLOCATION_FAILURE"; break;
		case CL_OUT_OF_RESOURCES: name = "CL_OUT_OF_RESOURCES"; break;
		case CL_OUT_OF_HOST_MEMORY: name = "CL_OUT_OF_HOST_MEMORY"; break;
		case CL_IMAGE_FORMAT_NOT_SUPPORTED: name = "CL_IMAGE_FORMAT_NOT_SUPPORTED"; break;
		case CL_BUILD_PROGRAM_FAILURE: name = "CL_BUILD_PROGRAM_FAILURE"; break;
		case CL_INVALID_VALUE: name = "CL_INVALID_VALUE"; break;
		case CL_INVALID_PLATFORM: name = "CL_INVALID_PLATFORM"; break;
		case CL_INVALID_DEVICE: name = "CL_INVALID_DEVICE"; break;
		case CL_INVALID_CONTEXT: name = "CL_INVALID_CONTEXT"; break;
		case CL_INVALID_MEM_OBJECT: name = "CL_INVALID_MEM_OBJECT"; break;
		case CL_INVALID_IMAGE_SIZE: name = "CL_INVALID_IMAGE_SIZE"; break;
		case CL_INVALID_BUILD_OPTIONS: name = "CL_INVALID_BUILD_OPTIONS"; break;
		case CL_INVALID_PROGRAM_EXECUTABLE: name = "CL_INVALID_PROGRAM_EXECUTABLE"; break;
		case CL_INVALID_KERNEL_NAME: name = "CL_INVALID_KERNEL_NAME"; break;
		case CL_INVALID_ARG_INDEX: name = "CL_INVALID_ARG_INDEX"; break;
		case CL_INVALID_ARG_VALUE: name = "CL_INVALID_ARG_VALUE"; break;
		case CL_INVALID_ARG_SIZE: name = "CL_INVALID_ARG_SIZE"; break;
		case CL_INVALID_KERNEL_ARGS: name = "CL_INVALID_KERNEL_ARGS"; break;
		case CL_INVALID_WORK_DIMENSION: name = "CL_INVALID_WORK_DIMENSION"; break;
		case CL_INVALID_WORK_GROUP_SIZE: name = "CL_INVALID_WORK_GROUP_SIZE"; break;
		case CL_INVALID_GLOBAL_WORK_SIZE: name = "CL_INVALID_GLOBAL_WORK_SIZE"; break;
		case CL_INVALID_BUFFER_SIZE: name = "CL_INVALID_BUFFER_SIZE"; break;
		case -1001: name = "CL_PLATFORM_NOT_FOUND_KHR"; break;
		default: break;
	}
	return fmt::format("{} ({})", name, status);
}

namespace {

std::mutex& defaultMutex()
{
	static std::mutex mutex;
	return mutex;
}

// Kept to the end of the process on purpose: ICDs tear down their own state
// at exit, and a context released after that crashes some of them.
ClEnvironment* g_default = nullptr;
std::string g_defaultError;
// Set by the first attempt whether or not it succeeds, which tells "failed" from "not asked yet"
// while g_default is null. Guarded by defaultMutex().
bool g_defaultTried = false;

// The platform order decides: when the first platform has no device, the first device of the
// second is taken. The kind of device is not weighed.
std::optional<cl::Device> firstDevice(const std::vector<cl::Platform>& platforms)
{
	for (const cl::Platform& platform : platforms)
	{
		std::vector<cl::Device> devices;
		try
		{
			platform.getDevices(CL_DEVICE_TYPE_ALL, &devices);
		}
		catch (const cl::Error&)
		{
			continue;    // a platform without devices answers with an error
		}
		if (!devices.empty())
			return devices.front();
	}
	return std::nullopt;
}

}    // namespace

// A missing platform can show up in two ways, as an exception or as an empty list, so both are
// handled. Platforms without a device get a message of their own.
ClEnvironment::ClEnvironment()
{
	std::vector<cl::Platform> platforms;
	try
	{
		cl::Platform::get(&platforms);
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("No OpenCL platform was found ({}): install an OpenCL driver such as PoCL (pocl-opencl-icd).",
		                                     clErrorText(e.err())));
	}
	if (const auto device = firstDevice(platforms))
	{
		open(*device);
		return;
	}
	throw std::runtime_error(platforms.empty() ? "No OpenCL platform was found: install an OpenCL driver such as PoCL (pocl-opencl-icd)."
	                                           : "The installed OpenCL platforms offer no device.");
}

ClEnvironment::ClEnvironment(const cl::Device& device) { open(device); }

ClEnvironment::~ClEnvironment() = default;

void ClEnvironment::open(const cl::Device& device)
{
	try
	{
		m_device = device;
		m_platform = cl::Platform(device.getInfo<CL_DEVICE_PLATFORM>());
		// The queue is created on this context, so the context must come first. No queue property
		// is passed, which keeps the queue in order; the transfers in ClImage rely on that.
		m_context = cl::Context(device);
		m_queue = cl::CommandQueue(m_context, device);
		m_maxWorkGroupSize = device.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>();
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL device cannot be opened: {} failed with {}.", e.what(), clErrorText(e.err())));
	}
}

ClEnvironment* ClEnvironment::defaultEnvironment()
{
	std::lock_guard lock(defaultMutex());
	if (!g_defaultTried)
	{
		// Set before the attempt so that a failure is not tried again: later calls go straight to
		// the throw below with the stored text. Other threads wait on the lock meanwhile.
		g_defaultTried = true;
		try
		{
			g_default = new ClEnvironment();
		}
		catch (const std::exception& e)
		{
			g_defaultError = e.what();
		}
	}
	if (!g_default)
		throw std::runtime_error(g_defaultError);
	return g_default;
}

bool ClEnvironment::hasOpenCL()
{
	// The initialiser runs once, even when several threads call. It lists devices but opens none,
	// so a true answer does not promise that defaultEnvironment() succeeds.
	static const bool available = [] {
		std::vector<cl::Platform> platforms;
		try
		{
			cl::Platform::get(&platforms);
		}
		catch (const cl::Error&)
		{
			return false;
		}
		return firstDevice(platforms).has_value();
	}();
	return available;
}

std::string ClEnvironment::unavailableReason()
{
	std::lock_guard lock(defaultMutex());
	return g_default ? std::string() : g_defaultError;
}

std::string ClEnvironment::description() const
{
	return m_platform.getInfo<CL_PLATFORM_NAME>() + ": " + m_device.getInfo<CL_DEVICE_NAME>();
}

void ClEnvironment::finish()
{
	try
	{
		m_queue.finish();
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL queue failed: {}.", clErrorText(e.err())));
	}
}

}    // namespace Talvoren

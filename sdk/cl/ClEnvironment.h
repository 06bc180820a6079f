#pragma once

#include "sdk/cl/ClHeaders.h"

#include <cstddef>
#include <string>

namespace Talvoren {

/// An OpenCL device with its context and in-order command queue: what every
/// program, kernel and image of the platform runs on.
///
/// The default environment takes the first device of the first platform that
/// has one (PoCL's CPU device here). Everything queued on one environment runs
/// in queue order; a blocking read waits for all that came before it.
class ClEnvironment
{
public:
	/// The first device of the first platform that has one; throws
	/// std::runtime_error saying why when there is none.
	ClEnvironment();
	/// An environment on a given device.
	explicit ClEnvironment(const cl::Device& device);
	~ClEnvironment();

	ClEnvironment(const ClEnvironment&) = delete;
	ClEnvironment& operator=(const ClEnvironment&) = delete;

	/// The process-wide environment, made at the first call and kept to the
	/// end of the process. Throws std::runtime_error (the same message every
	/// time) when the machine offers no OpenCL device.
	static ClEnvironment* defaultEnvironment();
	/// Whether some installed platform offers a device; asked once. Never throws.
	static bool hasOpenCL();
	/// Why there is no default environment (empty when there is one or none was asked for).
	static std::string unavailableReason();

	const cl::Platform& platform() const { return m_platform; }
	const cl::Device& device() const { return m_device; }
	const cl::Context& context() const { return m_context; }
	cl::CommandQueue& queue() { return m_queue; }

	/// "Portable Computing Language: cpu-haswell-...", for messages and benchmarks.
	std::string description() const;
	/// The most work items one group may have on the device.
	size_t maxWorkGroupSize() const { return m_maxWorkGroupSize; }
	/// Waits until everything queued has run; throws std::runtime_error when the queue failed.
	void finish();

private:
	void open(const cl::Device& device);

	cl::Platform m_platform;
	cl::Device m_device;
	cl::Context m_context;
	cl::CommandQueue m_queue;
	size_t m_maxWorkGroupSize = 1;
};

}    // namespace Talvoren

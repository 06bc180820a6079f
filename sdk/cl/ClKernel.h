#pragma once

#include "sdk/cl/ClHeaders.h"

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <string>

namespace Talvoren {

class ClEnvironment;
class ClImage;

/// One kernel of a built `ClProgram`, with its arguments set by index and
/// launched over a global size on the program's environment.
///
/// Setting an argument or launching throws std::runtime_error naming the
/// kernel, the argument and the OpenCL status when the device refuses.
class ClKernel
{
public:
	ClKernel(cl::Kernel kernel, ClEnvironment& environment, std::string name);
	~ClKernel();

	ClKernel(const ClKernel&) = delete;
	ClKernel& operator=(const ClKernel&) = delete;

	const std::string& name() const { return m_name; }
	ClEnvironment& environment() const { return *m_environment; }
	const cl::Kernel& kernel() const { return m_kernel; }

	void setArgument(int index, int value);
	void setArgument(int index, unsigned value);
	void setArgument(int index, float value);
	/// A `float3` (which OpenCL stores as four floats).
	void setArgument(int index, const Eigen::Vector3f& value);
	void setArgument(int index, const Eigen::Vector4f& value);
	/// A `__global` pointer (buffer) or an image object, as the image's type says.
	void setArgument(int index, const ClImage& image);
	/// `__local` memory of a number of bytes.
	void setLocalArgument(int index, size_t bytes);

	/// The largest work group this kernel may run in on the device.
	size_t workGroupSize() const;
	/// Rounds the global size of each of the first `dimensions` dimensions up
	/// to a multiple of the local size (`local`, or the device's preferred
	/// multiple for this kernel when `local` is null or 0), so that launches
	/// with a local size are valid. The kernel must then ignore the work items
	/// beyond its real count.
	void computeKernelWorkSize(int dimensions, size_t* global, const size_t* local = nullptr) const;

	/// Queues the kernel over a global size of 1 to 3 dimensions; the local
	/// size is the device's choice when `local` is null.
	void run(int dimensions, const size_t* global, const size_t* local = nullptr);
	void run(size_t global) { run(1, &global); }

private:
	template <typename T>
	void setRaw(int index, const T& value, const char* what);

	cl::Kernel m_kernel;
	ClEnvironment* m_environment;
	std::string m_name;
};

}    // namespace Talvoren

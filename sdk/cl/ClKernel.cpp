/*
 * Sets the arguments of one kernel and queues it on its environment. The setArgument() overloads
 * bring their value into a form OpenCL takes and hand it to setRaw(), where a refusal becomes a
 * message naming the kernel, the index and the kind of value. run() only enqueues and does not
 * wait for the result; ClEnvironment::finish() or a blocking read does. The environment is held by
 * plain pointer and must outlive the kernel.
 */
#include "sdk/cl/ClKernel.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren {

ClKernel::ClKernel(cl::Kernel kernel, ClEnvironment& environment, std::string name)
    : m_kernel(std::move(kernel))
    , m_environment(&environment)
    , m_name(std::move(name))
{
}

ClKernel::~ClKernel() = default;

template <typename T>
void ClKernel::setRaw(int index, const T& value, const char* what)
{
	try
	{
		m_kernel.setArg(static_cast<cl_uint>(index), value);
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL kernel \"{}\" does not take {} as argument {}: {}.", m_name, what, index, clErrorText(e.err())));
	}
}

void ClKernel::setArgument(int index, int value) { setRaw(index, cl_int(value), "an int"); }
void ClKernel::setArgument(int index, unsigned value) { setRaw(index, cl_uint(value), "an unsigned int"); }
void ClKernel::setArgument(int index, float value) { setRaw(index, cl_float(value), "a float"); }

// A cl_float3 takes the space of four floats, so the fourth is set too and no uninitialised bytes
// reach the kernel.
void ClKernel::setArgument(int index, const Eigen::Vector3f& value)
{
	cl_float3 v;
	v.s[0] = value.x();
	v.s[1] = value.y();
	v.s[2] = value.z();
	v.s[3] = 0.0f;
	setRaw(index, v, "a float3");
}

void ClKernel::setArgument(int index, const Eigen::Vector4f& value)
{
	cl_float4 v;
	for (int i = 0; i < 4; ++i)
		v.s[i] = value[i];
	setRaw(index, v, "a float4");
}

void ClKernel::setArgument(int index, const ClImage& image)
{
	setRaw(index, image.memory(), image.type() == ClImage::Buffer ? "a buffer" : "an image");
}

void ClKernel::setLocalArgument(int index, size_t bytes) { setRaw(index, cl::Local(bytes), "local memory"); }

size_t ClKernel::workGroupSize() const
{
	return m_kernel.getWorkGroupInfo<CL_KERNEL_WORK_GROUP_SIZE>(m_environment->device());
}

void ClKernel::computeKernelWorkSize(int dimensions, size_t* global, const size_t* local) const
{
	if (dimensions < 1 || dimensions > 3 || !global)
		throw std::invalid_argument(fmt::format("A work size has 1 to 3 dimensions, not {}.", dimensions));
	const size_t preferred = m_kernel.getWorkGroupInfo<CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE>(m_environment->device());
	for (int d = 0; d < dimensions; ++d)
	{
		// A local size of 0 counts as not given, for each dimension on its own. The max with 1
		// keeps the division below from dividing by zero.
		const size_t multiple = local && local[d] > 0 ? local[d] : std::max<size_t>(preferred, 1);
		// Integer division rounds down, so adding multiple - 1 first makes it round up: 1000 with
		// 64 gives 1063 / 64 * 64 = 1024, while 128 stays 128 and 0 stays 0.
		global[d] = (global[d] + multiple - 1) / multiple * multiple;
	}
}

void ClKernel::run(int dimensions, const size_t* global, const size_t* local)
{
	if (dimensions < 1 || dimensions > 3 || !global)
		throw std::invalid_argument(fmt::format("The OpenCL kernel \"{}\" runs over 1 to 3 dimensions, not {}.", m_name, dimensions));
	for (int d = 0; d < dimensions; ++d)
		if (global[d] == 0)
			return;    // nothing to do, and OpenCL 1.2 refuses an empty range
	const cl::NDRange globalRange = dimensions == 1 ? cl::NDRange(global[0])
	                                : dimensions == 2 ? cl::NDRange(global[0], global[1])
	                                                  : cl::NDRange(global[0], global[1], global[2]);
	// A given `local` must have `dimensions` entries, and OpenCL 1.2 wants each global size to be
	// a multiple of its local size; computeKernelWorkSize() produces such sizes.
	cl::NDRange localRange = cl::NullRange;
	if (local)
		localRange = dimensions == 1 ? cl::NDRange(local[0]) : dimensions == 2 ? cl::NDRange(local[0], local[1]) : cl::NDRange(local[0], local[1], local[2]);
	try
	{
		m_environment->queue().enqueueNDRangeKernel(m_kernel, cl::NullRange, globalRange, localRange);
	}
	catch (const cl::Error& e)
	{
		throw std::runtime_error(fmt::format("The OpenCL kernel \"{}\" cannot run: {}.", m_name, clErrorText(e.err())));
	}
}

}    // namespace Talvoren

#pragma once

// The one place that includes the OpenCL C++ bindings, so that every file of
// the platform sees them with the same settings: OpenCL 1.2 (what PoCL and
// most drivers offer) and exceptions, which the wrappers turn into messages.
#ifndef CL_HPP_TARGET_OPENCL_VERSION
#define CL_HPP_TARGET_OPENCL_VERSION 120
#endif
#ifndef CL_HPP_MINIMUM_OPENCL_VERSION
#define CL_HPP_MINIMUM_OPENCL_VERSION 120
#endif
#ifndef CL_HPP_ENABLE_EXCEPTIONS
#define CL_HPP_ENABLE_EXCEPTIONS
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <CL/opencl.hpp>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <string>

namespace Talvoren {

/// "CL_INVALID_VALUE (-30)": an OpenCL status for messages.
std::string clErrorText(int status);

}    // namespace Talvoren

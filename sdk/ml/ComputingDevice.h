#pragma once

namespace Talvoren::ML {

/// Where operations and engines compute.
enum class ComputingDevice : int
{
	CPU = 0,               ///< always the CPU
	GPU = 1,               ///< the GPU; refused where there is none
	GPUIfAvailable = 2     ///< the GPU where there is one, else the CPU
};

}    // namespace Talvoren::ML

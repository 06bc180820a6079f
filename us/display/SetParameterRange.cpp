/*
 * Stores both bounds as text through std::to_string, so -5 becomes "-5", without checking their
 * order.
 */
#include "us/display/SetParameterRange.h"

#include "sdk/core/ParameterBase.h"

#include <string>

namespace Talvoren::US {

void setParameterRange(ParameterBase& parameter, int minimum, int maximum)
{
	parameter.setAttribute("min", std::to_string(minimum));
	parameter.setAttribute("max", std::to_string(maximum));
}

}    // namespace Talvoren::US

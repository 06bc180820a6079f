#pragma once

namespace Talvoren {
class ParameterBase;
}

namespace Talvoren::US {

/// Sets the attributes "min" and "max" of a parameter to the decimal texts
/// of two integers: the range a parameter form offers.
void setParameterRange(ParameterBase& parameter, int minimum, int maximum);

}    // namespace Talvoren::US

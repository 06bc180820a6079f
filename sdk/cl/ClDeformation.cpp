/*
 * Holds the virtual destructor that lets deformations be deleted through base pointers.
 */
#include "sdk/cl/ClDeformation.h"

namespace Talvoren {

ClDeformation::~ClDeformation() = default;

}    // namespace Talvoren

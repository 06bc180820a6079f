// Linked into every benchmark program: OpenMP's threads wait passively, as
// in the host (see the header).
#include "sdk/core/OpenMpStart.h"

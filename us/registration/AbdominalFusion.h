#pragma once

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// Whether a sweep and a tomographic volume look like an abdominal fusion:
/// a curved probe (convex or sector fan) on a CT or MR volume whose current
/// image spans at least 250 × 200 × 160 mm (equality counts). A sweep
/// without frames throws what `UltrasoundSweep::frameGeometry` throws.
bool isAbdominalFusion(const UltrasoundSweep& sweep, const SharedImageSet& volume);

}    // namespace Talvoren::US

#pragma once

namespace Talvoren::lc2 {

/// The share of the ultrasound's variance that the best a·I + b·g explains,
/// from the patch's centred moments. Worked through correlations, so that
/// the GPU's single precision gives the same value: a regressor that varies
/// by less than a millionth of its own mean (rounding of resampled values,
/// the far tail of a smooth blob) counts as flat, and two regressors whose
/// correlation leaves less than a thousandth of independent variance count
/// as one.
double patchValue(double mI, double mg, double cII, double cIg, double cgg, double cIu, double cgu, double cuu);

}    // namespace Talvoren::lc2

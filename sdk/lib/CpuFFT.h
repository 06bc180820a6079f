#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace Talvoren {

/// Discrete Fourier transforms on the CPU.
///
/// Transforms run at a length of `nextValidSize`: the input is extended with
/// zeros to it, so that no length falls into a slow generic transform. The
/// forward transform is not normalised.
class CpuFFT
{
public:
	/// The smallest 2^a·3^b·5^c not below `length` (1 for 0); 0 when there
	/// is none in size_t.
	static std::size_t nextValidSize(std::size_t length);

	/// The spectrum of `input` (times the window, element by element, when
	/// one of the input's length is given) zero-padded to
	/// `nextValidSize(input.size())`: that many complex values in `output`.
	/// `scratch` receives the sum of the window (the input's length without
	/// one), for callers that scale amplitudes. False for an empty input or
	/// a window of another length; `output` is then empty.
	static bool toFrequencyDomain(const std::vector<double>& input, std::vector<std::complex<double>>& output,
	                              const std::vector<double>* window = nullptr, double* scratch = nullptr);

	/// The first half of the spectrum of real values, for long inputs whose
	/// full spectrum and copies would not fit: `values` is extended with
	/// zeros to `nextValidSize` in place (no copy) and `half` receives bins
	/// 0 to size / 2, value for value those of `toFrequencyDomain`; bin k
	/// above is the complex conjugate of bin size - k. False, with `half`
	/// empty, for empty values. `values` may be reused afterwards (its
	/// contents are kept).
	static bool toHalfSpectrum(std::vector<double>& values, std::vector<std::complex<double>>& half);
};

}    // namespace Talvoren

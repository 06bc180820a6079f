#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <vector>

namespace Talvoren::US {

/// The dimensions (x samples, y lateral, z elevational) of an 8-bit volume
/// stored sample axis fastest, recovered from its bytes alone: the bytes
/// repeat roughly with the scanline length and with the plane size, so the
/// two strongest periodicities among the exact divisors of the byte count
/// give x and the plane size. (0, 0, 0) when fewer than two divisors can be
/// rated, with a level-4 line under "US.DicomPhilips". The product of the
/// result equals `n` only when the plane size is a multiple of x; callers
/// check it.
Eigen::Vector3i estimateVolumeDimensions(const uint8_t* data, int n);

/// About the most memory `estimateVolumeDimensions` takes beside its input
/// for n bytes (its two spectra at the padded length), for callers that
/// check a volume can be read before they decompress it.
std::uint64_t estimateWorkingBytes(std::uint64_t n);

/// |FFT(values)|, as many values as the input, each scaled by the FFT's
/// (zero-padded) length.
std::vector<double> magnitudeSpectrum(const std::vector<double>& values);

/// Prime factors of n with their exponents; empty below 2.
std::map<int, int> primeFactors(int n);

/// Every divisor of n, ascending ({1} below 2).
std::vector<int> divisors(int n);

}    // namespace Talvoren::US

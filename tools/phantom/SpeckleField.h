#pragma once

#include <Eigen/Core>

#include <cstdint>

namespace Talvoren::Tools {

/// Speckle of fully developed scattering, fixed in the tissue: at every point
/// the amplitude of a complex Gaussian field with unit mean power, smooth over
/// `grain` millimetres. Being a function of the position alone (seeded, no
/// state), neighbouring frames of a sweep see the same scatterers, as on a
/// scanner, and a frame can be computed on any thread.
class SpeckleField
{
public:
	explicit SpeckleField(std::uint64_t seed, double grain = 0.4);

	/// Rayleigh-distributed amplitude with E[a²] = 1.
	double amplitude(const Eigen::Vector3d& point) const;

	/// The amplitude in decibels, shifted to mean zero (log-compressed
	/// speckle has a standard deviation of about 5.6 dB).
	double decibels(const Eigen::Vector3d& point) const;

private:
	std::uint64_t m_seed;
	double m_grain;
};

}    // namespace Talvoren::Tools

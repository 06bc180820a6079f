#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Talvoren::Tools {

/// A freehand sweep as a hand holds a probe: a smooth pass at a varying
/// speed, slow drifts across and in depth, slow tilting and twisting, and a
/// small tremor on top; frames arrive at about 25 per second with some timing
/// jitter. Fixed by its seed.
class HandheldTrajectory
{
public:
	/// How the probe travels over the phantom.
	enum class Path
	{
		/// Along the phantom's z axis, the image plane facing the way it moves.
		Along,
		/// Along the phantom's x axis, sideways in the image plane.
		Side,
		/// Rocked about the centre of the probe's face, which stays put.
		Pivot,
	};

	struct Motion
	{
		Path path = Path::Along;
		/// Degrees of the hand's slow tilting and rocking; the slow drifts
		/// across and in depth (2.5 mm at the default) scale with it, so 0
		/// moves the probe straight at a constant orientation, tremor aside.
		double tilt = defaultTilt;
		/// For the pivot: the way the handle swings, in degrees from the
		/// image's x axis towards its z axis (0 rocks the fan sideways in its
		/// own plane, 90 tilts it forwards and back).
		double pivotDirection = 0.0;
	};
	static constexpr double defaultTilt = 2.5;
	/// Degrees the pivot swings to either side.
	static constexpr double pivotAmplitude = 20.0;

	struct Sample
	{
		double timestamp = 0.0;
		/// The probe face's coordinates (see ConvexProbe::imageToFace) to phantom coordinates.
		Eigen::Matrix4d faceToPhantom = Eigen::Matrix4d::Identity();
		/// The tracker's own shake, common to every marker it sees at that moment.
		Eigen::Matrix4d trackerShake = Eigen::Matrix4d::Identity();
	};

	/// `length`: millimetres covered along the path, centred on the phantom's origin.
	HandheldTrajectory(std::uint64_t seed, int frames, double length, const Motion& motion);

	const std::vector<Sample>& samples() const { return m_samples; }

private:
	std::vector<Sample> m_samples;
};

}    // namespace Talvoren::Tools

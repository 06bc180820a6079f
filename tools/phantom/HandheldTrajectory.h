#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Talvoren::Tools {

/// A freehand sweep as a hand holds a probe: a smooth pass along the
/// phantom's z axis at a varying speed, slow drifts across and in depth,
/// slow tilting and twisting, and a small tremor on top; frames arrive at
/// about 25 per second with some timing jitter. Fixed by its seed.
class HandheldTrajectory
{
public:
	struct Sample
	{
		double timestamp = 0.0;
		/// The probe face's coordinates (see ConvexProbe::imageToFace) to phantom coordinates.
		Eigen::Matrix4d faceToPhantom = Eigen::Matrix4d::Identity();
		/// The tracker's own shake, common to every marker it sees at that moment.
		Eigen::Matrix4d trackerShake = Eigen::Matrix4d::Identity();
	};

	/// `length`: millimetres covered along z, centred on z = 0.
	HandheldTrajectory(std::uint64_t seed, int frames, double length);

	const std::vector<Sample>& samples() const { return m_samples; }

private:
	std::vector<Sample> m_samples;
};

}    // namespace Talvoren::Tools

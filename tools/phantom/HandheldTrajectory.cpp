#include "tools/phantom/HandheldTrajectory.h"

#include "sdk/core/Pose.h"
#include "sdk/core/RandomGenerator.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

/// Noise low-passed over a few frames: what a tremor looks like at 25 Hz.
class Tremor
{
public:
	Tremor(Random::Generator& random, double sigma)
		: m_random(random)
		, m_sigma(sigma)
	{
	}

	double next()
	{
		constexpr double keep = 0.7;
		m_value = keep * m_value + std::sqrt(1.0 - keep * keep) * m_random.getNormal(0.0, m_sigma);
		return m_value;
	}

private:
	Random::Generator& m_random;
	double m_sigma;
	double m_value = 0.0;
};

}    // namespace

HandheldTrajectory::HandheldTrajectory(std::uint64_t seed, int frames, double length, const Motion& motion)
{
	if (frames < 2)
		throw std::invalid_argument("A sweep needs at least two frames.");
	Random::Generator random(seed);
	constexpr double pi = std::numbers::pi;
	std::array<double, 6> phase;
	for (double& p : phase)
		p = random.getUniformReal(0.0, 2.0 * pi);

	// Tremor: a few hundredths of a millimetre and of a degree, small enough
	// that neighbouring frames never cross inside the fan.
	Tremor shiftX(random, 0.03), shiftY(random, 0.02), shiftZ(random, 0.015);
	Tremor tilt(random, 0.02), twist(random, 0.02), rock(random, 0.02);
	Tremor cameraShift(random, 0.05), cameraTurn(random, 0.01);

	double time = 1843.216;    // the tracker's clock runs since it was switched on
	m_samples.reserve(static_cast<std::size_t>(frames));
	for (int f = 0; f < frames; ++f)
	{
		const double u = static_cast<double>(f) / (frames - 1);
		// Speed between 0.7 and 1.3 times the mean: slower at start and end.
		const double along = u - 0.3 * std::sin(2.0 * pi * u) / (2.0 * pi);
		// The wander scales with the tilt. The tremor is drawn in the same
		// expressions whatever the path, so that a seed makes the same hand.
		const double wander = motion.tilt / defaultTilt;
		const Eigen::Vector3d wandering(wander * 2.5 * std::sin(1.4 * pi * u + phase[0]), 0.6 + wander * 0.4 * std::sin(2.2 * pi * u + phase[1]),
		                                -0.5 * length + length * along);
		// Each draw its own statement: in one call's arguments their order
		// would be the compiler's. z before y before x is the order the
		// recordings were first made in, which keeps every seed's files.
		const double tremorZ = shiftZ.next();
		const double tremorY = shiftY.next();
		const double tremorX = shiftX.next();
		const Eigen::Vector3d position(wandering.x() + tremorX, wandering.y() + tremorY, wandering.z() + tremorZ);
		const double rockNow = rock.next();
		const double twistNow = twist.next();
		const double tiltNow = tilt.next();
		const Eigen::Vector3d angles(motion.tilt * std::sin(1.1 * pi * u + phase[2]) + wander * tiltNow,
		                             wander * 2.0 * std::sin(0.9 * pi * u + phase[3]) + wander * twistNow,
		                             wander * 1.5 * std::sin(1.3 * pi * u + phase[4]) + wander * rockNow);

		Sample s;
		switch (motion.path)
		{
		case Path::Along:
			s.faceToPhantom = Pose::eulerToMat(position, angles);
			break;
		case Path::Side:
			s.faceToPhantom = Pose::eulerToMat(Eigen::Vector3d(position.z(), position.y(), position.x()), angles);
			break;
		case Path::Across:
		{
			// The hand's tilting stays about the probe's own axes, so the
			// turn about the beam comes first.
			Eigen::Matrix4d turn = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 90.0, 0.0));
			turn.block<3, 1>(0, 3) = Eigen::Vector3d(position.z(), position.y(), position.x());
			s.faceToPhantom = turn * Pose::eulerToMat(Eigen::Vector3d::Zero(), angles);
			break;
		}
		case Path::Pivot:
		{
			// The face's centre stays where the hand holds it, tremor aside;
			// the handle swings from one side to the other through upright.
			const double direction = motion.pivotDirection * pi / 180.0;
			const Eigen::Vector3d axis(-std::sin(direction), 0.0, std::cos(direction));
			const double swing = pivotAmplitude * (2.0 * along - 1.0) * pi / 180.0;
			const Eigen::Vector3d centre = position - wandering + Eigen::Vector3d(0.0, 0.6, 0.0);
			Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
			turn.block<3, 3>(0, 0) = Eigen::AngleAxisd(swing, axis).toRotationMatrix();
			s.faceToPhantom = Pose::eulerToMat(centre, angles) * turn;
			break;
		}
		}
		s.timestamp = time;
		Eigen::Vector3d shakeTurn, shakeShift;
		shakeTurn.z() = cameraTurn.next();
		shakeTurn.y() = cameraTurn.next();
		shakeTurn.x() = cameraTurn.next();
		shakeShift.z() = cameraShift.next();
		shakeShift.y() = cameraShift.next();
		shakeShift.x() = cameraShift.next();
		s.trackerShake = Pose::eulerToMat(shakeShift, shakeTurn);
		m_samples.push_back(s);
		time += 0.04 + random.getUniformReal(-0.002, 0.002);
	}
}

}    // namespace Talvoren::Tools

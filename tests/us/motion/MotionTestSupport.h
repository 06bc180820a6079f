/*
 * Builds poses from three translations followed by three angles, compares them within a tolerance
 * and generates a smooth path, so that the motion tests share one convention.
 */
#pragma once

#include "sdk/core/Pose.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <vector>

namespace Talvoren::Test {

inline Eigen::Matrix4d pose(double tx, double ty, double tz, double ax, double ay, double az)
{
	return Pose::eulerToMat(std::vector<double>{tx, ty, tz, ax, ay, az});
}

inline ::testing::AssertionResult posesNear(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected, double tolerance = 1e-9)
{
	// The largest difference of a single element decides, in the rotation as in the translation; a
	// tolerance of 0 asks for equal matrices.
	const double d = (actual - expected).cwiseAbs().maxCoeff();
	if (d <= tolerance)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "differ by " << d << "\nactual\n" << actual << "\nexpected\n" << expected;
}

/// A smooth hand-held path: drifting along z while turning and swaying.
inline std::vector<Eigen::Matrix4d> wavyPath(int frames)
{
	std::vector<Eigen::Matrix4d> m;
	for (int i = 0; i < frames; ++i)
	{
		// Runs from 0 to 1 over the path, e.g. 0.5 for frame 2 of 5; a single frame would
		// otherwise divide 0 by 0.
		const double s = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0.0;
		m.push_back(pose(10 + 3 * std::sin(6 * s), -4 + 2 * s * s, 40 * s, 5 * std::sin(4 * s), 8 * s, 20 + 15 * s));
	}
	return m;
}

}    // namespace Talvoren::Test

/*
 * Small inline helpers for geometry tests: one builds descriptors of 8-bit frames, the other
 * compares two points and puts both into the failure text.
 */
#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/PixelType.h"

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace Talvoren::US::Test {

/// A frame descriptor of W x H 8-bit pixels with the given in-plane spacing.
inline ImageDescriptor frameDescriptor(int width, int height, Eigen::Vector2d spacing = Eigen::Vector2d::Ones())
{
	ImageDescriptor desc(UByte, width, height);
	desc.setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
	return desc;
}

// The tolerance holds per axis, limit included: with 0.1, a point 0.08 off in both x and y passes,
// though it lies about 0.113 away.
inline ::testing::AssertionResult near(const Eigen::Vector2d& actual, const Eigen::Vector2d& expected, double tolerance)
{
	if ((actual - expected).cwiseAbs().maxCoeff() <= tolerance)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "(" << actual.x() << ", " << actual.y() << ") is not within " << tolerance << " of (" << expected.x()
	                                     << ", " << expected.y() << ")";
}

}    // namespace Talvoren::US::Test

#pragma once

#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <cmath>
#include <functional>
#include <memory>

namespace Talvoren::US::Test {

/// Which pixels of a small synthetic screen belong to the fan.
using FanShape = std::function<bool(double x, double y)>;

/// An 8-bit frame of `channels` channels: speckle of frame `frame` inside
/// the shape (a different draw every frame), black outside.
inline std::unique_ptr<TypedImage<unsigned char>> fanFrame(int width, int height, const FanShape& inside, int frame, int channels = 1,
                                                           const Eigen::Vector2d& spacing = Eigen::Vector2d(0.3, 0.3))
{
	ImageDescriptor d(UByte, width, height, 1, channels);
	d.setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
	auto image = std::make_unique<TypedImage<unsigned char>>(d);
	Random::Generator random(1000 + static_cast<uint64_t>(frame));
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			if (inside(x, y))
			{
				const auto v = static_cast<unsigned char>(random.getUniformInt(40, 250));
				for (int c = 0; c < channels; ++c)
					image->at(x, y, 0, c) = v;
			}
	return image;
}

/// A convex fan: apex (ax, ay), arcs of radii r1 and r2 about it, side edges
/// `angle` degrees from the vertical.
inline FanShape convexFan(double ax, double ay, double r1, double r2, double angle)
{
	return [=](double x, double y) {
		const double dx = x - ax, dy = y - ay, r = std::hypot(dx, dy);
		return dy > 0 && r >= r1 && r <= r2 && std::abs(std::atan2(dx, dy)) <= angle * 3.14159265358979323846 / 180.0;
	};
}

/// A sector fan: as convex, with a flat face at depth r1 below the apex.
inline FanShape sectorFan(double ax, double ay, double r1, double r2, double angle)
{
	return [=](double x, double y) {
		const double dx = x - ax, dy = y - ay;
		return dy >= r1 && std::hypot(dx, dy) <= r2 && std::abs(std::atan2(dx, dy)) <= angle * 3.14159265358979323846 / 180.0;
	};
}

inline FanShape rectangle(int x0, int y0, int x1, int y1)
{
	return [=](double x, double y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1; };
}

}    // namespace Talvoren::US::Test

#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace Talvoren::US::Test {

/// A frame of `type` whose value at (x, y) is `value(x, y)`.
inline std::shared_ptr<SharedImage> makeImage(int type, int width, int height, const Eigen::Vector3d& spacing,
                                              const std::function<double(int, int)>& value)
{
	ImageDescriptor desc(type, width, height, 1, 1);
	desc.setSpacing(spacing, true);
	std::shared_ptr<MemImage> mem = MemImage::create(desc);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			mem->setValueFromDouble(value(x, y), x, y);
	return std::make_shared<SharedImage>(std::move(mem));
}

/// The small convex probe of the oracle tests, in millimetres: a 60° fan
/// (half angle 30) from 20 to 52 mm around its apex, drawn into a B-mode
/// image of `bmode` at 0.5 mm; its scan lines are `prescan`.
inline std::unique_ptr<FrameGeometryConvex> smallConvex(const ImageDescriptor& prescan, const Eigen::Vector2i& bmode = {112, 80})
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	g->setShortRadius(20.0);
	g->setLongRadius(52.0);
	g->setOpeningAngle(30.0);
	ImageDescriptor desc(prescan.pixelType(), bmode.x(), bmode.y(), 1, prescan.channels());
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	g->setImgDesc(desc);
	g->setImgDescPrescan(prescan);
	// The near arc's ends 2 mm below the image's top edge.
	const double top = -0.5 * bmode.y() * 0.5 + 2.0;
	g->setOffset({0.0, top + 20.0 * (1.0 - std::cos(30.0 * std::numbers::pi / 180.0))});
	return g;
}

/// A sweep of `frames` frames with the geometry installed and, when
/// `withMetadata`, a set-level metadata component saying `scanConverted`.
inline std::unique_ptr<UltrasoundSweep> makeSweep(const std::vector<std::shared_ptr<SharedImage>>& frames, const FrameGeometry& geometry,
                                                  std::optional<bool> scanConverted)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	for (const auto& f : frames)
		sweep->add(f);
	if (scanConverted)
	{
		auto metadata = std::make_unique<UltrasoundMetadata>();
		metadata->scanConverted = *scanConverted;
		sweep->components().add(std::move(metadata));
	}
	sweep->setFrameGeometry(geometry.clone());
	return sweep;
}

}    // namespace Talvoren::US::Test

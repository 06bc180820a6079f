/*
 * Builds small synthetic inputs for tests of frame grabbing presets: grey screens, templates
 * limited to their label area, and linear, convex and sector fans in pixels. The label rectangle
 * is written down twice, in screen and in labelRoi, and both must agree, or a template would also
 * compare background pixels. The functions are inline so that several test sources can include
 * them.
 */
#pragma once

#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/MemImage.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/display/FrameGrabbingPresets.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <memory>

namespace Talvoren::US::Test {

/// What the plug-in registers, so that presets files read back here too.
inline void registerPresetsComponent()
{
	DataComponentFactory::get().registerComponent<FrameGrabbingConfigComponent>();
	DataComponentFactory::get().registerAlias("UltrasoundFrameGrabbingConfigComponent", "FrameGrabbingConfigComponent");
}

/// A 64 × 48 grey screen whose rows 2 to 9 show a "depth label": a stripe
/// pattern that `label` shifts, so that screens of two labels differ there.
inline std::unique_ptr<MemImage> screen(int label, int noise = 0)
{
	auto image = MemImage::create(ImageDescriptor(UByte, 64, 48, 1, 1));
	for (int y = 0; y < 48; ++y)
		for (int x = 0; x < 64; ++x)
		{
			const bool inLabel = y >= 2 && y < 10 && x >= 4 && x < 28;
			// The stripes repeat every 7 pixels and a label shifts them by 3: at x = 4, label 0
			// gives 4 · 30 = 120 and label 1 gives 0. Labels that differ by a multiple of 7
			// therefore look the same. Noise changes only the background, never the label.
			const int value = inLabel ? ((x + label * 3) % 7) * 30 : (x * 3 + y * 5 + noise * (x ^ y)) % 97;
			image->setValueFromDouble(value, x, y);
		}
	return image;
}

inline FrameGrabbingPresets::ROI labelRoi()
{
	FrameGrabbingPresets::ROI roi;
	roi.topLeft = Eigen::Vector2i(4, 2);
	roi.bottomRight = Eigen::Vector2i(28, 10);
	return roi;
}

inline std::unique_ptr<ImageTemplate> screenTemplate(int label)
{
	auto t = std::make_unique<ImageTemplate>(screen(label), ImageTemplate::NormalisedCrossCorrelation, 0.2);
	const auto roi = labelRoi();
	t->addRegion({"", roi.topLeft, roi.bottomRight});
	return t;
}

/// A linear fan in pixels of the 64 × 48 screen.
inline std::unique_ptr<FrameGeometry> linearFan(double width, double depth = 30.0)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setWidth(width);
	g->setDepth(depth);
	g->setOffset(Eigen::Vector2d(32.0, 12.0));
	g->setImgDesc(ImageDescriptor(UByte, 64, 48, 1, 1));
	return g;
}

inline std::unique_ptr<FrameGeometry> convexFan(double shortRadius, double longRadius)
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	g->setShortRadius(shortRadius);
	g->setLongRadius(longRadius);
	g->setOpeningAngle(60.0);
	g->setImgDesc(ImageDescriptor(UByte, 64, 48, 1, 1));
	return g;
}

inline std::unique_ptr<FrameGeometry> sectorFan(double shortRadius, double depth)
{
	auto g = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
	g->setShortRadius(shortRadius);
	// The long radius is measured from the apex, so it is the short radius plus the depth.
	g->setLongRadius(shortRadius + depth);
	g->setOpeningAngle(40.0);
	g->setDepth(depth);
	g->setImgDesc(ImageDescriptor(UByte, 64, 48, 1, 1));
	return g;
}

}    // namespace Talvoren::US::Test

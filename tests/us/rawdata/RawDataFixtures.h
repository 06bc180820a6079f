#pragma once

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/RawDataComponent.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Small B-mode sets with raw data, made in memory for the raw-data tests.
namespace Talvoren::US::Test {

constexpr int kWidth = 96, kHeight = 80;

inline std::shared_ptr<SharedImage> frame(int type, int width, int height, int channels, const Eigen::Vector3d& spacing,
                                   const std::function<double(int, int, int)>& value)
{
	ImageDescriptor desc(type, width, height, 1, channels);
	desc.setSpacing(spacing, true);
	std::shared_ptr<MemImage> mem = MemImage::create(desc);
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			for (int c = 0; c < channels; ++c)
				mem->setValueFromDouble(value(x, y, c), x, y, 0, c);
	return std::make_shared<SharedImage>(std::move(mem));
}

inline ImageDescriptor bmodeDescriptor()
{
	ImageDescriptor desc(UByte, kWidth, kHeight);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	return desc;
}

// A convex fan in B-mode pixels: apex column 48, near arc's top at row 10,
// radii 40 and 100 pixels (depth 30 mm), 25 degrees to either side.
inline std::unique_ptr<FrameGeometry> convexFan()
{
	return FrameGeometryUtils::createConvex(CoordinateSystem::Pixel, bmodeDescriptor(), Eigen::Vector2d(48, 10), 25.0, 40.0, 100.0, true);
}

struct RawSpec
{
	std::string name;
	int type;
	int channels;
	int frames = 2;
};

/// A B-mode set of two frames (or `bmodeFrames`) named "B-mode" with the convex fan and raw sets of 32 scan
/// lines of 60 samples at 0.5 mm, each with the fan.
inline std::unique_ptr<SharedImageSet> bmodeWithRaw(const std::vector<RawSpec>& raws, std::unique_ptr<FrameGeometry> geometry = convexFan(),
                                                    int bmodeFrames = 2)
{
	auto bmode = std::make_unique<SharedImageSet>();
	for (int f = 0; f < bmodeFrames; ++f)
		bmode->add(frame(UByte, kWidth, kHeight, 1, Eigen::Vector3d(0.5, 0.5, 1), [&](int x, int y, int) { return (x * 7 + y * 3 + f) % 200; }));
	bmode->setModality(Data::Ultrasound);
	bmode->setName("B-mode");
	auto raw = std::make_unique<RawDataComponent>();
	for (const RawSpec& spec : raws)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int f = 0; f < spec.frames; ++f)
			set->add(frame(spec.type, 32, 60, spec.channels, Eigen::Vector3d(0.5, 0.5, 1), [&](int x, int y, int c) { return x + y + c + f; }));
		set->setName(spec.name);
		set->setModality(Data::Ultrasound);
		set->components().add(std::make_unique<FrameGeometryMetadata>());
		set->components().get<FrameGeometryMetadata>()->setFrameGeometry(geometry->clone());
		raw->addRawData(std::move(set), spec.type == Float && spec.channels == 2 ? RawDataComponent::IQ : RawDataComponent::Tissue);
	}
	bmode->components().add(std::make_unique<FrameGeometryMetadata>());
	bmode->components().get<FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
	bmode->components().add(std::move(raw));
	return bmode;
}

}    // namespace Talvoren::US::Test

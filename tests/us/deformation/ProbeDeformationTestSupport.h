#pragma once

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren::US::Test {

/// An 8-bit frame of width x height pixels at 1 mm.
inline std::shared_ptr<SharedImage> blankFrame(int width, int height)
{
	ImageDescriptor desc(5121, width, height, 1, 1);
	desc.setSpacing(Eigen::Vector3d::Ones(), true);
	return std::make_shared<SharedImage>(std::make_shared<TypedImage<uint8_t>>(desc));
}

/// A sweep of `frames` frames (64 x 48 mm) tracked along world z from 0 to
/// `length` mm, with the geometry installed when one is given.
inline std::unique_ptr<UltrasoundSweep> straightSweep(int frames, double length, const FrameGeometry* geometry)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(blankFrame(64, 48));
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(2, 3) = frames > 1 ? length * i / (frames - 1) : 0.0;
		tracking->add(m);
	}
	sweep->addTracking(std::move(tracking));
	if (geometry)
		sweep->setFrameGeometry(geometry->clone());
	return sweep;
}

}    // namespace Talvoren::US::Test

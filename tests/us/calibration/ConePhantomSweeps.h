#pragma once

#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace Talvoren::US::Test {

/// A phantom of five cones standing on a flat plate, in world millimetres:
/// the plate's top is the plane z = 0 (the plate fills -thickness ... 0), the
/// cones stand on it pointing up (+z), apex at (x, y, height).
struct ConePhantom
{
	struct Cone
	{
		Eigen::Vector2d base;
		double height = 0.0;
		double radius = 0.0;
		Eigen::Vector3d apex() const { return {base.x(), base.y(), height}; }
	};
	std::vector<Cone> cones;
	double plateThickness = 1.0;

	/// Heights 12 ... 28 mm, radius 0.4 times the height, on a ring of 15.6 mm
	/// around `centre` with neighbours at least half a millimetre apart.
	static ConePhantom standard(const Eigen::Vector2d& centre = Eigen::Vector2d(4.0, -3.0))
	{
		ConePhantom phantom;
		const double heights[] = {28.0, 16.0, 24.0, 20.0, 12.0};
		for (int k = 0; k < 5; ++k)
		{
			const double angle = 2.0 * M_PI * k / 5.0 + 0.3;
			phantom.cones.push_back({centre + 15.6 * Eigen::Vector2d(std::cos(angle), std::sin(angle)), heights[k], heights[k] / 2.5});
		}
		return phantom;
	}

	/// How much higher the label maps reach than the cones: a segmentation
	/// marks the pixel the apex lies in, not only pixels whose centre lies
	/// inside (which would put the highest cone pixel below the apex by up
	/// to a pixel plus the cone's slope times half a pixel).
	double labelReach = 0.2;

	/// 0 outside, 1 in the plate, 2 in a cone (raised by `labelReach`).
	int label(const Eigen::Vector3d& p) const { return label(p.x(), p.y(), p.z()); }
	// Scalar arithmetic in the order Eigen's expressions use, so that both
	// give the same bits: the frames are rendered pixel by pixel, and in the
	// sanitizer build Eigen's temporaries per pixel cost more than the
	// rendering itself.
	int label(double x, double y, double z) const
	{
		if (z <= 0.0 && z >= -plateThickness)
			return 1;
		if (z <= 0.0)
			return 0;
		for (const Cone& c : cones)
		{
			const double dx = x - c.base.x(), dy = y - c.base.y();
			if (z < c.height + labelReach && std::sqrt(dx * dx + dy * dy) < c.radius * (1.0 - (z - labelReach) / c.height))
				return 2;
		}
		return 0;
	}

	/// Echo brightness: a bright plate, textured cones, faint water and a
	/// darker textured floor below the plate, so that frames and reslices of
	/// other sweeps agree only where they meet.
	double intensity(const Eigen::Vector3d& p) const { return intensity(p.x(), p.y(), p.z(), label(p)); }
	/// The same for a point whose label is known.
	double intensity(double x, double y, double z, int label) const
	{
		const double texture = 25.0 * std::sin(0.9 * x + 0.4) * std::cos(0.8 * y) + 20.0 * std::sin(0.7 * z - 0.6 * x) + 15.0 * std::cos(1.1 * (y + z));
		switch (label)
		{
		case 1:
			return 235.0 + 0.3 * texture;
		case 2:
			return 140.0 + texture;
		default:
			return z < 0.0 ? 70.0 + texture : 30.0 + 0.5 * texture;
		}
	}
};

/// A straight pass over the phantom: the probe moves along the azimuth
/// (degrees from world x), the image plane stands vertical but for the tilt
/// (degrees about the image x axis, which lengthens what the plane cuts)
/// and the roll (degrees within the plane, which slants the plate in the
/// image).
struct ConePass
{
	double azimuth = 0.0;
	double tilt = 0.0;
	double roll = 0.0;
	/// Start and end of the pass along its direction (mm from the centre).
	double from = -21.5;
	double to = 21.5;
	/// Distance between frames (mm).
	double step = 0.15;
	/// The image centre's height above the plate (mm).
	double centreHeight = 15.0;
	Eigen::Vector2d centre = Eigen::Vector2d(4.0, -3.0);

	int frames() const { return static_cast<int>(std::floor((to - from) / step + 1e-9)) + 1; }

	/// Image to world of frame i.
	Eigen::Matrix4d world(int i) const
	{
		const double a = azimuth * M_PI / 180.0;
		const Eigen::Vector3d along(std::cos(a), std::sin(a), 0.0);
		const Eigen::Vector3d lateral(-std::sin(a), std::cos(a), 0.0);
		const Eigen::Vector3d down(0.0, 0.0, -1.0);
		Eigen::Matrix3d r;
		r << lateral, down, lateral.cross(down);
		r = r * Eigen::AngleAxisd(tilt * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix() *
		    Eigen::AngleAxisd(roll * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = r;
		m.topRightCorner<3, 1>() = Eigen::Vector3d(centre.x(), centre.y(), centreHeight) + (from + i * step) * along;
		return m;
	}
};

/// The sizes of the frames: 180 × 190 pixels of 0.2 mm (36 × 38 mm).
constexpr int kConePhantomFrameWidth = 180;
constexpr int kConePhantomFrameHeight = 190;
constexpr double kConePhantomPixel = 0.2;

/// The pixels of a pass's frames (row by row, frame after frame) and of
/// their ground-truth label maps (0 background, 1 plate, 2 cones).
struct ConePassPixels
{
	std::vector<std::vector<uint8_t>> images;
	std::vector<std::vector<uint8_t>> labels;
};

/// Renders the frames of a pass: frame i lies at `pass.world(i)`.
inline ConePassPixels conePhantomPixels(const ConePhantom& phantom, const ConePass& pass)
{
	const int width = kConePhantomFrameWidth, height = kConePhantomFrameHeight;
	const double pixel = kConePhantomPixel;
	ConePassPixels out;
	for (int i = 0; i < pass.frames(); ++i)
	{
		std::vector<uint8_t> image(static_cast<size_t>(width * height)), labelImage(image.size());
		const Eigen::Matrix4d m = pass.world(i);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				// m · (lx, ly, 0, 1), summed as Eigen sums a 3 × 3 product plus a vector.
				const double lx = (x - 0.5 * (width - 1)) * pixel, ly = (y - 0.5 * (height - 1)) * pixel, lz = 0.0;
				const double px = m(0, 0) * lx + m(0, 1) * ly + m(0, 2) * lz + m(0, 3);
				const double py = m(1, 0) * lx + m(1, 1) * ly + m(1, 2) * lz + m(1, 3);
				const double pz = m(2, 0) * lx + m(2, 1) * ly + m(2, 2) * lz + m(2, 3);
				const int label = phantom.label(px, py, pz);
				image[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(std::lround(std::clamp(phantom.intensity(px, py, pz, label), 1.0, 255.0)));
				labelImage[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(label);
			}
		out.images.push_back(std::move(image));
		out.labels.push_back(std::move(labelImage));
	}
	return out;
}

/// A tracked sweep of the pass from its rendered pixels (copied: the sweep
/// owns its frames): frame i lies at `pass.world(i)`, its tracking holds
/// registration⁻¹ · world(i) · calibration⁻¹; a linear fan covers the whole
/// frame. When `labels` is given it receives the ground-truth label map on
/// the same frames (8-bit: 0 background, 1 plate, 2 cones).
inline std::unique_ptr<UltrasoundSweep> conePhantomSweep(const ConePassPixels& pixels, const ConePass& pass, const Eigen::Matrix4d& calibration,
                                                         const Eigen::Matrix4d& registration, std::unique_ptr<SharedImageSet>* labels = nullptr)
{
	const int width = kConePhantomFrameWidth, height = kConePhantomFrameHeight;
	const double pixel = kConePhantomPixel;
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	if (labels)
	{
		*labels = std::make_unique<SharedImageSet>();
		(*labels)->setModality(Data::Label);
	}
	ImageDescriptor desc(5121, width, height, 1, 1);
	desc.setSpacing(Eigen::Vector3d(pixel, pixel, 1.0), true);
	for (int i = 0; i < pass.frames(); ++i)
	{
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		std::copy(pixels.images[static_cast<size_t>(i)].begin(), pixels.images[static_cast<size_t>(i)].end(), image->pointer());
		const Eigen::Matrix4d m = pass.world(i);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(registration.inverse() * m * calibration.inverse());
		if (labels)
		{
			auto labelImage = std::make_shared<TypedImage<uint8_t>>(desc);
			std::copy(pixels.labels[static_cast<size_t>(i)].begin(), pixels.labels[static_cast<size_t>(i)].end(), labelImage->pointer());
			const int f = (*labels)->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(labelImage)));
			(*labels)->setMatrix(m, f);
		}
	}
	tracking->setCalibration(calibration);
	tracking->setRegistration(registration);
	sweep->addTracking(std::move(tracking));
	sweep->setModality(Data::Ultrasound);
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (width - 1), -0.5));
	fan->setWidth(width);
	fan->setDepth(height);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

/// The same, rendering the frames first.
inline std::unique_ptr<UltrasoundSweep> conePhantomSweep(const ConePhantom& phantom, const ConePass& pass, const Eigen::Matrix4d& calibration,
                                                         const Eigen::Matrix4d& registration, std::unique_ptr<SharedImageSet>* labels = nullptr)
{
	return conePhantomSweep(conePhantomPixels(phantom, pass), pass, calibration, registration, labels);
}

/// The three passes of the tests: different azimuths, tilts and rolls, all
/// over every cone's apex.
inline std::vector<ConePass> conePhantomPasses()
{
	// Equal tilts in size keep the heights equal; tilts and rolls of both
	// signs turn the passes about more than the vertical, which alone would
	// leave the calibration's offset along it open.
	ConePass a;
	a.azimuth = 10.0;
	a.tilt = 10.0;
	a.roll = 6.0;
	ConePass b;
	b.azimuth = 75.0;
	b.tilt = -10.0;
	b.roll = -6.0;
	ConePass c;
	c.azimuth = 135.0;
	c.tilt = 10.0;
	c.roll = -6.0;
	return {a, b, c};
}

/// The probe's true calibration in these tests, and the tracker's registration.
inline Eigen::Matrix4d conePhantomCalibration()
{
	return Pose::eulerToMat(std::vector<double>{12.0, -31.5, 7.25, 80.0, -4.0, 171.0});
}
inline Eigen::Matrix4d conePhantomRegistration()
{
	return Pose::eulerToMat(std::vector<double>{-40.0, 25.0, 110.0, 3.0, -2.0, 30.0});
}

}    // namespace Talvoren::US::Test

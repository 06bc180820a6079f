/*
 * Renders one labelled training frame of a cone phantom from a seed and an index. The random
 * numbers set, in this order, the plate, the cones, the probe, the look of the tissue and the
 * image plane, and all come from one generator, so adding, removing or moving a draw changes every
 * later value. The phantom renderer then gives a grey frame and a label frame, which pass through
 * the same resampling and are copied into plain vectors. The result holds no platform types, so
 * code that cannot include them can still use it.
 */
#include "tools/models/ConesModel.h"

#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/ResampleOperation.h"
#include "tools/phantom/ConePhantom.h"

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

// The cone model's training frames, rendered by the phantom tool. The
// training (ConesModel.cpp) includes libtorch, which compiles only as C++17,
// and so none of the platform's headers.

namespace Talvoren::Tools::Models {

namespace {

Eigen::Matrix4d conesRotation(const Eigen::Vector3d& axis, double degrees)
{
	// The axis must have unit length, as AngleAxisd does not normalise it. The translation stays
	// zero, so products of these matrices turn about the origin of the frame to their right.
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, axis).toRotationMatrix();
	return m;
}

/// A layout of one to six cones of any height the calibration may meet,
/// their feet apart, around the plate's centre.
std::vector<ConePhantom::Cone> conesLayout(Random::Generator& random)
{
	std::vector<ConePhantom::Cone> cones;
	const int wanted = random.getUniformInt(1, 6);
	// Overlapping cones are thrown away and drawn again, so a crowded plate may end with fewer
	// cones than wanted after 200 attempts. The first cone has nothing to collide with, so the
	// layout is never empty.
	for (int attempt = 0; attempt < 200 && static_cast<int>(cones.size()) < wanted; ++attempt)
	{
		ConePhantom::Cone cone;
		cone.height = random.getUniformReal(8.0, 34.0);
		cone.radius = cone.height * random.getUniformReal(0.35, 0.7);
		const double angle = random.getUniformReal(0.0, 2.0 * std::numbers::pi);
		cone.base = random.getUniformReal(0.0, 32.0) * Eigen::Vector2d(std::cos(angle), std::sin(angle));
		bool apart = true;
		// Feet with radii 10 and 6 need centres more than 17 apart.
		for (const ConePhantom::Cone& other : cones)
			apart = apart && (other.base - cone.base).norm() > other.radius + cone.radius + 1.0;
		if (apart)
			cones.push_back(cone);
	}
	return cones;
}

std::shared_ptr<SharedImageSet> conesResampled(std::shared_ptr<TypedImage<std::uint8_t>> image, bool labels)
{
	auto set = std::make_shared<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	// The modality has to be set before the set is moved into the resampling, which gets no other
	// sign that these pixels are class numbers.
	if (labels)
		set->setModality(Data::Label);
	ML::ResampleOperation resample(Eigen::Vector3d(conesModelSpacing, conesModelSpacing, 1.0));
	return resample.process(std::move(set));
}

}    // namespace

ConesExample renderConesExample(std::uint64_t seed, int index)
{
	// Each index starts its own generator, so example 7 is the same whether or not examples 0 to 6
	// were rendered. Seed 1 with index 5 gives 1000008.
	Random::Generator random(seed * 1000003ULL + static_cast<std::uint64_t>(index));
	// One draw per statement throughout: in one call's arguments their order
	// would be the compiler's. The order here is the one the shipped model was
	// trained on (the phantom's last argument first).
	const double plateHalfSize = random.getUniformReal(45.0, 80.0);
	const double plateThickness = random.getUniformReal(1.8, 2.2);
	std::vector<ConePhantom::Cone> layout = conesLayout(random);
	const ConePhantom phantom(std::move(layout), plateThickness, plateHalfSize);

	ConvexProbe::Shape shape;
	shape.pixelSpacing = random.getUniformReal(0.25, 0.4);
	shape.shortRadius = random.getUniformReal(20.0, 40.0);
	// The image reaches 55 to 70 beyond the short radius, which keeps the upper limit of the depth
	// draw below between 49 and 64, above its lower limit of 38.
	shape.longRadius = shape.shortRadius + random.getUniformReal(55.0, 70.0);
	shape.openingAngle = random.getUniformReal(26.0, 38.0);
	const ConvexProbe probe(shape);

	ConeAppearance look;
	look.water = random.getUniformReal(0.0, 15.0);
	look.coneInside = random.getUniformReal(35.0, 120.0);
	look.coneWall = random.getUniformReal(120.0, 240.0);
	look.wallThickness = random.getUniformReal(0.5, 1.2);
	look.plate = random.getUniformReal(150.0, 250.0);
	look.plateUnderCone = random.getUniformReal(0.5, 1.0);
	look.shadow = random.getUniformReal(0.0, 15.0);
	look.speckleContrast = random.getUniformReal(1.5, 3.5);
	look.speckleGrain = random.getUniformReal(0.3, 0.6);
	look.attenuation = random.getUniformReal(0.2, 0.9);
	look.gain = random.getUniformReal(0.7, 1.3);
	look.noise = random.getUniformReal(1.0, 5.0);
	look.speckleSeed = random.getUniformInt<std::uint64_t>(1, 1ULL << 40);

	// The image plane: mostly through a cone at some distance from its axis
	// (more often near the tip), otherwise anywhere over the plate.
	const double azimuth = random.getUniformReal(0.0, 2.0 * std::numbers::pi);
	// Both directions are unit vectors in the plate's plane, at right angles to each other. Across
	// runs within the image and along is its normal; with Y between them they form a right-handed
	// frame.
	const Eigen::Vector3d across(std::cos(azimuth), 0.0, std::sin(azimuth));
	const Eigen::Vector3d along(-std::sin(azimuth), 0.0, std::cos(azimuth));
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	centre.z() = random.getUniformReal(-30.0, 30.0);
	centre.x() = random.getUniformReal(-30.0, 30.0);
	if (!phantom.cones().empty() && random.getBernoulli(0.8))
	{
		const ConePhantom::Cone& cone = phantom.cones()[static_cast<std::size_t>(random.getUniformInt(0, static_cast<int>(phantom.cones().size()) - 1))];
		const double u = random.getUniformReal(-1.0, 1.0);
		// A cone's base has two coordinates in the plate's plane, which are the phantom's x and z;
		// y is the height axis.
		const Eigen::Vector3d foot(cone.base.x(), 0.0, cone.base.y());
		// Squaring u while keeping its sign crowds the planes towards the axis: u = 0.5 gives a
		// quarter of the radius, so half of the draws fall within that quarter. The shift across
		// moves the cone sideways in the image without changing the cut.
		centre = foot + u * std::abs(u) * cone.radius * along + random.getUniformReal(-20.0, 20.0) * across;
	}
	const double depth = random.getUniformReal(38.0, shape.longRadius - shape.shortRadius - 6.0);
	Eigen::Matrix4d face = Eigen::Matrix4d::Identity();
	face.block<3, 1>(0, 0) = across;
	face.block<3, 1>(0, 1) = Eigen::Vector3d::UnitY();
	face.block<3, 1>(0, 2) = along;
	face.block<3, 1>(0, 3) = centre - depth * Eigen::Vector3d::UnitY();
	const double roll = random.getUniformReal(-10.0, 10.0);
	const double tilt = random.getUniformReal(-15.0, 15.0);
	// Read from right to left: image to probe face, roll about Z, tilt about X, then the placement
	// over the plate. Another order would turn about other axes.
	const Eigen::Matrix4d imageToPhantom =
	    face * conesRotation(Eigen::Vector3d::UnitX(), tilt) * conesRotation(Eigen::Vector3d::UnitZ(), roll) * probe.imageToFace();

	const ConeFrame frame = renderConeFrame(phantom, probe, look, imageToPhantom, random.getUniformInt<std::uint64_t>(1, 1ULL << 40));
	const std::shared_ptr<SharedImageSet> image = conesResampled(frame.image, false);
	const std::shared_ptr<SharedImageSet> labels = conesResampled(frame.labels, true);
	const auto* grey = dynamic_cast<const TypedImage<std::uint8_t>*>(image->get(0)->mem());
	const auto* classes = dynamic_cast<const TypedImage<std::uint8_t>*>(labels->get(0)->mem());
	// The loop below reads both images with one index, so they must agree in size as well as in
	// pixel type.
	if (!grey || !classes || grey->width() != classes->width() || grey->height() != classes->height())
		throw std::runtime_error("Resampling a training frame gave no 8-bit images of one size.");
	ConesExample example;
	example.width = grey->width();
	example.height = grey->height();
	const std::size_t count = static_cast<std::size_t>(example.width) * static_cast<std::size_t>(example.height);
	example.image.resize(count);
	example.labels.resize(count);
	for (std::size_t i = 0; i < count; ++i)
	{
		example.image[i] = grey->pointer()[i] / 255.0f;
		example.labels[i] = classes->pointer()[i];
	}
	return example;
}

}    // namespace Talvoren::Tools::Models

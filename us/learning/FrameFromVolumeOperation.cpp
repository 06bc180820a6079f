/*
 * Turns a volume into a set of 2D slices by building a synthetic sweep with one posed, empty frame
 * per angle and letting the reslicing fill it. The settings are checked first, then the volume's
 * extent or probe geometry yields one placement and height shared by all frames, and each angle
 * adds its own rotation to that. The check helpers serve both as validators of the parameters and
 * again right before processing, so they return a reason instead of throwing. Failures during
 * processing leave through throwOperationError().
 */
#include "us/learning/FrameFromVolumeOperation.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/DataLogger.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/FrameGeometry3D.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

constexpr double kPi = 3.141592653589793;

// An empty string means the size is accepted, otherwise the text completes an error message; the
// same holds for the two checks below.
std::string checkOutputSize(const Eigen::Vector2i& size)
{
	if (size.minCoeff() < 1 || size.maxCoeff() > FrameFromVolumeOperation::maxOutputSize)
		return fmt::format("each side must lie between 1 and {} pixels", FrameFromVolumeOperation::maxOutputSize);
	return {};
}

// The negated comparison also refuses NaN, which would slip through a plain "greater than 360".
// Both -360 and 360 are accepted.
std::string checkAngles(const std::vector<double>& angles)
{
	if (angles.empty())
		return "at least one angle is needed, one frame is cut per angle";
	// A turn beyond a whole one either way is no angle a user means, and
	// one of the size of 1e308 left the rotation no finite value: the
	// frames' poses came out as NaN.
	for (double t : angles)
		if (!(std::abs(t) <= 360.0))
			return fmt::format("each angle must lie between -360 and 360 degrees, not {}", t);
	return {};
}

// The rotation normalises the axis: one so short or so long that its length
// underflows or overflows has no direction to give, like a zero one.
bool axisHasDirection(const Eigen::Vector3d& axis)
{
	// With (1e200, 0, 0) the squared length overflows to infinity, with (1e-200, 0, 0) it
	// underflows to 0; both are refused, as is an axis holding NaN.
	const double length = axis.norm();
	return std::isfinite(length) && length > 0.0;
}

std::string checkAxis(const Eigen::Vector3d& axis)
{
	return axisHasDirection(axis) ? std::string() : "the axis needs a direction, it cannot be zero";
}

double radians(double degrees)
{
	return degrees * kPi / 180.0;
}

Eigen::Matrix4d frameFromVolumeTranslation(const Eigen::Vector3d& v)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = v;
	return m;
}

}    // namespace

FrameFromVolumeOperation::FrameFromVolumeOperation(std::vector<double> angles_)
	: ML::Operation("FrameFromVolumeOperation", ML::ProcessingPolicy::Everything)
	, outputSize("output_size", Eigen::Vector2i(256, 256), this, ML::ParamRequirement::Optional, {}, &checkOutputSize)
	, angles("angles", {60.0}, this, ML::ParamRequirement::Required, {}, &checkAngles)
	, rotationAxis("rotation_axis", Eigen::Vector3d(0.0, 0.0, 1.0), this, ML::ParamRequirement::Optional, {}, &checkAxis)
{
	// The parameter is declared with its default of 60 degrees and takes the caller's list only
	// here.
	angles = std::move(angles_);
}

FrameFromVolumeOperation::~FrameFromVolumeOperation() = default;

void FrameFromVolumeOperation::checkSettings() const
{
	const Eigen::Vector2i size = outputSize.value();
	if (!checkOutputSize(size).empty())
		throwOperationError(fmt::format("The output size {} x {} cannot be made: each side must lie between 1 and {} pixels.", size.x(), size.y(),
			maxOutputSize));
	const Eigen::Vector3d axis = rotationAxis.value();
	if (!axisHasDirection(axis))
		throwOperationError(fmt::format("The rotation axis ({}, {}, {}) has no direction to turn the frames about.", axis.x(), axis.y(), axis.z()));
	if (angles->empty())
		throwOperationError("The list of angles is empty: one frame is cut per angle, so there would be none.");
	// Runs before the range check so that NaN and infinity get a message of their own; a finite
	// 400 passes here and is stopped by checkAngles().
	for (double t : angles.value())
		if (!std::isfinite(t))
			throwOperationError(fmt::format("The angle {} is not a finite number of degrees.", t));
	if (const std::string why = checkAngles(angles.value()); !why.empty())
		throwOperationError(fmt::format("The list of angles cannot be used: {}.", why));
}

// Without a convex geometry the placement stays the identity and the height is the z extent. With
// one, it encloses the scanned region in a box, takes the box's centre and shifts by half the beam
// length. processImages() has already made sure that the focused image exists.
FrameFromVolumeOperation::FrameExtractionParameters FrameFromVolumeOperation::computeParameters(const SharedImageSet& volume) const
{
	FrameExtractionParameters p;
	p.depth = volume.get(-1)->descriptor().extent().z();
	const FrameGeometry3D* geometry = volume.components().get<FrameGeometry3D>();
	if (!geometry || !geometry->convex.has_value())
		return p;
	const FrameGeometryConvex3D& convex = *geometry->convex;
	const double s = geometry->beamStartDepth.value();
	const double e = geometry->beamEndDepth.value();
	const double z0 = convex.zAxialMin.value();
	const bool pyramid = convex.pyramidMode.value();
	// Checked up front because comparisons with NaN are false, so std::max and the tests below
	// would let it through unnoticed.
	for (double v : {s, e, z0, convex.steeringLateralMin.value(), convex.steeringLateralSpan.value(), convex.steeringElevationalMin.value(),
			 convex.steeringElevationalSpan.value()})
		if (!std::isfinite(v))
			throwOperationError("The volume's probe geometry holds a value that is not a finite number.");
	if (!(e > s))
		throwOperationError(fmt::format("The volume's probe geometry ends its beams at {} mm, which does not lie beyond their start at {} mm: "
										"its frames would have no height.",
			e, s));
	const double a0 = radians(convex.steeringLateralMin.value());
	const double a1 = a0 + radians(convex.steeringLateralSpan.value());
	const double b0 = radians(convex.steeringElevationalMin.value());
	const double b1 = b0 + radians(convex.steeringElevationalSpan.value());

	// The beams run towards negative z. Outside pyramid mode c is an offset along z that shortens
	// the far end and raises the near one; in pyramid mode it stays unused.
	const double c = std::cos(a0) * s - z0;
	const double ePrime = pyramid ? e : e - c;
	Eigen::Vector3d maximum(std::sin(a1) * e, std::sin(b1) * ePrime, std::max(-std::cos(a0) * s, -std::cos(a1) * s));
	if (!pyramid)
		maximum.z() += c;
	// A near end below zero is moved closer to zero by the smaller cosine of the elevation limits:
	// -8.66 with limits of -30 and 30 degrees becomes -7.5.
	if (maximum.z() < 0.0)
		maximum.z() = std::max(std::cos(b0) * maximum.z(), std::cos(b1) * maximum.z());
	const Eigen::Vector3d minimum(std::sin(a0) * e, std::sin(b0) * ePrime, -ePrime);
	const Eigen::Vector3d m = Geometry::AlignedBox(minimum, maximum).center();

	// Example in pyramid mode with beams from 10 to 110 mm and both steering ranges from -30 to 30
	// degrees: z spans -110 to -7.5, its centre is -58.75, so the shift is 58.75 - 50 = 8.75 mm
	// and the depth 100 mm.
	p.matrix = frameFromVolumeTranslation(-m) * frameFromVolumeTranslation(Eigen::Vector3d(0.0, 0.0, (s - e) * 0.5));
	p.depth = e - s;
	return p;
}

std::shared_ptr<SharedImageSet> FrameFromVolumeOperation::processImages(std::shared_ptr<SharedImageSet> input)
{
	if (inputIsEmptyOrNull(input.get()))
		return input;
	checkSettings();
	const SharedImage* focused = input->get(-1);
	if (!focused || focused->descriptor().slices() < 2)
		throwOperationError("The input is no volume: frames are cut out of images of several slices.");
	const FrameExtractionParameters p = computeParameters(*input);
	const int width = outputSize->x();
	const int height = outputSize->y();
	// The height alone sets the square pixel size: 100 mm over 256 rows gives about 0.39 mm, and
	// an output twice as wide covers 200 mm across. A flat or non-finite extent fails the test
	// below.
	const double spacing = p.depth / height;
	if (!(spacing > 0.0) || !std::isfinite(spacing))
		throwOperationError(fmt::format("The frames would be {} mm high; they need a positive height.", p.depth));

	std::shared_ptr<MemImage> frame = TypedImage<unsigned char>::zeros(Eigen::Vector3i(width, height, 1), 1);
	if (!frame)
		throwOperationError(fmt::format("Frames of {} x {} pixels cannot be held in memory.", width, height));
	frame->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);

	// Every frame shows the same empty template: the reslicing replaces the
	// pixels and takes only their layout from it.
	auto sweep = std::make_unique<UltrasoundSweep>();
	// Frames are matched to poses by index, since the poses below are added without times.
	sweep->setUseTimestamps(false);
	auto tracking = std::make_unique<TrackingSequence>(std::string());
	// Carries the volume's placement in the world over to the frames, so that both meet in the
	// same space when resliced.
	tracking->setRegistration(input->matrixToWorld());
	// A quarter turn about x stands the frame upright: its height runs along z, the axis the depth
	// was taken from, instead of y.
	tracking->setCalibration(Math::rotationMatrix(Eigen::Vector3d(1.0, 0.0, 0.0), -1.5707963267948966));
	// Frame and pose are added in the same pass, which keeps pose i with frame i and the output in
	// the order of the angles.
	for (double t : angles.value())
	{
		sweep->add(std::make_shared<SharedImage>(frame));
		// The rotation is on the right, so a frame is turned first and then moved; the other order
		// would swing the placement around the axis as well.
		tracking->add(p.matrix * Math::rotationMatrix(rotationAxis.value(), radians(t)));
	}
	const int count = static_cast<int>(angles->size());
	sweep->addTracking(std::move(tracking));
	sweep->setSelection(Selection::fromAll(count));
	DataLogger::get().addImage("RefSweep", *sweep);

	VolumeReslicingAlgorithm reslicing(input.get(), sweep.get());
	// Interpolating between labels 1 and 3 could yield 2, a label that neither voxel has.
	reslicing.interpolationMode = input->modality() == Data::Label ? VolumeReslicingAlgorithm::Nearest : VolumeReslicingAlgorithm::Linear;
	reslicing.compute();
	// The output is taken only after the status shows success.
	if (reslicing.status() != Algorithm::Success)
		throwOperationError("Volume reslicing algorithm failed");
	std::unique_ptr<SharedImageSet> output = reslicing.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
	// Without an extracted image the caller gets null.
	return output ? std::shared_ptr<SharedImageSet>(std::move(output)) : nullptr;
}

std::shared_ptr<ML::BoundingBoxSet> FrameFromVolumeOperation::processBoxes(std::shared_ptr<ML::BoundingBoxSet>)
{
	throwOperationError("This operation does not support bounding boxes yet.");
}

std::shared_ptr<ML::KeypointSet> FrameFromVolumeOperation::processPoints(std::shared_ptr<ML::KeypointSet>)
{
	throwOperationError("This operation does not support points yet.");
}

}    // namespace Talvoren::US

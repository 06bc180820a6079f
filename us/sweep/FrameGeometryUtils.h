#pragma once

#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <memory>
#include <optional>
#include <string>

namespace Talvoren {
class Properties;
}

/// Free functions that make frame geometries without a user drawing them.
/// None keeps state; lengths are in the units of the geometry's coordinate
/// system and angles in degrees.
namespace Talvoren::US::FrameGeometryUtils {

/// The point the scan lines fan out from (a ring's centre); none for linear
/// and steered convex geometries.
std::optional<Eigen::Vector2d> apex(const FrameGeometry& geometry);

std::unique_ptr<FrameGeometryLinear> createLinear(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset, double width,
                                                  double depth, double steeringAngle, bool topDown);
std::unique_ptr<FrameGeometryConvex> createConvex(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset, double openingAngle,
                                                  double shortRadius, double longRadius, bool topDown);
std::unique_ptr<FrameGeometrySector> createSector(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset, double openingAngle,
                                                  double shortRadius, double longRadius, double bottomCurvature, bool topDown);
std::unique_ptr<FrameGeometryCircular> createCircular(CoordinateSystem cs, const ImageDescriptor& desc, const Eigen::Vector2d& offset,
                                                      double shortRadius, double longRadius, bool topDown);

/// A top-down linear geometry in pixels covering the whole image: the default
/// geometry of a sweep.
std::unique_ptr<FrameGeometryLinear> entireImage(const ImageDescriptor& desc);
/// Stretches a geometry over the whole image, by kind (convex and sector with a
/// height factor of 1.2); a steered convex geometry is left as it is.
void entireImage(FrameGeometry& geometry, const ImageDescriptor& desc);
void entireImage(FrameGeometryLinear& geometry, const ImageDescriptor& desc);
/// The apex lies `heightFactor` image heights above the bottom edge (at least 1).
void entireImage(FrameGeometryConvex& geometry, const ImageDescriptor& desc, double heightFactor);
void entireImage(FrameGeometrySector& geometry, const ImageDescriptor& desc, double heightFactor);
void entireImage(FrameGeometryCircular& geometry, const ImageDescriptor& desc);

/// A default layout for a freshly chosen kind: sets the descriptor, then
/// places a modest fan in the upper middle of the image.
void initialize(FrameGeometry& geometry, const ImageDescriptor& desc);
void initialize(FrameGeometryLinear& geometry, const ImageDescriptor& desc);
void initialize(FrameGeometryConvex& geometry, const ImageDescriptor& desc);
void initialize(FrameGeometrySector& geometry, const ImageDescriptor& desc);
void initialize(FrameGeometryCircular& geometry, const ImageDescriptor& desc);
/// Carries a geometry's values into a geometry of another kind (both in the same
/// unit system), keeping its place, orientation, indicator and descriptor. A
/// steered convex fan takes the radii and opening a convex fan would, with no
/// steering.
void initialize(FrameGeometry& target, const FrameGeometry& source);

/// Divides every length by a per-axis factor (after binning or cropping) and
/// refits opening angles to the anisotropic scaling.
void scaleLengthParameters(FrameGeometry& geometry, const Eigen::Vector2d& factor);

/// Builds a pixel geometry from the legacy description of old files (type,
/// centre with y counted up from the bottom edge, two lengths, angle, bottom
/// curvature). Null, with a log line, when the description cannot be converted.
std::unique_ptr<FrameGeometry> fromUltrasoundGeometryProperties(const Properties& description, const ImageDescriptor& desc);

/// What makes a legacy description unusable whatever the frames: the key at
/// fault and why, as a clause ("it must lie between 0 and 90 degrees").
struct LegacyGeometryProblem
{
	std::string key;
	std::string reason;
};
/// The first fault of a legacy description given as settings, or nothing:
/// a missing or unreadable key, a number that is not finite, an unknown
/// type, negative lengths, radii out of order or an opening angle outside
/// 0 to 90 degrees. Stricter than the conversion, which takes negative
/// linear lengths as the whole frame: a setting is not dropped that way.
std::optional<LegacyGeometryProblem> ultrasoundGeometryPropertiesProblem(const Properties& description);

/// The opening angle a fan takes, in degrees from its centre line, both
/// ends excluded: at 0 it covers nothing, from 90 on it folds back past its
/// apex. The legacy blocks' "angle" and every kind's `openingAngle` alike.
constexpr double maxOpeningAngle = 90.0;
/// The tilt a steered fan's scan lines take, in degrees either way: beyond
/// it the lines run along the frame, and the fan leaves it.
constexpr double maxSteeringAngle = 45.0;
/// Why `degrees` is no opening angle of a fan, or nothing.
std::optional<std::string> openingAngleProblem(double degrees);
/// Why a sector's share of curved bottom cannot be used, if it cannot: it
/// lies from 0 (flat) to 1 (an arc).
std::optional<std::string> bottomCurvatureProblem(double share);
/// The first of a fan's values given as settings that leaves no fan: its
/// key and why. Linear bands need a width and a depth above 0, fans an
/// opening angle as `openingAngleProblem` says and a long radius beyond the
/// short one, and steering stays within `maxSteeringAngle`.
std::optional<LegacyGeometryProblem> fanProblem(const FrameGeometry& geometry);

}    // namespace Talvoren::US::FrameGeometryUtils

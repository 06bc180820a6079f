/*
 * Turns an older property description of an ultrasound fan into a geometry object in pixel
 * coordinates, and explains what is wrong with a description or with a finished geometry. The
 * checking functions hand back the offending key with a reason and log nothing, while the builder
 * logs an error and returns null. The builder does not call the description check but makes its
 * own tests, so a rule changed in one place has to be looked at in the other. Both share the
 * limits for the opening angle.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <cmath>
#include <fmt/format.h>
#include <string>

namespace Talvoren::US::FrameGeometryUtils {

namespace {

// The numbers are the ones stored under "geometry", so they must not be renumbered. A plain enum
// lets them be compared directly with the integer that was read.
enum LegacyType : int
{
	LegacyLinear = 0,
	LegacySector = 1,
	LegacyConvex = 2
};

// Returns null itself so that a caller can log and leave in a single return statement.
std::unique_ptr<FrameGeometry> refuse(const std::string& message)
{
	Log::log(Log::Error, "", message);
	return nullptr;
}

std::unique_ptr<FrameGeometry> refuseInvalid(const std::string& what)
{
	return refuse("FrameGeometryUtils::fromUltrasoundGeometryProperties(): Invalid parameter to create FrameGeometry: " + what + ".");
}

}    // namespace

// Reports only the first problem found, in the order type, presence and readability of the
// numbers, then ranges. The range tests can thus rely on finite values.
std::optional<LegacyGeometryProblem> ultrasoundGeometryPropertiesProblem(const Properties& description)
{
	// An empty key is none (see Properties::param).
	int type = 0;
	// When "linear" has a value it decides alone and "geometry" is not looked at. False stands for
	// convex, so a sector can only be asked for through "geometry".
	if (description.hasParamValue("linear"))
	{
		bool isLinear = false;
		if (!description.param("linear", isLinear))
			return LegacyGeometryProblem{"linear", "it is not true or false (1 or 0)"};
		type = isLinear ? LegacyLinear : LegacyConvex;
	}
	else if (!description.hasParamValue("geometry"))
		return LegacyGeometryProblem{"geometry", "the Geometry block needs its type: 0 linear, 1 sector or 2 convex"};
	else if (!description.param("geometry", type))
		return LegacyGeometryProblem{"geometry", "it is not a whole number"};
	else if (type != LegacyLinear && type != LegacySector && type != LegacyConvex)
		return LegacyGeometryProblem{"geometry", "it must be 0 (linear), 1 (sector) or 2 (convex)"};

	struct Number
	{
		const char* key;
		bool required;
		double value = 0.0;
	};
	// The values are picked out by position further down (2 and 3 for the lengths, 4 for the
	// angle, 5 for the curvature), so new entries belong at the end.
	Number numbers[] = {{"centerX", true}, {"centerY", true}, {"length1", true}, {"length2", true}, {"angle", false}, {"bottomCurvature", false}};
	for (Number& n : numbers)
	{
		if (!description.hasParamValue(n.key))
		{
			if (n.required)
				return LegacyGeometryProblem{n.key, "the Geometry block needs it"};
			// An absent optional number stays 0. That is a valid curvature, but an absent angle is
			// still refused later for a sector or convex fan, whose opening must be above 0.
			continue;
		}
		if (!description.param(n.key, n.value))
			return LegacyGeometryProblem{n.key, "it is not a number"};
		if (!std::isfinite(n.value))
			return LegacyGeometryProblem{n.key, "it is not a finite number"};
	}
	const double length1 = numbers[2].value, length2 = numbers[3].value, angle = numbers[4].value;
	if (length1 < 0.0)
		return LegacyGeometryProblem{"length1", "it must not be negative"};
	if (length2 < 0.0)
		return LegacyGeometryProblem{"length2", "it must not be negative"};
	// A band has no radii or opening to test. Zero lengths pass on purpose of the format: the
	// builder then lets the band cover the whole frame.
	if (type == LegacyLinear)
		return std::nullopt;
	if (length2 <= length1)
		return LegacyGeometryProblem{"length2", "the long radius must exceed the short radius length1"};
	if (auto why = openingAngleProblem(angle))
		return LegacyGeometryProblem{"angle", *why};
	if (auto why = bottomCurvatureProblem(numbers[5].value))
		return LegacyGeometryProblem{"bottomCurvature", *why};
	return std::nullopt;
}

std::optional<std::string> bottomCurvatureProblem(double share)
{
	// NaN fails both comparisons and so ends up in the message.
	if (share >= 0.0 && share <= 1.0)
		return std::nullopt;
	return std::string("it is the share of the bottom that is curved, from 0 (flat) to 1 (an arc)");
}

std::optional<std::string> openingAngleProblem(double degrees)
{
	// Asks for the valid range instead of testing for the invalid one, so NaN is reported too.
	// Both limits are themselves refused.
	if (degrees > 0.0 && degrees < maxOpeningAngle)
		return std::nullopt;
	return fmt::format("the opening angle must lie between 0 and {:g} degrees (both excluded)", maxOpeningAngle);
}

// Checks a geometry that already exists, whatever it was built from, and names the first setting
// at fault. A kind that none of the casts recognises yields no problem.
std::optional<LegacyGeometryProblem> fanProblem(const FrameGeometry& g)
{
	const auto steering = [](double degrees) -> std::optional<LegacyGeometryProblem> {
		if (std::abs(degrees) <= maxSteeringAngle)
			return std::nullopt;
		return LegacyGeometryProblem{"steeringAngle", fmt::format("it must lie between -{0:g} and {0:g} degrees", maxSteeringAngle)};
	};
	const auto radii = [](double opening, double shortRadius, double longRadius) -> std::optional<LegacyGeometryProblem> {
		if (auto why = openingAngleProblem(opening))
			return LegacyGeometryProblem{"openingAngle", *why};
		// The negated comparison also catches a NaN radius, which a plain "less or equal" would
		// let through.
		if (!(longRadius > shortRadius))
			return LegacyGeometryProblem{"longRadius", fmt::format("the long radius must exceed the short radius {:g}", shortRadius)};
		return std::nullopt;
	};
	if (const auto* k = g.asLinear())
	{
		if (!(k->width() > 0.0))
			return LegacyGeometryProblem{"width", "a band's width must be above 0"};
		if (!(k->depth() > 0.0))
			return LegacyGeometryProblem{"depth", "a band's depth must be above 0"};
		return steering(k->steeringAngle());
	}
	if (const auto* k = g.asConvex())
		return radii(k->openingAngle(), k->shortRadius(), k->longRadius());
	if (const auto* k = g.asSector())
	{
		if (auto problem = radii(k->openingAngle(), k->shortRadius(), k->longRadius()))
			return problem;
		if (auto why = bottomCurvatureProblem(k->bottomCurvature()))
			return LegacyGeometryProblem{"bottomCurvature", *why};
		return std::nullopt;
	}
	// Needs a branch of its own because a steered fan does not derive from the plain convex class.
	// Radii and opening come before the steering.
	if (const auto* k = g.asConvexSteered())
	{
		if (auto problem = radii(k->openingAngle(), k->shortRadius(), k->longRadius()))
			return problem;
		return steering(k->steeringAngle());
	}
	return std::nullopt;
}

std::unique_ptr<FrameGeometry> fromUltrasoundGeometryProperties(const Properties& description, const ImageDescriptor& desc)
{
	int type = 0;
	bool isLinear = false;
	// A "linear" value that cannot be read falls through to "geometry"; only when neither can be
	// read is the type unknown.
	if (description.param("linear", isLinear))
		type = isLinear ? LegacyLinear : LegacyConvex;
	else if (!description.param("geometry", type))
		return refuse("FrameGeometryUtils::fromUltrasoundGeometryProperties(): Unknown geometry type.");

	double centerX = 0.0;
	double centerY = 0.0;
	double length1 = 0.0;
	double length2 = 0.0;
	if (!description.param("centerX", centerX) || !description.param("centerY", centerY) || !description.param("length1", length1) ||
	    !description.param("length2", length2))
		return refuse("FrameGeometryUtils::fromUltrasoundGeometryProperties(): Missing parameter to create FrameGeometry.");
	double angle = 0.0;
	double bottomCurvature = 0.0;
	description.param("angle", angle);
	description.param("bottomCurvature", bottomCurvature);

	// Comes after the reading of the numbers, so a description with both faults is reported as
	// missing a parameter.
	if (type != LegacyLinear && type != LegacySector && type != LegacyConvex)
		return refuse("FrameGeometryUtils::createFromLegacyUSGeometry(): Unknown geometry type.");

	// Old files are outside input: a non-finite number or a fan that cannot be
	// drawn gives no geometry rather than one that divides by zero later.
	if (!std::isfinite(centerX) || !std::isfinite(centerY))
		return refuseInvalid("the centre is not a finite number");
	if (!std::isfinite(length1) || !std::isfinite(length2) || !std::isfinite(angle) || !std::isfinite(bottomCurvature))
		return refuseInvalid("a length or angle is not a finite number");

	const double width = desc.width();
	const double height = desc.height();
	// The legacy y axis counts up from the bottom edge.
	const Eigen::Vector2d centre(centerX, height - centerY);

	std::unique_ptr<FrameGeometry> geometry;
	if (type == LegacyLinear)
	{
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		// Both lengths must be positive to describe a band; if either is not, the given centre is
		// ignored as well.
		if (length1 > 0.0 && length2 > 0.0)
		{
			// The legacy centre is the middle of the band, the offset the middle of its near edge.
			// In a frame 480 high, a centerY of 280 becomes 200 from the top, and a length2 of 300
			// puts the offset at 50.
			linear->setOffset({centre.x(), centre.y() - length2 / 2.0});
			linear->setWidth(length1);
			linear->setDepth(length2);
		}
		else
		{
			// No band given: it covers the whole frame.
			linear->setOffset({static_cast<double>(desc.width() / 2), 0.0});
			linear->setWidth(width);
			linear->setDepth(height);
		}
		geometry = std::move(linear);
	}
	else
	{
		// Plain comparisons are enough here because non-finite numbers were refused above.
		if (length1 < 0.0 || length2 <= length1)
			return refuseInvalid("the radii must satisfy 0 <= length1 < length2");
		if (openingAngleProblem(angle))
			return refuseInvalid("the opening angle must lie between 0 and 90 degrees");
		if (type == LegacyConvex)
		{
			auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
			convex->setShortRadius(length1);
			convex->setLongRadius(length2);
			convex->setOpeningAngle(angle);
			geometry = std::move(convex);
		}
		else
		{
			auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
			sector->setShortRadius(length1);
			sector->setLongRadius(length2);
			sector->setOpeningAngle(angle);
			sector->setBottomCurvature(bottomCurvature);
			geometry = std::move(sector);
		}
		// An apex in the upper half of the frame (legacy y counts upwards) means the probe sits at the top.
		geometry->setTopDown(centerY > 0.5 * height);
		// The legacy centre is the apex, so the offset lies one short radius further along the
		// beam. With a height of 480, a centerY of 500 and a length1 of 60, the apex is at y =
		// -20, the fan is top-down and the offset lands at y = 40. The orientation must be set
		// before this line, since the sign is read back from it.
		const double s = geometry->isTopDown() ? 1.0 : -1.0;
		geometry->setOffset({centre.x(), centre.y() + s * length1});
	}
	geometry->setImgDesc(desc);
	return geometry;
}

}    // namespace Talvoren::US::FrameGeometryUtils

/*
 * Turns two splines and a probe description into a tracked sweep of identical fan images.
 * `configure` stores settings and spline copies, `compute` checks them, builds one frame geometry
 * and then places a slice per frame, and `takeOutput` hands the sweep over. Frame i pairs the i-th
 * sample of the transducer spline with the i-th sample of the direction spline, while the spline
 * chosen by `sliceReference` supplies the tangent. Splines set from outside win over the
 * configured copies for as long as they exist. Failures end in `fail`, which logs the reason and
 * sets the status.
 */
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Slice.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>

namespace Talvoren::US {

namespace {

const char* const syntheticUltrasoundSweepAlgorithmCategory = "SyntheticUltrasoundSweepAlgorithm";
// Used both for the parameter ranges and for the check before computing, so the two limits stay
// equal.
constexpr int maxPixels = 8192;
constexpr int unsignedByte = 5121;

double toRadians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

// Bytes of physical memory; frames beyond it cannot be held.
std::uint64_t physicalMemory()
{
	const long pages = sysconf(_SC_PHYS_PAGES);
	const long pageSize = sysconf(_SC_PAGE_SIZE);
	// `sysconf` reports failure as -1. The largest value then stands for an unknown size, so the
	// memory check in `checkInputs` refuses nothing.
	if (pages <= 0 || pageSize <= 0)
		return UINT64_MAX;
	return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// Half the width and height of the box around the fan, in the length unit of the probe settings.
// Slice size, pixel spacing and the geometry's offset all derive from it.
struct HalfExtents
{
	double width = 0.0;
	double height = 0.0;
};

// Expects a linear or a convex geometry. For a convex fan the opening angle runs from the centre
// line to one edge, so the box is 2 R sin(alpha) wide and reaches from the ends of the short arc
// down to the lowest point of the long one. With r = 50, R = 100 and alpha = 30 degrees the half
// width is 50 and the half height (100 - 43.3) / 2 = 28.35.
HalfExtents halfExtentsOf(const FrameGeometry& geometry)
{
	if (const auto* linear = geometry.asLinear())
		return {linear->width() / 2.0, linear->depth() / 2.0};
	const auto* convex = geometry.asConvex();
	const double alpha = toRadians(convex->openingAngle());
	const double r = convex->shortRadius();
	const double R = convex->longRadius();
	return {R * std::sin(alpha), (R - r * std::cos(alpha)) / 2.0};
}

// Returns `count` points for either spline, so that both can be indexed by frame number. A single
// control point is repeated, which lets all frames start from or aim at one place; `checkInputs`
// permits that only for the spline that is not the reference. At least one control point is
// required.
std::vector<Eigen::Vector3d> samplesOf(const Spline& spline, int count)
{
	std::vector<Eigen::Vector3d> points;
	if (spline.numControlPoints() >= 2)
		spline.getUniformSamples(count, points, 1e-10);
	else
		points.assign(static_cast<size_t>(count), spline.controlPoints().front());
	return points;
}

}    // namespace

SyntheticUltrasoundSweepAlgorithm::SyntheticUltrasoundSweepAlgorithm(SharedImageSet* reference) : m_reference(reference)
{
	sliceReference.setAttribute("values", "Center,Direction");
	sliceReference.setParamType(PropertiesDetail::Enumeration);
	frameGeometry.setAttribute("values", "Linear,Convex");
	frameGeometry.setParamType(PropertiesDetail::Enumeration);
	sweepDuration.setAttribute("hidden", "true");
	pixelsX.setAttribute("hidden", "true");
	pixelsY.setAttribute("hidden", "true");
	// Ranges known without a reference: refused as they are given, before
	// any input is read.
	frameCount.setMinimum(2);
	frameGeometry.setRange(Linear, Convex);
	sliceReference.setRange(Center, Direction);
	// Zero itself is excluded because these lengths end up as image extents and time steps.
	for (Parameter<double>* length : {&depth, &probeWidth, &sweepDuration})
		length->setMinimum(0.0, Parameter<double>::Bound::Exclusive);
	pixelsX.setRange(1, maxPixels);
	pixelsY.setRange(1, maxPixels);
	frameCount.setDescription("number of frames, at least 2, spread evenly along the transducer spline");
	slicesPerpendicular.setDescription("frames stand across the splines' path (off: they lie along it)");
	depth.setDescription("depth of the fan, mm, above 0");
	probeWidth.setDescription("width of the probe's face, mm, above 0 (a convex fan's arc spans it)");
	angle.setDescription("convex fans: opening angle, degrees, between 0 and 90");
	sweepDuration.setDescription("time from the first frame to the last (the sweep's timestamp unit), above 0; the frames are spread evenly over it");
	pixelsX.setDescription("frame width in pixels, 1 to " + std::to_string(maxPixels));
	pixelsY.setDescription("frame height in pixels, 1 to " + std::to_string(maxPixels));
}

SyntheticUltrasoundSweepAlgorithm::~SyntheticUltrasoundSweepAlgorithm()
{
	// The callbacks refer to the two members, so they are disconnected before the members are
	// destroyed.
	watch(m_transducer, nullptr);
	watch(m_direction, nullptr);
}

bool SyntheticUltrasoundSweepAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	// An empty list is accepted and gives an algorithm with a null reference.
	if (data.size() > 1)
		return false;
	SharedImageSet* reference = nullptr;
	if (data.size() == 1)
	{
		reference = data.getImage();
		if (!reference)
			return false;
	}
	if (out)
		*out = new SyntheticUltrasoundSweepAlgorithm(reference);
	return true;
}

// Replaces the observed spline, dropping the old connection first so that the death of a former
// spline cannot clear the new one. The callback keeps a reference to `external`, which must
// therefore outlive the connection; the callers pass members. Null only disconnects.
void SyntheticUltrasoundSweepAlgorithm::watch(ExternalSpline& external, const Spline* spline)
{
	if (external.connection)
		external.connection->disconnect();
	external.connection.reset();
	external.spline = spline;
	if (spline)
		external.connection = spline->aboutToBeDeleted.connect([&external] {
			// From here on the getters fall back to the configured copy, if there is one.
			external.spline = nullptr;
			external.connection.reset();
		});
}

void SyntheticUltrasoundSweepAlgorithm::setTransducerSpline(const Spline* spline)
{
	watch(m_transducer, spline);
}

void SyntheticUltrasoundSweepAlgorithm::setDirectionSpline(const Spline* spline)
{
	watch(m_direction, spline);
}

const Spline* SyntheticUltrasoundSweepAlgorithm::getTransducerSpline() const
{
	// Null when neither an outside spline nor a copy exists; `checkInputs` reports that as status
	// 3.
	return m_transducer.spline ? m_transducer.spline : m_transducerCopy.get();
}

const Spline* SyntheticUltrasoundSweepAlgorithm::getDirectionSpline() const
{
	return m_direction.spline ? m_direction.spline : m_directionCopy.get();
}

void SyntheticUltrasoundSweepAlgorithm::configure(const Properties* p)
{
	if (!p)
		return;
	// Remembered because the base call overwrites the angle before it can be judged together with
	// the fan type from the same properties.
	const double oldAngle = angle;
	Algorithm::configure(p);
	// A convex fan opens between 0 and 90 degrees; a linear one has no
	// opening, and its angle waits unjudged for a convex fan.
	if (frameGeometry == Convex && p->hasParamValue("angle") && !(angle > 0.0 && angle < 90.0))
	{
		SettingRefusals::refuse(syntheticUltrasoundSweepAlgorithmCategory, "angle", p->paramText("angle").value_or(""),
			"a convex fan opens between 0 and 90 degrees", SettingRefusals::AnyData);
		// With 40 stored, a convex configuration asking for 95 is refused and leaves 40. An angle
		// of 95 given for a linear fan is kept; if the type later becomes convex without a new
		// angle, `checkInputs` rejects it.
		angle = oldAngle;
	}
	// Points to the owning members, so the loop can replace each copy. A block that is absent,
	// empty or not finite leaves the earlier copy in place.
	const std::pair<const char*, std::unique_ptr<Spline>*> roles[] = {{"transducerSpline", &m_transducerCopy}, {"directionSpline", &m_directionCopy}};
	for (const auto& [name, copy] : roles)
	{
		const Properties* block = p->subProperties(name);
		if (!block)
			continue;
		std::vector<Eigen::Vector3d> points;
		if (!block->param("points", points) || points.empty())
			continue;
		bool finite = true;
		for (const auto& point : points)
			finite = finite && point.allFinite();
		if (!finite)
		{
			Log::logf(Log::Warning, syntheticUltrasoundSweepAlgorithmCategory, "The points of '{}' are not all finite numbers; the spline was not changed.", name);
			continue;
		}
		*copy = std::make_unique<Spline>(std::move(points));
	}
}

void SyntheticUltrasoundSweepAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	Algorithm::configuration(p);
	// Writes the splines in effect, so the points of an outside spline are saved too and come back
	// as a configured copy.
	const std::pair<const char*, const Spline*> roles[] = {{"transducerSpline", getTransducerSpline()}, {"directionSpline", getDirectionSpline()}};
	for (const auto& [name, spline] : roles)
	{
		if (!spline)
			continue;
		Properties* block = p->addSubProperties(name);
		block->setAttribute("hidden", "true");
		block->setParam("points", spline->controlPoints());
	}
	p->setParamAttributes("angle", Properties::Attributes{{"hidden", frameGeometry == Linear ? "true" : "false"}});
}

// Common end of the failure paths. Status 2 marks unusable settings or geometry, 3 a missing
// spline and 4 a lack of memory.
void SyntheticUltrasoundSweepAlgorithm::fail(int status, const std::string& message)
{
	Log::log(Log::Error, syntheticUltrasoundSweepAlgorithmCategory, message);
	m_failureReason = message;
	setStatus(status);
}

void SyntheticUltrasoundSweepAlgorithm::failFrame(const std::string& message)
{
	// Frames before the failing one are already in the sweep; without the reset `takeOutput` would
	// hand on a partial result.
	m_output.reset();
	fail(2, message);
}

bool SyntheticUltrasoundSweepAlgorithm::checkInputs()
{
	const Spline* transducer = getTransducerSpline();
	// `fail` returns nothing, so the comma operator runs it first and then yields false for the
	// return.
	if (!transducer)
		return fail(3, "Transducer center spline is not defined yet."), false;
	// Only the reference spline needs two points and a measurable length, because tangents and arc
	// lengths are taken from it alone.
	if (sliceReference == Center)
	{
		if (transducer->numControlPoints() < 2)
			return fail(2, "Transducer center spline is not correctly defined. At least two points are required."), false;
		if (transducer->getCurveLength(0.0, 1.0) < 1e-6)
			return fail(2, "Transducer center spline is too short."), false;
	}
	const Spline* direction = getDirectionSpline();
	if (!direction)
		return fail(3, "Direction spline is not defined yet."), false;
	if (sliceReference == Direction)
	{
		if (direction->numControlPoints() < 2)
			return fail(2, "Direction spline is not correctly defined. At least two points are required."), false;
		if (direction->getCurveLength(0.0, 1.0) < 1e-6)
			return fail(2, "Direction spline is too short."), false;
	}
	if (frameCount < 2)
		return fail(2, "Number of frames must be at least two."), false;

	// A spline without points cannot be sampled, whatever its role.
	if (transducer->numControlPoints() == 0)
		return fail(2, "Transducer center spline has no points."), false;
	if (direction->numControlPoints() == 0)
		return fail(2, "Direction spline has no points."), false;

	const std::pair<const char*, double> lengths[] = {{"depth", depth}, {"probeWidth", probeWidth}, {"sweepDuration", sweepDuration}};
	// The finite test is needed beside the comparison: infinity is above 0, and a NaN compares
	// false with everything.
	for (const auto& [key, value] : lengths)
		if (!std::isfinite(value) || value <= 0.0)
			return fail(2, fmt::format("The setting '{}' must be a finite number above 0.", key)), false;
	const std::pair<const char*, int> sizes[] = {{"pixelsX", pixelsX}, {"pixelsY", pixelsY}};
	for (const auto& [key, value] : sizes)
		if (value < 1 || value > maxPixels)
			return fail(2, fmt::format("The setting '{}' must lie between 1 and {}.", key, maxPixels)), false;
	// Written as a negated range so that NaN fails as well. `createFrameGeometry` divides by the
	// sine of this angle, which 0 would make zero.
	if (frameGeometry == Convex && !(angle > 0.0 && angle < 90.0))
		return fail(2, "The setting 'angle' must lie between 0 and 90 degrees for a convex probe."), false;
	if (frameGeometry != Linear && frameGeometry != Convex)
		return fail(2, "The setting 'frameGeometry' must be 0 (Linear) or 1 (Convex)."), false;
	if (sliceReference != Center && sliceReference != Direction)
		return fail(2, "The setting 'sliceReference' must be 0 (Center) or 1 (Direction)."), false;

	// One byte per pixel. The factors are widened before multiplying, since 32 frames of 8192 x
	// 8192 already make 2^31 bytes, too many for a 32-bit int. The checks above have ruled out
	// negative factors, which would turn into huge unsigned values.
	const std::uint64_t bytes = static_cast<std::uint64_t>(pixelsX.value()) * static_cast<std::uint64_t>(pixelsY.value()) * static_cast<std::uint64_t>(frameCount.value());
	if (bytes > physicalMemory())
		return fail(4, fmt::format("The {} frames of {} x {} pixels do not fit into memory.", frameCount.value(), pixelsX.value(), pixelsY.value())), false;
	return true;
}

std::unique_ptr<FrameGeometry> SyntheticUltrasoundSweepAlgorithm::createFrameGeometry() const
{
	std::unique_ptr<FrameGeometry> geometry;
	if (frameGeometry == Convex)
	{
		auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
		// For a width of 50 and an angle of 40 degrees the short radius becomes 50 / (2 x 0.643),
		// about 38.9.
		convex->setOpeningAngle(angle);
		// The chord between the fan edges on the short radius is the probe width.
		convex->setShortRadius(probeWidth / (2.0 * std::sin(toRadians(angle))));
		geometry = std::move(convex);
	}
	else
	{
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		linear->setWidth(probeWidth);
		geometry = std::move(linear);
	}
	geometry->setTopDown(true);
	geometry->setDepth(depth);
	// Carries the pixel counts only; `createEmptyImage` sets the descriptor again once the spacing
	// is known.
	geometry->setImgDesc(ImageDescriptor(unsignedByte, pixelsX, pixelsY, 1, 1));
	return geometry;
}

// Builds the frame that the others are cloned from. The spacing spreads the full slice over the
// pixels: a linear fan 50 wide and 50 deep on 128 x 150 pixels gets about 0.39 by 0.33. The
// geometry is changed as well, and the caller later gives that same object to the sweep.
std::shared_ptr<SharedImage> SyntheticUltrasoundSweepAlgorithm::createEmptyImage(const Slice& slice, FrameGeometry& geometry) const
{
	ImageDescriptor descriptor(unsignedByte, pixelsX, pixelsY, 1, 1);
	descriptor.setSpacing(Eigen::Vector3d(2.0 * slice.halfWidth() / pixelsX, 2.0 * slice.halfHeight() / pixelsY, 1.0), true);
	std::shared_ptr<MemImage> mem = MemImage::create(descriptor);
	auto image = std::make_shared<SharedImage>(mem);
	// Has to precede the mask, which is built from the geometry and should see the final spacing.
	geometry.setImgDesc(descriptor);
	auto mask = std::make_shared<FanMask>(geometry);
	auto* pixels = static_cast<std::uint8_t*>(mem->data());
	const Eigen::Vector4f unused = Eigen::Vector4f::Zero();
	// Writes the mask's own values as pixels, row by row, so the picture shows just the fan.
	for (int y = 0; y < pixelsY; ++y)
		for (int x = 0; x < pixelsX; ++x)
			pixels[static_cast<size_t>(y) * static_cast<size_t>(pixelsX.value()) + static_cast<size_t>(x)] = mask->maskValue(Eigen::Vector3i(x, y, 0), unused);
	image->setMask(mask);
	return image;
}

void SyntheticUltrasoundSweepAlgorithm::compute()
{
	m_failureReason.clear();
	if (!checkInputs())
		return;
	try
	{
		m_output = std::make_unique<UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>(std::string());
		auto geometry = createFrameGeometry();
		const HalfExtents half = halfExtentsOf(*geometry);
		// Moves the origin from the top of the fan to the middle of its box, where the slice has
		// its centre. The middle of a convex probe's short arc lies r (1 - cos alpha) below the
		// arc's ends, hence the extra term: with r = 50, 30 degrees and a half height of 28.35 it
		// is 6.70 - 28.35 = -21.65.
		if (const auto* convex = geometry->asConvex())
			geometry->setOffset(Eigen::Vector2d(0.0, convex->shortRadius() * (1.0 - std::cos(toRadians(convex->openingAngle()))) - half.height));
		else
			geometry->setOffset(Eigen::Vector2d(0.0, -half.height));

		const int n = frameCount;
		// n frames have n - 1 gaps, and `checkInputs` guarantees at least two frames. Ten frames
		// over 2.0 are 0.222 apart, with the last one at 2.0.
		const double timeStep = sweepDuration / (n - 1);
		const Spline& transducer = *getTransducerSpline();
		const Spline& direction = *getDirectionSpline();
		const std::vector<Eigen::Vector3d> P = samplesOf(transducer, n);
		const std::vector<Eigen::Vector3d> Q = samplesOf(direction, n);
		const Spline& reference = sliceReference == Center ? transducer : direction;
		const double referenceLength = reference.getCurveLength(0.0, 1.0);

		for (int i = 0; i < n; ++i)
		{
			const Eigen::Vector3d d = Q[static_cast<size_t>(i)] - P[static_cast<size_t>(i)];
			// Where the two samples coincide there is no depth direction to normalize.
			if (d.norm() < 1e-6)
				return failFrame(fmt::format("Depth direction for frame {} is numerically unstable. Try increasing the distance between the center and direction spline.", i));
			const Eigen::Vector3d D = d.normalized();
			Eigen::Vector3d T = Eigen::Vector3d::Zero();
			// Equal steps in arc length are converted to the spline's own coordinate, which need
			// not advance evenly. On a reference of length 90 with 10 frames, frame 3 takes its
			// tangent at 30.
			reference.evaluateTangent(reference.arcLengthToSplineCoord(i * referenceLength / (n - 1)), T);
			if (T.norm() < 1e-6)
				return failFrame(fmt::format("Spline tangent for frame {} is numerically unstable. Try increasing the length of the {}spline.", i,
											 sliceReference == Center ? "Center" : "Direction"));
			// Against as well as along the depth direction the frame's lateral axis is undefined.
			const double alignment = T.dot(D);
			if (std::abs(alignment - 1.0) < 1e-5 || std::abs(alignment + 1.0) < 1e-5)
				return failFrame(fmt::format("Spline tangent and depth direction for frame {} are almost identical, rendering image orientation unstable.", i));
			Eigen::Vector3d N = T.cross(D);
			// The cross product shrinks as the tangent leans towards the depth direction, so its
			// length has to be restored.
			if (N.squaredNorm() > 0.0)
				N.normalize();
			// Take T = (1,0,0) and D = (0,0,1). The cross product gives N = (0,-1,0), and X below
			// becomes (1,0,0), so the frame lies along the path. Turning N about D makes it
			// (1,0,0) and X (0,1,0), so the frame stands across the path.
			if (slicesPerpendicular)
			{
				N = D.cross(N);
				if (N.squaredNorm() > 0.0)
					N.normalize();
			}
			// X, D and N are perpendicular unit vectors with X x D = N, which makes the pose a
			// rotation without mirroring.
			const Eigen::Vector3d X = D.cross(N);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 1>(0, 0) = X;
			pose.block<3, 1>(0, 1) = D;
			pose.block<3, 1>(0, 2) = N;
			// The slice is positioned by its centre, so it is pushed half its height along the
			// depth axis to bring its top edge to the transducer point: 25 for a linear fan 50
			// deep.
			pose.block<3, 1>(0, 3) = P[static_cast<size_t>(i)] + half.height * D;
			const Slice slice(pose, half.width, half.height);

			// The extents are the same for all frames, so the mask is evaluated once and later
			// frames copy the first, which must already be in the sweep.
			std::shared_ptr<SharedImage> image = i == 0 ? createEmptyImage(slice, *geometry) : std::shared_ptr<SharedImage>(m_output->get(0)->clone());
			m_output->add(image);
			const double t = i * timeStep;
			// The sweep receives the same time for this index, which keeps pose and image matched.
			tracking->add(pose, t, 1.0);
			m_output->setTimestamp(t, i);
		}
		m_output->addTracking(std::move(tracking));
		m_output->setUseTimestamps(true);
		// Handed over after the loop, because the first frame still writes its descriptor into the
		// geometry.
		m_output->setFrameGeometry(std::move(geometry));
		m_output->properties().setParam("topDown", true);
		setStatus(0);
	}
	catch (const std::bad_alloc&)
	{
		// Memory can run out despite the earlier check, which compares with the installed amount
		// and not with what is free.
		m_output.reset();
		fail(4, "The frames of the synthetic sweep do not fit into memory.");
	}
}

OwningDataList SyntheticUltrasoundSweepAlgorithm::takeOutput()
{
	OwningDataList list;
	// Without a computed sweep the list stays empty. Ownership passes to the list, so a sweep is
	// handed out once.
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::US

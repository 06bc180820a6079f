/*
 * Holds a tracked sequence of frames together with the fan geometry they share, and derives boxes,
 * axes and poses from the two. The geometry belongs to a component, so the sweep listens to its
 * component list and to the current component, marks its cached bounds stale and passes the change
 * on. A geometry may be set before frames exist; the focus frame's descriptor is filled in later,
 * also by const queries. Box and axis functions carry one rectangle per frame through that frame's
 * matrix, while fromVolume builds frames, poses and geometry from volume slices.
 */
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/Log.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

namespace Talvoren::US {

namespace {

Eigen::Matrix4d translation(const Eigen::Vector3d& t)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = t;
	return m;
}

Eigen::Vector3d normalisedIfNonZero(const Eigen::Vector3d& v)
{
	// A zero vector comes back as zero instead of NaN, so sums that cancel out stay finite in the
	// axis computations.
	double n2 = v.squaredNorm();
	return n2 > 0.0 ? Eigen::Vector3d(v / std::sqrt(n2)) : v;
}

Eigen::Matrix4d frameFromAxes(const Eigen::Vector3d& x, const Eigen::Vector3d& y, const Eigen::Vector3d& z,
							  const Eigen::Vector3d& origin)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 0) = x;
	m.block<3, 1>(0, 1) = y;
	m.block<3, 1>(0, 2) = z;
	m.block<3, 1>(0, 3) = origin;
	return m;
}

/// Principal axes of a point cloud: the centre, the axis of largest variance
/// and that variance.
struct PrincipalAxis
{
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
	double variance = 0.0;
};

PrincipalAxis fitPrincipalAxis(const std::vector<Eigen::Vector3d>& points)
{
	PrincipalAxis fit;
	// No points: the defaults stand, with variance 0.
	if (points.empty())
		return fit;
	for (const auto& p : points)
		fit.centre += p;
	fit.centre /= double(points.size());
	Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
	for (const auto& p : points)
	{
		Eigen::Vector3d d = p - fit.centre;
		cov += d * d.transpose();
	}
	// Divided by n, not n - 1, so a single point gives variance 0 rather than a division by zero.
	// Points at z = 0, 2 and 4 give centre 2 and variance (4 + 0 + 4) / 3 = 2.67 along z.
	cov /= double(points.size());
	Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(cov);
	// On failure the centre is kept and the variance stays 0, which makes mainAxisTransformation
	// ignore the default axis.
	if (solver.info() != Eigen::Success)
		return fit;
	// Eigenvalues come in ascending order: the last is the main axis.
	fit.axis = solver.eigenvectors().col(2);
	fit.variance = solver.eigenvalues()(2);
	return fit;
}

// Extends the box by the four corners of a rectangle centred on the origin of `r`, in its z = 0
// plane. The corners are transformed one by one because a rotated rectangle's axis-aligned box
// can't be had from its half sizes alone.
void addRectangle(Geometry::AlignedBox& box, const Eigen::Matrix4d& r, double halfWidth, double halfHeight)
{
	for (double sx : {-1.0, 1.0})
		for (double sy : {-1.0, 1.0})
		{
			Eigen::Vector4d corner = r * Eigen::Vector4d(sx * halfWidth, sy * halfHeight, 0.0, 1.0);
			box.extend(corner.head<3>());
		}
}

}    // namespace

UltrasoundSweep::UltrasoundSweep()
{
	// The component may be replaced behind the sweep's back (cloning copies
	// the component list, files load components); follow whichever is current.
	components().changed.connect(this, [this] { attachGeometryComponent(); });
	// The explicit attach below makes the connections whether or not creating the component has
	// already triggered one; a repeated attach returns early.
	components().getOrCreate<FrameGeometryMetadata>();
	attachGeometryComponent();
	// A geometry set before the first frame knows no frame size yet.
	framesChanged.connect(this, [this] { giveGeometryTheFrameDescriptor(); });
}

void UltrasoundSweep::attachGeometryComponent()
{
	auto* component = components().get<FrameGeometryMetadata>();
	// Changes to the list that leave this component in place end here. The pointer alone would not
	// do, since a new component can occupy the address of a destroyed one; the connection must be
	// live too.
	if (component == m_geometryComponent && m_geometryConnection && m_geometryConnection->isConnected())
		return;
	// Read before the loop resets the connections. It is false on the first attach, so
	// construction announces no geometry change.
	const bool replaced = m_geometryConnection != nullptr;
	for (auto* connection : {&m_geometryConnection, &m_assignmentConnection})
	{
		if (*connection)
			(*connection)->disconnect();
		connection->reset();
	}
	m_geometryComponent = component;
	if (component)
	{
		m_geometryConnection =
			component->geometryChanged.connect(this, [this](const FrameGeometryMetadata*) { onGeometryChanged(); });
		m_assignmentConnection =
			component->geometryAssigned.connect(this, [this](const FrameGeometryMetadata*) { onGeometryChanged(); });
	}
	setBoundsOutOfDate();
	// Another component is another geometry, whoever put it there.
	if (replaced)
		geometryChanged.emitSignal(this);
}

UltrasoundSweep::~UltrasoundSweep()
{
	// The component outlives this part of the object; it must not reach a
	// half-destroyed sweep.
	disconnectAll();
}

Data::Modality UltrasoundSweep::modality() const
{
	return Data::Modality::Ultrasound;
}

void UltrasoundSweep::onGeometryChanged()
{
	setBoundsOutOfDate();
	geometryChanged.emitSignal(this);
}

const FrameGeometry& UltrasoundSweep::frameGeometry() const
{
	// A const sweep may still need its component created here, hence the cast. The exception below
	// comes only when both geometry and frames are lacking; a geometry set ahead of the frames is
	// returned as it is.
	auto& component = const_cast<DataComponentList&>(components()).getOrCreate<FrameGeometryMetadata>();
	if (component.frameGeometry())
	{
		// Completing the geometry from the frames, like creating the default,
		// is a view of the frames and allowed on a const sweep.
		const_cast<UltrasoundSweep*>(this)->giveGeometryTheFrameDescriptor();
		// Fetched again because the completion above may have installed a clone in place of the
		// object just tested.
		return *component.frameGeometry();
	}
	const Image* focus = size() > 0 ? img(-1) : nullptr;
	if (!focus)
		throw std::runtime_error("Cannot create frame geometry on empty UltrasoundSweep");

	auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	FrameGeometryUtils::entireImage(*linear, focus->descriptor());
	{
		// The default is a view of the frames, not a change: nobody is told.
		SignalBlocker blocker(component.geometryChanged);
		component.setFrameGeometry(std::move(linear));
	}
	return *component.frameGeometry();
}

void UltrasoundSweep::giveGeometryTheFrameDescriptor()
{
	auto* component = components().get<FrameGeometryMetadata>();
	const FrameGeometry* g = component ? component->frameGeometry() : nullptr;
	const Image* focus = g && size() > 0 ? img(-1) : nullptr;
	if (!focus)
		return;
	const bool scanConverted = framesAreScanConverted();
	// Only the descriptor for the layout the frames are in matters; a valid one is never
	// overwritten here, even if its size differs from the focus frame's.
	if ((scanConverted ? g->imgDesc() : g->imgDescPrescan()).isValid())
		return;
	// The component hands out its geometry as const, so a copy is completed and put in its place.
	auto completed = g->clone();
	if (scanConverted)
		completed->setImgDesc(focus->descriptor());
	else
		completed->setImgDescPrescan(focus->descriptor());
	{
		// The geometry only learns the size of the frames it was meant for;
		// a live buffer announces its first frame itself, outside its locks.
		SignalBlocker blocker(component->geometryChanged);
		component->setFrameGeometry(std::move(completed));
	}
	// Needed in its own right, as the component's geometryChanged is blocked during the
	// replacement above.
	setBoundsOutOfDate();
}

std::unique_ptr<FrameGeometry> UltrasoundSweep::frameGeometry(CoordinateSystem cs) const
{
	return frameGeometry().convertTo(cs);
}

bool UltrasoundSweep::framesAreScanConverted() const
{
	// Metadata on the set takes precedence over the first frame's, which is looked at only when
	// the set has none.
	if (const auto* meta = components().get<UltrasoundMetadata>())
		return meta->scanConverted;
	if (size() > 0)
		if (const auto* meta = components(0).get<UltrasoundMetadata>())
			return meta->scanConverted;
	return true;
}

void UltrasoundSweep::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry)
{
	if (!geometry)
		return;
	// The descriptor is filled in before the component takes the geometry, so listeners see it
	// complete. On an empty sweep it is left as given, and giveGeometryTheFrameDescriptor
	// completes it when frames arrive.
	if (const Image* focus = size() > 0 ? img(-1) : nullptr)
	{
		if (framesAreScanConverted())
			geometry->setImgDesc(focus->descriptor());
		else
			geometry->setImgDescPrescan(focus->descriptor());
	}
	// Marked before the component signals, so that a slot asking for bounds() does not get the old
	// box.
	setBoundsOutOfDate();
	components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(geometry));
}

void UltrasoundSweep::setFrameGeometry(const FrameGeometry& geometry)
{
	setFrameGeometry(geometry.clone());
}

void UltrasoundSweep::setSize(double width, double height, bool flag)
{
	try
	{
		// The conversion must precede the resize, while the geometry still matches the old frame
		// size. Reinstalling it afterwards gives it the resized focus frame's descriptor.
		auto pixelGeometry = frameGeometry().convertTo(CoordinateSystem::Pixel);
		TrackedSharedImageSet::setSize(width, height, flag);
		setFrameGeometry(std::move(pixelGeometry));
	}
	catch (const std::runtime_error& e)
	{
		// With no geometry that can be expressed in pixels there is nothing to preserve, and the
		// frames are resized alone.
		Log::log(4, "", e.what());
		TrackedSharedImageSet::setSize(width, height, flag);
	}
}

Geometry::AlignedBox UltrasoundSweep::boundingBox(bool onlySelected, bool useFan, const Eigen::Matrix4d& transform) const
{
	Geometry::AlignedBox fan;
	try
	{
		fan = frameGeometry().convertTo(CoordinateSystem::Image)->bounds();
	}
	catch (const std::runtime_error&)
	{
		// Without a usable geometry the fan box stays empty.
	}
	// Without a fan in millimetres the frames' rectangles are the best box
	// there is; a box collapsed onto the frame origins would be no box at all.
	if (fan.isEmpty())
		useFan = false;
	// The fan is rarely centred on the frame origin, so each pose is shifted to the fan's centre.
	// A fan box of x -30..30 and y 0..80 gives the shift (0, 40) and half sizes 30 and 40.
	const Eigen::Matrix4d centre = useFan ? translation(fan.center()) : Eigen::Matrix4d::Identity();
	const Eigen::Vector3d fanExtent = useFan ? Eigen::Vector3d(fan.extent()) : Eigen::Vector3d::Zero();

	Geometry::AlignedBox result;
	const int n = size();
	for (int i = 0; i < n; ++i)
	{
		// An empty selection counts as all frames here, so `onlySelected` has no effect until
		// something is selected.
		if (onlySelected && !selection().isSelected(i, Selection::EmptyIsAll))
			continue;
		if (useFan)
			addRectangle(result, transform * matrix(i) * centre, fanExtent.x() / 2.0, fanExtent.y() / 2.0);
		else
			addRectangle(result, transform * matrix(i), sizeX() / 2.0, sizeY() / 2.0);
	}
	return result;
}

Geometry::AlignedBox UltrasoundSweep::bounds() const
{
	std::lock_guard<std::mutex> lock(m_boundsMutex);
	// The flag is cleared before computing: an invalidation that arrives meanwhile sets it again
	// and the next call recomputes. Clearing it afterwards would lose that change.
	if (m_boundsOutOfDate.exchange(false))
		m_bounds = boundingBox(false, true, Eigen::Matrix4d::Identity());
	return m_bounds;
}

void UltrasoundSweep::globalBoundingBox(bool onlySelected, bool useFan, Eigen::Vector3d& centre, Eigen::Vector3d& extent) const
{
	auto box = boundingBox(onlySelected, useFan, Eigen::Matrix4d::Identity());
	// An empty box has no usable centre, so both outputs become zero instead.
	if (box.isEmpty())
	{
		centre.setZero();
		extent.setZero();
		return;
	}
	centre = box.center();
	extent = box.extent();
}

// Blends two directions for z: the path of the frame centres, weighted by how far they spread, and
// the mean frame normal. A long sweep follows its path; a short or single-frame one follows the
// frame normal, as its variance is near 0.
Eigen::Matrix4d UltrasoundSweep::mainAxisTransformation(bool onlySelected, bool useFan) const
{
	const int n = size();
	if (n == 0)
		return Eigen::Matrix4d::Identity();

	Eigen::Matrix4d centreOffset = Eigen::Matrix4d::Identity();
	double w = sizeX();
	double h = sizeY();
	if (useFan)
	{
		Geometry::AlignedBox fan;
		try
		{
			fan = frameGeometry().convertTo(CoordinateSystem::Image)->bounds();
		}
		catch (const std::runtime_error&)
		{
			// As in boundingBox: the frames stand in for a fan without millimetres.
		}
		if (!fan.isEmpty())
		{
			centreOffset = translation(fan.center());
			w = fan.extent().x();
			h = fan.extent().y();
		}
	}

	Eigen::Vector3d sumX = Eigen::Vector3d::Zero();
	Eigen::Vector3d sumNormal = Eigen::Vector3d::Zero();
	std::vector<Eigen::Vector3d> centres;
	for (int i = 0; i < n; ++i)
	{
		if (onlySelected && !selection().isSelected(i, Selection::EmptyIsAll))
			continue;
		const Eigen::Matrix4d m = matrix(i);
		// Normalised, so that scaled matrices do not give some frames more weight than others.
		Eigen::Vector3d a = normalisedIfNonZero(m.block<3, 1>(0, 0));
		Eigen::Vector3d b = normalisedIfNonZero(m.block<3, 1>(0, 1));
		sumX += a;
		sumNormal += a.cross(b);
		// With a fan the path is that of the fan centres, which differs from that of the frame
		// origins when the probe tilts.
		centres.push_back((m * centreOffset).block<3, 1>(0, 3));
	}
	// No frame contributed: there is no axis to speak of.
	if (centres.empty())
		return Eigen::Matrix4d::Identity();

	const PrincipalAxis fit = fitPrincipalAxis(centres);
	// The mean over the frames that contributed; dividing by anything else
	// (such as an empty selection) would tilt or break the blend.
	const Eigen::Vector3d meanNormal = sumNormal / double(centres.size());
	// An eigenvector's sign is arbitrary. This turns the axis to the side of the mean normal, so
	// the two add up rather than cancel.
	const double s = fit.axis.dot(meanNormal) > 0.0 ? 1.0 : -1.0;
	// Half the width times half the height, the scale the variance is measured against. For 40 by
	// 50 this is 500, so a variance of 1000 gives k = 2 and the axis outweighs the normal, whose
	// length is at most 1.
	const double area = w * h * 0.25;
	const double k = area > 0.0 ? s * fit.variance / area : 0.0;

	Eigen::Vector3d z = normalisedIfNonZero(k * fit.axis + meanNormal);
	// Crossing z with the summed x directions, then y with z, yields a right-handed orthogonal
	// frame with x as close to the frames' x as z allows.
	Eigen::Vector3d y = normalisedIfNonZero(z.cross(sumX));
	Eigen::Vector3d x = normalisedIfNonZero(y.cross(z));
	return frameFromAxes(x, y, z, fit.centre);
}

void UltrasoundSweep::localBoundingBox(bool onlySelected, bool useFan, Eigen::Matrix4d& pose, Eigen::Vector3d& extent) const
{
	const Eigen::Matrix4d m = mainAxisTransformation(onlySelected, useFan);
	// Measured in the main axis frame, hence the inverse: an axis-aligned box there is an oriented
	// one in the world.
	auto box = boundingBox(onlySelected, useFan, m.inverse());
	if (box.isEmpty())
	{
		pose = m;
		extent.setZero();
		return;
	}
	// Moves the origin to the box centre, so the box is pose plus extent. A box of z -40..60
	// shifts the pose by 10 along its own z and has extent 100.
	pose = m * translation(box.center());
	extent = box.extent();
}

Eigen::Matrix4d UltrasoundSweep::transformationForAxisAlignment(Selection::NonePolicy none)
{
	const int n = size();
	if (n == 0)
		return Eigen::Matrix4d::Identity();
	Eigen::Vector3d sx = Eigen::Vector3d::Zero();
	Eigen::Vector3d sy = Eigen::Vector3d::Zero();
	int first = -1;
	int last = -1;
	for (int i = 0; i < n; ++i)
	{
		if (!selection().isSelected(i, none))
			continue;
		const Eigen::Matrix4d m = matrix(i);
		// Only the orientation uses every selected frame. The origin is the midpoint of the first
		// and last by index: with 3, 4 and 9 selected, frame 4 has no part in it.
		sx += m.block<3, 1>(0, 0);
		sy += m.block<3, 1>(0, 1);
		if (first < 0)
			first = i;
		last = i;
	}
	if (first < 0)
		return Eigen::Matrix4d::Identity();
	Eigen::Vector3d x = normalisedIfNonZero(sx);
	// x keeps the mean direction exactly; y is rebuilt from z and x because the summed columns
	// need not be perpendicular.
	Eigen::Vector3d z = normalisedIfNonZero(x.cross(sy));
	Eigen::Vector3d y = normalisedIfNonZero(z.cross(x));
	Eigen::Vector3d origin = 0.5 * (matrix(first).block<3, 1>(0, 3) + matrix(last).block<3, 1>(0, 3));
	return frameFromAxes(x, y, z, origin);
}

std::unique_ptr<UltrasoundSweep> UltrasoundSweep::clone(CloneFlags options) const
{
	// Owned at once, so the container is freed if cloneInternal throws. Its constructor has
	// already connected the signals, so components copied in afterwards are followed.
	std::unique_ptr<UltrasoundSweep> copy(createCloneContainer());
	cloneInternal(*copy, options);
	return copy;
}

UltrasoundSweep* UltrasoundSweep::createCloneContainer() const
{
	return new UltrasoundSweep();
}

const TypedImage<unsigned char>* UltrasoundSweep::typed(int index) const
{
	const int n = size();
	if (index == -1)
	{
		if (n == 0)
			return nullptr;
	}
	else if (index < 0 || index >= n)
		return nullptr;
	// A null image passes through as null, like one of another pixel type.
	return dynamic_cast<const TypedImage<unsigned char>*>(mem(index));
}

namespace {

// NaN is not zero, so a slice holding one counts as non-empty although toByte writes it as 0.
template <typename T>
bool isZero(T v)
{
	return v == T(0);
}

template <typename T>
unsigned char toByte(T v)
{
	if constexpr (std::is_same_v<T, unsigned char>)
		return v;
	else
	{
		// Low 8 bits of the value truncated toward zero; out-of-range values
		// (including NaN) are clamped first so that the cast stays defined.
		double d = double(v);
		// True only for NaN, which std::clamp would pass on to an undefined cast.
		if (!(d == d))
			return 0;
		d = std::clamp(d, -2147483648.0, 2147483647.0);
		// Values wrap rather than saturate: 300.7 becomes 300 and then 44, and -1 becomes 255.
		return static_cast<unsigned char>(static_cast<uint32_t>(static_cast<int32_t>(d)) & 0xFFu);
	}
}

}    // namespace

template <typename T>
void UltrasoundSweep::fromVolume(const TypedImage<T>& volume, int axis)
{
	if (axis == 0)
		return;
	const auto& desc = volume.descriptor();
	const int64_t w = desc.width();
	const int64_t h = desc.height();
	const int64_t d = desc.slices();
	const Eigen::Vector3d sp = desc.spacing();

	auto tracking = std::make_unique<TrackingSequence>();
	ImageDescriptor frameDesc;
	bool cut = axis == 1 || axis == 2;
	if (cut)
	{
		// The frame's rows run along the axis that is neither x nor the cut axis; `3 - axis` picks
		// that axis's spacing, 2 for axis 1 and 1 for axis 2.
		const int64_t frameHeight = axis == 1 ? d : h;
		frameDesc = ImageDescriptor(5121, int(w), int(frameHeight), 1, 1);
		frameDesc.setSpacing(Eigen::Vector3d(sp[0], sp[3 - axis], 1.0), desc.isMetric());
	}
	// Minus half the volume's extent along the cut axis. Ten slices 2 mm apart give -10, so slice
	// 0 lies at -10 and slice 9 at 8.
	const double offset = cut ? -(sp[axis] * double(axis == 1 ? h : d)) * 0.5 : 0.0;
	const T* data = volume.pointer();

	// Adds a frame and its pose together, so skipped slices leave no gap between the two
	// sequences. Not to be called once `tracking` has been moved away below.
	auto addFrame = [&](auto&& sample, const Eigen::Matrix4d& pose) {
		auto frame = std::make_shared<TypedImage<unsigned char>>(frameDesc);
		unsigned char* out = frame->pointer();
		const int64_t rows = frameDesc.height();
		for (int64_t r = 0; r < rows; ++r)
			for (int64_t c = 0; c < w; ++c)
				out[r * w + c] = toByte(sample(c, r));
		add(std::make_shared<SharedImage>(std::move(frame)));
		tracking->add(pose);
	};

	if (axis == 2)
	{
		for (int64_t z = 0; z < d; ++z)
		{
			const T* slice = data + z * w * h;
			bool empty = true;
			for (int64_t k = 0; k < w * h && empty; ++k)
				empty = isZero(slice[k]);
			if (empty)
				continue;
			addFrame([&](int64_t c, int64_t r) { return slice[r * w + c]; },
					 translation(Eigen::Vector3d(0.0, 0.0, double(z) * sp[2] + offset)));
		}
	}
	else if (axis == 1)
	{
		Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
		// Maps the frame's y to the volume's z and the frame's normal to -y. Walking y downwards
		// therefore moves along the normal.
		rotation.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
		for (int64_t y = h - 1; y >= 0; --y)
		{
			// Row r of the frame is read from slice r at the fixed y, so neighbouring rows are w *
			// h values apart.
			auto sample = [&](int64_t c, int64_t r) { return data[(r * h + y) * w + c]; };
			bool empty = true;
			for (int64_t r = 0; r < d && empty; ++r)
				for (int64_t c = 0; c < w && empty; ++c)
					empty = isZero(sample(c, r));
			if (empty)
				continue;
			Eigen::Matrix4d pose = rotation;
			pose(1, 3) = double(y) * sp[1] + offset;
			addFrame(sample, pose);
		}
	}

	addTracking(std::move(tracking));
	if (size() > 0 && cut)
	{
		// Set after the frames are in, so that setFrameGeometry finds a focus frame. It replaces
		// whatever geometry the sweep had.
		auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		FrameGeometryUtils::entireImage(*linear, frameDesc);
		setFrameGeometry(std::move(linear));
	}
	setBoundsOutOfDate();
}

// The template's body is visible only here. Another pixel type needs a line here and its extern
// counterpart in the header.
template void UltrasoundSweep::fromVolume<unsigned char>(const TypedImage<unsigned char>&, int);
template void UltrasoundSweep::fromVolume<float>(const TypedImage<float>&, int);

}    // namespace Talvoren::US

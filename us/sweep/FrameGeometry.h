#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Configurable.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/sweep/CoordinateSystem.h"
#include "us/sweep/GlGeometricTransform.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Talvoren {
class Properties;
}

namespace Talvoren::US {

class FrameGeometryLinear;
class FrameGeometryConvex;
class FrameGeometryConvexSteered;
class FrameGeometrySector;
class FrameGeometryCircular;
class FrameGeometryMetadata;

/// Where the valid ultrasound data (the fan) lies in a 2D frame.
///
/// A small value object: handed around as `std::unique_ptr<FrameGeometry>`,
/// copied with `clone`, never shared. Every position and length is expressed in
/// `coordinateSystem()`; angles are in degrees. The fan has a local frame whose
/// origin is `offset()`, whose x axis is lateral and whose y axis runs along the
/// depth away from the probe; only the depth axis follows `isTopDown()`.
///
/// Geometries are persisted only through `FrameGeometryMetadata`, which is why
/// the property-tree interface is not public here.
class FrameGeometry : private Configurable
{
public:
	/// Direction of `transformPoint`.
	enum TransformationMode : int
	{
		/// From the normalised scanline layout, (lateral, axial) each over [0, 1],
		/// to frame coordinates of the geometry.
		PrescanToScanConverted = 0,
		/// The inverse.
		ScanConvertedToPrescan = 1
	};

	/// The editable outline of a fan. Callbacks receive a drag displacement in the
	/// coordinate system other than the geometry's own (pixels for a millimetre
	/// geometry) and write into the geometry that built the fan, which must
	/// outlive the fan.
	struct Fan
	{
		using ChangeCallback = std::function<void(const Eigen::Vector2d&)>;

		struct Edge
		{
			std::vector<Eigen::Vector3d> points;
			/// True when dragging moves the edge along the depth axis.
			bool vertical = false;
			ChangeCallback onChanged;
		};

		struct ControlPoint
		{
			Eigen::Vector3d position = Eigen::Vector3d::Zero();
			ChangeCallback onChanged;
		};

		std::vector<Edge> edges;
		std::vector<ControlPoint> controlPoints;
		/// Box around all edge points, in frame coordinates.
		Geometry::AlignedBox bounds;
	};

	explicit FrameGeometry(CoordinateSystem coordinateSystem);
	FrameGeometry(const FrameGeometry& other);
	FrameGeometry& operator=(const FrameGeometry& other);
	~FrameGeometry() override;

	/// Same kind, the common fields equal (offsets to a relative 1e-7) and the
	/// kind's own values equal, after bringing `other` into this unit system.
	/// Dispatches to the kind's `isEqual`, so that comparing two different kinds
	/// is not ambiguous under C++20's reversed operators.
	bool operator==(const FrameGeometry& other) const { return isEqual(other); }
	bool operator!=(const FrameGeometry& other) const { return !isEqual(other); }

	/// A copy in the other unit system (a plain clone for the own one). Needs a
	/// valid `imgDesc` to change units; throws `std::runtime_error` otherwise.
	virtual std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const;
	virtual std::unique_ptr<FrameGeometry> clone() const = 0;

	/// Maps a point between the normalised scanline layout and frame coordinates.
	virtual Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const = 0;

	/// The GLSL include that maps this fan between the scanline layout and the
	/// frame on the GPU, or null when the kind has none or `imgDescPrescan` is
	/// not valid (logged).
	virtual std::unique_ptr<GlGeometricTransform> glGeometricTransform() const { return nullptr; }

	/// Whether a point, in frame coordinates of the own unit system, lies in the fan.
	virtual bool contains(const Eigen::Vector2d& point) const = 0;

	/// Imaging depth in the own units.
	virtual double depth() const = 0;
	virtual void setDepth(double depth) = 0;
	/// Middle of the fan along its depth.
	virtual Eigen::Vector2d frameCenter() const;

	virtual FrameGeometryLinear* asLinear() { return nullptr; }
	virtual FrameGeometryConvex* asConvex() { return nullptr; }
	virtual FrameGeometryConvexSteered* asConvexSteered() { return nullptr; }
	virtual FrameGeometrySector* asSector() { return nullptr; }
	virtual FrameGeometryCircular* asCircular() { return nullptr; }
	const FrameGeometryLinear* asLinear() const { return const_cast<FrameGeometry*>(this)->asLinear(); }
	const FrameGeometryConvex* asConvex() const { return const_cast<FrameGeometry*>(this)->asConvex(); }
	const FrameGeometryConvexSteered* asConvexSteered() const { return const_cast<FrameGeometry*>(this)->asConvexSteered(); }
	const FrameGeometrySector* asSector() const { return const_cast<FrameGeometry*>(this)->asSector(); }
	const FrameGeometryCircular* asCircular() const { return const_cast<FrameGeometry*>(this)->asCircular(); }
	bool isLinear() const { return asLinear() != nullptr; }
	bool isConvex() const { return asConvex() != nullptr; }
	bool isSector() const { return asSector() != nullptr; }
	bool isCircular() const { return asCircular() != nullptr; }

	/// Same kind and unit system, offsets within `tolerance` (unless ignored) and
	/// the kind's own values within `tolerance` (degrees and lengths alike).
	virtual bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const = 0;

	/// The fan outline in frame coordinates, with a centre handle at `offset`
	/// that moves the whole fan.
	virtual Fan createFan();

	CoordinateSystem coordinateSystem() const { return m_coordinateSystem; }
	const Eigen::Vector2d& offset() const { return m_offset; }
	void setOffset(const Eigen::Vector2d& offset) { m_offset = offset; }
	bool isTopDown() const { return m_isTopDown; }
	void setTopDown(bool topDown) { m_isTopDown = topDown; }
	OrientationIndicatorPosition indicatorPos() const { return m_indicatorPosition; }
	void setIndicatorPos(OrientationIndicatorPosition position) { m_indicatorPosition = position; }
	const ImageDescriptor& imgDesc() const { return m_imgDesc; }
	/// Warns when a millimetre geometry is given a non-metric descriptor.
	void setImgDesc(const ImageDescriptor& desc);
	const ImageDescriptor& imgDescPrescan() const { return m_imgDescPrescan; }
	void setImgDescPrescan(const ImageDescriptor& desc) { m_imgDescPrescan = desc; }

	/// Box around the fan's edges in frame coordinates.
	Geometry::AlignedBox bounds() const;

	/// Places the fan's local frame in the frame: mirrors y, and z with it so the
	/// rotation block keeps determinant +1.
	Eigen::Matrix4d transformation() const;

protected:
	friend class FrameGeometryMetadata;

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	/// The base compares the common fields only: same dynamic type, offsets,
	/// orientation, indicator and `imgDesc`; not the unit system or `imgDescPrescan`.
	virtual bool isEqual(const FrameGeometry& other) const;

	/// The fan in the local frame as homogeneous points (x, y, w): w = 1 adds
	/// `offset`, w = 0 marks a point already placed that is only mirrored.
	virtual Fan createFanImpl() = 0;

	/// Factor that turns a length in the other unit system into the own one.
	Eigen::Vector2d conversionSpacing() const;
	/// Turns a drag displacement into (lateral, depth) changes in the own units.
	Eigen::Matrix2d localCoordinateFrame() const;
	/// +1 for a top-down geometry, -1 otherwise.
	double depthSign() const { return m_isTopDown ? 1.0 : -1.0; }
	/// The centre handle: moves the whole fan.
	void onCenterChanged(Eigen::Vector2d displacement);

	/// Brings `other` into this geometry's unit system for comparison. Returns
	/// null when it cannot be converted; `holder` keeps a converted copy alive.
	const FrameGeometry* comparableGeometry(const FrameGeometry& other, std::unique_ptr<FrameGeometry>& holder) const;
	/// Whether the offsets of two geometries lie within `tolerance` (Euclidean).
	bool offsetsWithin(const FrameGeometry& other, double tolerance) const;

private:
	Eigen::Vector2d m_offset = Eigen::Vector2d::Zero();
	bool m_isTopDown = true;
	OrientationIndicatorPosition m_indicatorPosition = OrientationIndicatorPosition::Left;
	CoordinateSystem m_coordinateSystem;
	ImageDescriptor m_imgDesc;
	ImageDescriptor m_imgDescPrescan;
};

}    // namespace Talvoren::US

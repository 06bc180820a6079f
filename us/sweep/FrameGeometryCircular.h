#pragma once

#include "us/sweep/FrameGeometry.h"

namespace Talvoren::US {

/// A ring (or, with `shortRadius` 0, a disc) centred on `offset`: everything
/// between an inner and an outer circle. It has no scanline layout, so
/// `transformPoint` only reports that and returns its input.
class FrameGeometryCircular : public FrameGeometry
{
public:
	explicit FrameGeometryCircular(CoordinateSystem coordinateSystem);

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const override;
	std::unique_ptr<FrameGeometry> clone() const override;
	Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const override;
	bool contains(const Eigen::Vector2d& point) const override;
	/// The outer diameter.
	double depth() const override { return 2.0 * m_longRadius; }
	Eigen::Vector2d frameCenter() const override { return offset(); }
	void setDepth(double depth) override { m_longRadius = depth / 2.0; }
	FrameGeometryCircular* asCircular() override { return this; }
	using FrameGeometry::asCircular;
	bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const override;

	double shortRadius() const { return m_shortRadius; }
	void setShortRadius(double radius) { m_shortRadius = radius; }
	double longRadius() const { return m_longRadius; }
	void setLongRadius(double radius) { m_longRadius = radius; }

protected:
	bool isEqual(const FrameGeometry& other) const override;
	Fan createFanImpl() override;

	/// A quarter of one circle was dragged. `axis` 0 for the quarters facing ±x,
	/// 1 for ±y; `sign` turns the displacement into growth away from the centre.
	void onEdgeChanged(Eigen::Vector2d displacement, bool outer, int axis, int sign);

private:
	double m_shortRadius = 0.0;
	double m_longRadius = 0.0;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/display/GlAnnotation.h"
#include "us/sweep/FrameGeometry.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren {
class SignalConnection;
namespace GL {
class VertexBuffer;
}
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// The fan outline of every n-th frame of a sweep, each at its frame's
/// tracked pose, for 3D views; optionally with lines that join the first
/// point of each edge across the frames.
///
/// The geometry is read from the sweep in the constructor and in
/// `updatePoints`; the poses and the number of frames on every draw, so a
/// live ring buffer whose frames come and go is drawn as it is now. Once the
/// sweep is deleted the wireframe draws nothing.
class GlFanWireframe : public GlAnnotation
{
public:
	/// The sweep is not owned. A sweep without frames and without a geometry
	/// gives an empty fan until `updatePoints`; a pixel geometry without a
	/// valid descriptor throws std::runtime_error.
	explicit GlFanWireframe(UltrasoundSweep& sweep);
	~GlFanWireframe() override;

	/// Re-reads the sweep's geometry; a failure throws and keeps the old fan.
	void updatePoints();

	/// Frame indices drawn, both inclusive; clipped to the sweep's frames when drawn.
	void setRange(int first, int last);
	int first() const { return m_first; }
	int last() const { return m_last; }
	/// Frames left out between two drawn frames; negative counts as 0.
	void updateSkipFrames(int skip);
	int skipFrames() const { return m_skip; }
	void setConnectSlices(bool connect) { m_connectSlices = connect; }
	bool connectSlices() const { return m_connectSlices; }

	using GlAnnotation::setColor;
	/// RGB from the first three components, the opacity from the fourth.
	void setColor(const Eigen::Vector4d& rgba);

	/// Null while the sweep has neither frames nor a geometry.
	const FrameGeometry* geometry() const { return m_geometry.get(); }
	const FrameGeometry::Fan& fan() const { return m_fan; }
	/// The geometry's descriptor (an invalid one without geometry).
	const ImageDescriptor& imgDesc() const;
	/// The sweep, or null once it was deleted.
	const UltrasoundSweep* sweep() const { return m_sweep; }

	void draw(const GlView& view) override;
	/// One fan's box in frame coordinates, whatever the poses.
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlFanWireframe"; }

protected:
	unsigned primitive() const override;

private:
	UltrasoundSweep* m_sweep;
	std::shared_ptr<SignalConnection> m_deletedConnection;
	std::unique_ptr<FrameGeometry> m_geometry;
	FrameGeometry::Fan m_fan;
	int m_skip = 0;
	int m_first = 0;
	int m_last = -1;
	bool m_connectSlices = false;
	std::unique_ptr<GL::VertexBuffer> m_buffer;
	void* m_bufferContext = nullptr;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/display/GlObject.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {

class PointCloud;
namespace GL {
class ProgramCache;
class VertexBuffer;
}

/// Draws a point cloud as round points in 2D and 3D views: lit by a head
/// light through the points' normals (when the cloud has them), coloured per
/// point or in one colour.
///
/// Material modes: 0 unlit in the one colour, 1 lit in the one colour, 2 lit
/// in the points' own colours (the one colour where the cloud has none).
/// The object does not own the cloud; the cloud must outlive it, or be
/// replaced with `setPointCloud(nullptr)` first.
class GlPointCloud : public GlObject
{
public:
	/// `ownCopy`: keep a copy of the cloud instead of referring to it.
	explicit GlPointCloud(const PointCloud* cloud = nullptr, bool ownCopy = false);
	~GlPointCloud() override;

	void setPointCloud(const PointCloud* cloud);
	const PointCloud* pointCloud() const { return m_cloud; }
	/// The cloud's points changed: they are sent to the GPU again.
	void pointCloudChanged() { m_stale = true; }

	/// Colours per point, used in place of the cloud's own; empty: the cloud's.
	/// A list of another length than the cloud's points is ignored.
	void setColors(std::vector<Eigen::Vector3d> colors);
	const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
	const Eigen::Vector3d& color() const { return m_color; }
	void setColor(const Eigen::Vector3d& rgb)
	{
		m_color = rgb.cwiseMax(0.0).cwiseMin(1.0);
		m_stale = true;
	}
	int materialMode() const { return m_materialMode; }
	void setMaterialMode(int mode)
	{
		m_materialMode = mode < 0 || mode > 2 ? 2 : mode;
		m_stale = true;
	}
	/// Diameter of the points in pixels.
	double pointSize() const { return m_pointSize; }
	void setPointSize(double pixels) { m_pointSize = pixels > 1.0 ? pixels : 1.0; }

	void draw(const GlView& view) override;
	Geometry::AlignedBox bounds() const override;
	std::string typeName() const override { return "GlPointCloud"; }

private:
	void upload();

	const PointCloud* m_cloud = nullptr;
	std::unique_ptr<PointCloud> m_copy;
	std::vector<Eigen::Vector3d> m_colors;
	Eigen::Vector3d m_color{1.0, 1.0, 0.0};
	int m_materialMode = 2;
	double m_pointSize = 4.0;
	bool m_stale = true;
	std::unique_ptr<GL::ProgramCache> m_programs;
	std::unique_ptr<GL::VertexBuffer> m_buffer;
	void* m_bufferContext = nullptr;
};

}    // namespace Talvoren

#pragma once

#include "sdk/display/GlObject.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren {

class Mesh;

namespace GL {
class ProgramCache;
class VertexBuffer;
}    // namespace GL

/// A mesh drawn as a lit surface in 3D views (other views leave it out): a
/// head light at the camera, ambient, diffuse and specular terms.
///
/// The mesh is not owned; it must outlive the object or be replaced first
/// (`setMesh(nullptr)`). The object's `matrix()` is applied after the
/// mesh's own `matrixToWorld`. Triangles are shaded flat with their face
/// normals when `useFaceNormals` is set or the mesh has no vertex normals,
/// smoothly with the vertex normals otherwise.
class GlMesh : public GlObject
{
public:
	/// How the colour is used. 0 `ColorMaterial`: the colour is the ambient
	/// and diffuse reflectance, the highlights are white (the usual look of
	/// a solid model). 1 `Unlit`: the colour as it is, without shading.
	enum MaterialMode : int
	{
		ColorMaterial = 0,
		Unlit = 1
	};

	GlMesh();
	~GlMesh() override;

	/// Shows another mesh (null: nothing); the GPU copy is made on the next draw.
	void setMesh(const Mesh* mesh);
	const Mesh* mesh() const { return m_mesh; }
	/// The mesh's vertices or normals changed: rebuild the GPU copy on the next draw.
	void meshChanged() { m_stale = true; }

	const Eigen::Vector3d& color() const { return m_color; }
	void setColor(const Eigen::Vector3d& rgb) { m_color = rgb.cwiseMax(0.0).cwiseMin(1.0); }
	double alpha() const { return m_alpha; }
	void setAlpha(double alpha) { m_alpha = alpha < 0.0 ? 0.0 : (alpha > 1.0 ? 1.0 : alpha); }
	int materialMode() const { return m_materialMode; }
	/// Values other than 0 and 1 are taken as 0.
	void setMaterialMode(int mode) { m_materialMode = mode == Unlit ? Unlit : ColorMaterial; }
	/// Lighting on or off (off draws the colour flat); facing 0 lights both
	/// sides of every triangle, 1 only the side its winding faces.
	void setLighting(bool enabled, int facing = 0)
	{
		m_lighting = enabled;
		m_facing = facing == 1 ? 1 : 0;
	}
	bool lighting() const { return m_lighting; }
	int lightFacing() const { return m_facing; }
	/// 0 (broad, dull highlights) … 1 (small, sharp ones).
	double shininess() const { return m_shininess; }
	void setShininess(double shininess) { m_shininess = shininess < 0.0 ? 0.0 : (shininess > 1.0 ? 1.0 : shininess); }
	bool useFaceNormals() const { return m_useFaceNormals; }
	void setUseFaceNormals(bool on);

	void draw(const GlView& view) override;
	/// The mesh's box in the world, through both matrices.
	Geometry::AlignedBox bounds() const override;
	int drawPass() const override { return m_alpha < 1.0 ? TranslucentPass : OpaquePass; }
	std::string typeName() const override { return "GlMesh"; }

private:
	void upload();

	const Mesh* m_mesh = nullptr;
	Eigen::Vector3d m_color{0.7, 0.7, 0.7};
	double m_alpha = 1.0;
	int m_materialMode = ColorMaterial;
	bool m_lighting = true;
	int m_facing = 0;
	double m_shininess = 0.5;
	bool m_useFaceNormals = false;
	bool m_stale = true;
	std::unique_ptr<GL::ProgramCache> m_programs;
	std::unique_ptr<GL::VertexBuffer> m_buffer;
	void* m_bufferContext = nullptr;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/lib/Data.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {

/// A triangle mesh in world coordinates (millimetres): vertices, faces as
/// triples of vertex indices, and the normals computed from them.
///
/// `matrixToWorld` places the mesh like any data; the vertices are in the
/// mesh's own coordinates.
class Mesh : public Data
{
public:
	/// How `computeVertexNormals` weighs the normals of the faces around a
	/// vertex. Weighting 3 is the usual choice for display: each face counts
	/// by its area times its angle at the vertex, so that neither long thin
	/// triangles nor many small ones tilt the shading.
	enum NormalWeighting : int
	{
		EqualWeights = 0,    ///< every face the same
		ByArea = 1,          ///< by the face's area
		ByAngle = 2,         ///< by the face's angle at the vertex
		ByAreaAndAngle = 3   ///< by area times angle
	};

	Mesh() = default;
	Mesh(const Mesh& other);
	~Mesh() override;

	Kind kind() const override { return PolygonMesh; }

	/// A mesh from flat arrays: three coordinates per vertex and three
	/// vertex indices per face. Throws std::invalid_argument when the array
	/// lengths are not multiples of three, a coordinate is not finite or an
	/// index is out of range.
	static std::unique_ptr<Mesh> createFromArrays(const std::vector<double>& vertices, const std::vector<int>& faceVertexIndices);
	/// The same from points and triangles.
	static std::unique_ptr<Mesh> createFromArrays(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);

	int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
	int numberOfFaces() const { return static_cast<int>(m_faces.size()); }
	const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
	const std::vector<Eigen::Vector3i>& faces() const { return m_faces; }
	const Eigen::Vector3d& vertex(int i) const { return m_vertices[static_cast<size_t>(i)]; }
	const Eigen::Vector3i& face(int i) const { return m_faces[static_cast<size_t>(i)]; }

	/// Unit normals, one per face (counter-clockwise winding faces the
	/// viewer); empty until computed. A degenerate face gets a zero normal.
	const std::vector<Eigen::Vector3d>& faceNormals() const { return m_faceNormals; }
	void computeFaceNormals();
	/// Unit normals, one per vertex; empty until computed.
	const std::vector<Eigen::Vector3d>& vertexNormals() const { return m_vertexNormals; }
	/// Weighting: a `NormalWeighting` value (others are taken as 0).
	void computeVertexNormals(int weighting = ByAreaAndAngle);

	/// Turns every face over (swaps its second and third vertex) and drops
	/// computed normals.
	void reverseFaces();

	/// The box around the vertices in the mesh's own coordinates.
	Geometry::AlignedBox bounds() const;
	/// The enclosed volume in mm³ (positive when the faces wind
	/// counter-clockwise seen from outside); meaningful for closed meshes.
	double volume() const;
	/// Whether every edge belongs to exactly two faces, once in each direction.
	bool isClosed() const;

	bool operator==(const Mesh& other) const;

private:
	std::vector<Eigen::Vector3d> m_vertices;
	std::vector<Eigen::Vector3i> m_faces;
	std::vector<Eigen::Vector3d> m_faceNormals;
	std::vector<Eigen::Vector3d> m_vertexNormals;
};

}    // namespace Talvoren

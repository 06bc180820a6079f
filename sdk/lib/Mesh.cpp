/*
 * Builds triangle meshes from checked arrays and derives normals, bounds, volume and closedness
 * from them. Both createFromArrays overloads end in the one taking points and triangles, where
 * coordinates and indices are checked; later methods rely on that and look up vertices without
 * bounds checks. Normals are filled on request, and reverseFaces empties them because they depend
 * on the winding.
 */
#include "sdk/lib/Mesh.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace Talvoren {

Mesh::Mesh(const Mesh& other)
	: Data(other)
	, m_vertices(other.m_vertices)
	, m_faces(other.m_faces)
	, m_faceNormals(other.m_faceNormals)
	, m_vertexNormals(other.m_vertexNormals)
{
}

Mesh::~Mesh()
{
	// Emitted in this destructor's body, while the vertices and faces still exist; members and
	// base are destroyed afterwards.
	emitDeleted();
}

std::unique_ptr<Mesh> Mesh::createFromArrays(const std::vector<double>& vertices, const std::vector<int>& faceVertexIndices)
{
	if (vertices.size() % 3 != 0)
		throw std::invalid_argument(fmt::format("A mesh needs three coordinates per vertex, but {} were given.", vertices.size()));
	if (faceVertexIndices.size() % 3 != 0)
		throw std::invalid_argument(fmt::format("A mesh needs three vertex indices per face, but {} were given.", faceVertexIndices.size()));
	std::vector<Eigen::Vector3d> points(vertices.size() / 3);
	for (size_t i = 0; i < points.size(); ++i)
		points[i] = Eigen::Vector3d(vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]);
	std::vector<Eigen::Vector3i> faces(faceVertexIndices.size() / 3);
	for (size_t i = 0; i < faces.size(); ++i)
		faces[i] = Eigen::Vector3i(faceVertexIndices[3 * i], faceVertexIndices[3 * i + 1], faceVertexIndices[3 * i + 2]);
	return createFromArrays(std::move(points), std::move(faces));
}

std::unique_ptr<Mesh> Mesh::createFromArrays(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
{
	for (size_t i = 0; i < vertices.size(); ++i)
		if (!vertices[i].allFinite())
			throw std::invalid_argument(fmt::format("Vertex {} of the mesh has a coordinate that is not a finite number.", i));
	const int count = static_cast<int>(vertices.size());
	for (size_t i = 0; i < faces.size(); ++i)
		for (int k = 0; k < 3; ++k)
			if (faces[i][k] < 0 || faces[i][k] >= count)
				throw std::invalid_argument(
					fmt::format("Face {} of the mesh refers to vertex {}, but the mesh has {} vertices.", i, faces[i][k], count));
	// The mesh is built once the checks have passed, so a refused input leaves no half-filled
	// object.
	auto mesh = std::make_unique<Mesh>();
	mesh->m_vertices = std::move(vertices);
	mesh->m_faces = std::move(faces);
	return mesh;
}

void Mesh::computeFaceNormals()
{
	m_faceNormals.assign(m_faces.size(), Eigen::Vector3d::Zero());
	for (size_t i = 0; i < m_faces.size(); ++i)
	{
		const Eigen::Vector3i& f = m_faces[i];
		// The order of the corners sets the direction: (0,0,0), (1,0,0), (0,1,0) gives +z.
		// Coinciding or collinear corners give length 0 and keep the zero assigned above.
		const Eigen::Vector3d n = (vertex(f[1]) - vertex(f[0])).cross(vertex(f[2]) - vertex(f[0]));
		if (n.norm() > 0.0)
			m_faceNormals[i] = n.normalized();
	}
}

void Mesh::computeVertexNormals(int weighting)
{
	m_vertexNormals.assign(m_vertices.size(), Eigen::Vector3d::Zero());
	for (const Eigen::Vector3i& f : m_faces)
	{
		const Eigen::Vector3d cross = (vertex(f[1]) - vertex(f[0])).cross(vertex(f[2]) - vertex(f[0]));
		const double doubleArea = cross.norm();
		if (doubleArea <= 0.0)
			continue;
		const Eigen::Vector3d unit = cross / doubleArea;
		for (int k = 0; k < 3; ++k)
		{
			double weight = 1.0;
			// With legs 3 and 4 at a right angle, doubleArea is 12 and the area 6; ByAreaAndAngle
			// then weighs that corner by 6 · π/2, about 9.42.
			if (weighting == ByArea || weighting == ByAreaAndAngle)
				weight *= 0.5 * doubleArea;
			if (weighting == ByAngle || weighting == ByAreaAndAngle)
			{
				const Eigen::Vector3d a = vertex(f[(k + 1) % 3]) - vertex(f[k]);
				const Eigen::Vector3d b = vertex(f[(k + 2) % 3]) - vertex(f[k]);
				// atan2 gives the angle from 0 to π without normalising a and b, and avoids acos,
				// which fails when rounding pushes its argument past 1.
				weight *= std::atan2(a.cross(b).norm(), a.dot(b));
			}
			m_vertexNormals[static_cast<size_t>(f[k])] += weight * unit;
		}
	}
	// Vertices that no usable face touches, or whose contributions cancel out, keep a zero normal.
	for (Eigen::Vector3d& n : m_vertexNormals)
		if (n.norm() > 0.0)
			n.normalize();
}

void Mesh::reverseFaces()
{
	for (Eigen::Vector3i& f : m_faces)
		std::swap(f[1], f[2]);
	m_faceNormals.clear();
	m_vertexNormals.clear();
}

Geometry::AlignedBox Mesh::bounds() const
{
	Geometry::AlignedBox box;
	for (const Eigen::Vector3d& v : m_vertices)
		box.addPoint(v);
	return box;
}

double Mesh::volume() const
{
	// Divergence theorem: the sum of the signed tetrahedra from the origin.
	double sum = 0.0;
	// Each term is six times a signed tetrahedron volume: corners at distance 1 on the three axes
	// give 1, so 1/6 after the division. For an open mesh the sum depends on where the origin
	// lies.
	for (const Eigen::Vector3i& f : m_faces)
		sum += vertex(f[0]).dot(vertex(f[1]).cross(vertex(f[2])));
	return sum / 6.0;
}

bool Mesh::isClosed() const
{
	// Edges are counted by direction: face (0, 1, 2) adds 0→1, 1→2 and 2→0. A lone triangle fails
	// because 1→0 is missing; a count of 2 means that two faces run along the edge in the same
	// direction.
	std::map<std::pair<int, int>, int> directed;
	for (const Eigen::Vector3i& f : m_faces)
		for (int k = 0; k < 3; ++k)
			++directed[{f[k], f[(k + 1) % 3]}];
	if (directed.empty())
		return false;
	for (const auto& [edge, count] : directed)
	{
		if (count != 1)
			return false;
		const auto opposite = directed.find({edge.second, edge.first});
		if (opposite == directed.end() || opposite->second != 1)
			return false;
	}
	return true;
}

bool Mesh::operator==(const Mesh& other) const
{
	// Compares exactly and in order, so the same surface with renumbered vertices or a rotated
	// face triple is unequal. Normals, name and pose do not count.
	return m_vertices == other.m_vertices && m_faces == other.m_faces;
}

}    // namespace Talvoren

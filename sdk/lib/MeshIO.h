#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Talvoren {

class Mesh;

/// Reading and writing meshes as Wavefront OBJ text.
///
/// Read: vertices ("v x y z", further numbers ignored) and faces ("f" with
/// two or more vertex references of the forms "i", "i/t", "i//n" and
/// "i/t/n"; polygons are cut into a fan of triangles). Indices count from 1;
/// negative ones count back from the last vertex read so far (-1 is that
/// vertex). Normals, texture coordinates, groups, materials and other
/// statements are passed over. OBJ files are outside input: the counts are
/// capped (`maxVertices`, `maxFaces`), every index is checked, coordinates
/// must be finite numbers, and any fault gives a message naming the line
/// and no mesh.
///
/// Written: a comment line, then "v x y z" per vertex with the shortest text
/// that reads back to the same double, then "f a b c" per face (from 1), so
/// a written mesh reads back equal.
namespace MeshIO {

/// At most this many vertices are read.
constexpr std::int64_t maxVertices = 16'000'000;
/// At most this many triangles are made (after cutting polygons).
constexpr std::int64_t maxFaces = 32'000'000;

/// The mesh of OBJ text; `name` (a path or resource name) names it in
/// messages and becomes the mesh's name (its file name without extension).
/// Null with `error` saying why.
std::unique_ptr<Mesh> load(std::string_view bytes, const std::string& name, std::string* error = nullptr);
/// The mesh of an OBJ file; null with `error` saying why.
std::unique_ptr<Mesh> load(const std::filesystem::path& path, std::string* error = nullptr);

/// The OBJ text of a mesh.
std::string toObj(const Mesh& mesh);
/// Writes the OBJ text; false with `error` saying why. A file that existed
/// is only replaced once the new one is complete.
bool save(const Mesh& mesh, const std::filesystem::path& path, std::string* error = nullptr);

}    // namespace MeshIO

}    // namespace Talvoren

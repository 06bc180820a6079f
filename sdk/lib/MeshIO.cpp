/*
 * Reads and writes triangle meshes as Wavefront OBJ text. Loading from a path checks the size,
 * reads the bytes and hands them to the text loader, which goes line by line, splits polygons into
 * triangles and builds the mesh once the indices are known to be in range. Saving formats the
 * whole mesh in memory before the writer gets it. Refused input and failed writes come back as a
 * null or false result with an optional error text.
 */
#include "sdk/lib/MeshIO.h"

#include "sdk/lib/Mesh.h"
#include "sdk/lib/SafeFileWriter.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace Talvoren::MeshIO {

namespace {

/// Files above this size are refused before reading: far more than the
/// count limits allow in any sensible layout.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{4} << 30;

// Always returns false, so a caller can set the message and return in one statement; a null error
// drops the message.
bool fail(std::string* error, std::string message)
{
	if (error)
		*error = std::move(message);
	return false;
}

// The line feed is left out because load cuts the text there; the carriage return is included so
// that CRLF line ends parse alike.
bool isSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The results are views into the buffer behind line and hold no text of their own, so they must
// not outlive it.
std::vector<std::string_view> tokens(std::string_view line)
{
	std::vector<std::string_view> result;
	size_t i = 0;
	while (i < line.size())
	{
		while (i < line.size() && isSpace(line[i]))
			++i;
		const size_t start = i;
		while (i < line.size() && !isSpace(line[i]))
			++i;
		// Trailing blanks leave i equal to start and must not add an empty token.
		if (i > start)
			result.push_back(line.substr(start, i - start));
	}
	return result;
}

bool parseDouble(std::string_view text, double& value)
{
	// from_chars accepts no leading plus sign, so one is dropped first.
	if (!text.empty() && text.front() == '+')
		text.remove_prefix(1);
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
	// The end check refuses trailing text such as "1.5x"; isfinite is needed because from_chars
	// also parses "inf" and "nan".
	return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool parseInt(std::string_view text, std::int64_t& value)
{
	if (!text.empty() && text.front() == '+')
		text.remove_prefix(1);
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
	// A number too large for 64 bits sets ec and is refused too.
	return ec == std::errc() && end == text.data() + text.size();
}

std::string meshName(const std::string& name)
{
	// The folder and the last extension go: "scans/hull.v2.obj" becomes "hull.v2".
	std::string stem = std::filesystem::path(name).stem().string();
	// If the stem holds nothing but colons, find_first_not_of returns npos and erase empties the
	// name.
	if (!stem.empty() && stem.front() == ':')
		stem.erase(0, stem.find_first_not_of(":/"));
	return stem;
}

/// One OBJ face vertex reference ("i", "i/t", "i//n", "i/t/n") as a raw
/// index: positive from 1, or negative back from the vertices read so far.
bool vertexReference(std::string_view token, std::int64_t& index)
{
	const size_t slash = token.find('/');
	const std::string_view head = token.substr(0, slash);
	if (!parseInt(head, index) || index == 0)
		return false;
	if (slash == std::string_view::npos)
		return true;
	// The texture and normal parts must be numbers where present.
	std::string_view rest = token.substr(slash + 1);
	const size_t second = rest.find('/');
	std::int64_t unused = 0;
	const std::string_view texture = rest.substr(0, second);
	if (!texture.empty() && !parseInt(texture, unused))
		return false;
	if (second == std::string_view::npos)
		return true;
	const std::string_view normal = rest.substr(second + 1);
	// An empty normal part passes only after a texture part: "3/1/" is accepted, "3//" is not.
	return normal.empty() ? texture.empty() == false : parseInt(normal, unused);
}

}    // namespace

std::unique_ptr<Mesh> load(std::string_view bytes, const std::string& name, std::string* error)
{
	auto refuse = [&](std::string why) {
		fail(error, fmt::format("Cannot read the mesh '{}': {}", name, why));
		return nullptr;
	};
	if (bytes.find('\0') != std::string_view::npos)
		return refuse("it is not a text file (it holds zero bytes), so it is no Wavefront OBJ file.");

	std::vector<Eigen::Vector3d> vertices;
	std::vector<Eigen::Vector3i> faces;
	// Positive indices may refer to vertices further down the file; they
	// are checked once every vertex is known.
	std::vector<std::pair<std::int64_t, std::int64_t>> forwardChecks;    // (face, line)
	std::int64_t lineNumber = 0;
	size_t position = 0;
	while (position < bytes.size())
	{
		size_t end = bytes.find('\n', position);
		if (end == std::string_view::npos)
			end = bytes.size();
		std::string_view line = bytes.substr(position, end - position);
		// After a last line without a line feed this is bytes.size() + 1, which still ends the
		// loop.
		position = end + 1;
		++lineNumber;
		if (const size_t hash = line.find('#'); hash != std::string_view::npos)
			line = line.substr(0, hash);
		const auto words = tokens(line);
		if (words.empty())
			continue;
		const std::string_view keyword = words.front();
		if (keyword == "v")
		{
			// The keyword counts as a word, so 4 means three coordinates; further words on the
			// line are ignored.
			if (words.size() < 4)
				return refuse(fmt::format("line {}: a vertex needs three coordinates.", lineNumber));
			if (static_cast<std::int64_t>(vertices.size()) >= maxVertices)
				return refuse(fmt::format("line {}: more than {} vertices.", lineNumber, maxVertices));
			Eigen::Vector3d v;
			for (int k = 0; k < 3; ++k)
				if (!parseDouble(words[static_cast<size_t>(k) + 1], v[k]))
					return refuse(fmt::format("line {}: the coordinate \"{}\" is not a finite number.", lineNumber, words[static_cast<size_t>(k) + 1]));
			vertices.push_back(v);
		}
		else if (keyword == "f")
		{
			if (words.size() < 4)
				return refuse(fmt::format("line {}: a face needs at least three vertices.", lineNumber));
			std::vector<std::int64_t> polygon;
			bool forward = false;
			for (size_t k = 1; k < words.size(); ++k)
			{
				std::int64_t index = 0;
				if (!vertexReference(words[k], index))
					return refuse(fmt::format("line {}: \"{}\" is no vertex reference.", lineNumber, words[k]));
				const auto count = static_cast<std::int64_t>(vertices.size());
				if (index < 0)
				{
					if (index < -count)
						return refuse(fmt::format("line {}: the relative index {} reaches before the first vertex ({} read so far).", lineNumber,
						                          index, count));
					// With 8 vertices read, -1 becomes 7, the zero-based index of the latest one.
					index = count + index;
				}
				else
				{
					// Checked here, before the index is narrowed to int for the face.
					if (index > maxVertices)
						return refuse(fmt::format("line {}: the index {} is beyond any vertex.", lineNumber, index));
					index -= 1;
					// One index not read yet marks the whole polygon for the check at the end.
					// With 3 vertices read, "f 1 2 9" stores 8 and is marked; if the file ends
					// with 8 vertices, 8 >= 8 refuses it.
					forward = forward || index >= count;
				}
				polygon.push_back(index);
			}
			// A polygon of n corners gives n - 2 triangles; counting them before they are added
			// keeps faces within maxFaces.
			const auto triangles = static_cast<std::int64_t>(polygon.size()) - 2;
			if (static_cast<std::int64_t>(faces.size()) + triangles > maxFaces)
				return refuse(fmt::format("line {}: more than {} faces.", lineNumber, maxFaces));
			// Splits the polygon as a fan around its first corner, keeping the winding: "f 1 2 3
			// 4" gives (0, 1, 2) and (0, 2, 3).
			for (std::int64_t k = 1; k + 1 < static_cast<std::int64_t>(polygon.size()); ++k)
			{
				if (forward)
					forwardChecks.emplace_back(static_cast<std::int64_t>(faces.size()), lineNumber);
				faces.emplace_back(static_cast<int>(polygon[0]), static_cast<int>(polygon[static_cast<size_t>(k)]),
				                   static_cast<int>(polygon[static_cast<size_t>(k) + 1]));
			}
		}
		// Normals, texture coordinates, groups, smoothing, materials, lines
		// and free-form statements do not change the triangles.
	}
	// Unmarked faces need no second look, because vertices only grows while the lines are read.
	for (const auto& [face, lineOfFace] : forwardChecks)
		for (int k = 0; k < 3; ++k)
			if (faces[static_cast<size_t>(face)][k] >= static_cast<int>(vertices.size()))
				return refuse(fmt::format("line {}: the index {} is beyond the last vertex ({} in the file).", lineOfFace,
				                          faces[static_cast<size_t>(face)][k] + 1, vertices.size()));
	if (vertices.empty())
		return refuse("it holds no vertex, so it is no Wavefront OBJ mesh.");
	if (faces.empty())
		return refuse("it holds vertices but no face.");
	// createFromArrays throws for non-finite coordinates and bad indices; both were refused above,
	// so such input ends in the error text instead of an exception.
	auto mesh = Mesh::createFromArrays(std::move(vertices), std::move(faces));
	mesh->setName(meshName(name));
	return mesh;
}

std::unique_ptr<Mesh> load(const std::filesystem::path& path, std::string* error)
{
	std::error_code ec;
	// This overload reports a missing or unreadable file through ec instead of throwing.
	const auto size = std::filesystem::file_size(path, ec);
	if (ec)
	{
		fail(error, fmt::format("Cannot read the mesh '{}': {}.", path.string(), ec.message()));
		return nullptr;
	}
	if (size > kMaxFileBytes)
	{
		fail(error, fmt::format("Cannot read the mesh '{}': the file has {} bytes, more than a mesh file may have.", path.string(), size));
		return nullptr;
	}
	std::ifstream in(path, std::ios::binary);
	std::string bytes(static_cast<size_t>(size), '\0');
	// A file that shrank after its size was taken makes read fall short and fail. An empty file
	// passes here and is refused later for having no vertex.
	if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
	{
		fail(error, fmt::format("Cannot read the mesh '{}': the file cannot be read.", path.string()));
		return nullptr;
	}
	return load(bytes, path.string(), error);
}

// Vertices are written in the mesh's own coordinates; matrixToWorld and the normals are left out,
// so they do not survive a save and load.
std::string toObj(const Mesh& mesh)
{
	fmt::memory_buffer out;
	fmt::format_to(std::back_inserter(out), "# mesh \"{}\": {} vertices, {} triangles\n", mesh.name(), mesh.numberOfVertices(),
	               mesh.numberOfFaces());
	// fmt's default format prints the shortest digits that parse back to the same double, so
	// coordinates keep their exact values.
	for (const Eigen::Vector3d& v : mesh.vertices())
		fmt::format_to(std::back_inserter(out), "v {} {} {}\n", v.x(), v.y(), v.z());
	// OBJ counts vertices from 1, the mesh from 0.
	for (const Eigen::Vector3i& f : mesh.faces())
		fmt::format_to(std::back_inserter(out), "f {} {} {}\n", f[0] + 1, f[1] + 1, f[2] + 1);
	return fmt::to_string(out);
}

bool save(const Mesh& mesh, const std::filesystem::path& path, std::string* error)
{
	SafeFileWriter writer(path);
	// The chain stops at the first failing step, so commit runs only after open and write have
	// succeeded, and the error is read right after the failure.
	if (!writer.open() || !writer.write(toObj(mesh)) || !writer.commit())
		return fail(error, fmt::format("Cannot write the mesh '{}': {}", path.string(), writer.error()));
	return true;
}

}    // namespace Talvoren::MeshIO

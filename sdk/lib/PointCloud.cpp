/*
 * Point clouds are kept as parallel lists in which entry i of points, normals and colours belongs
 * together, and an empty list of normals or colours means there are none. A plain cloud has one
 * pose for all its points; a frame-based one holds a reference per point that picks a set and a
 * frame whose matrix places the point. The PLY text is written in world coordinates, whereas the
 * native file keeps local coordinates and the pose. Reading a block starts from an empty object
 * made by `create`, which `read` then fills.
 */
#include "sdk/lib/PointCloud.h"

#include "sdk/lib/TalvorenFileInputStream.h"
#include "sdk/lib/TalvorenFileOutputStream.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren {

namespace {

// Ten points with no normals pass, ten points with nine normals throw. Infinite and NaN values are
// refused in all three lists.
void pointCloudCheck(const std::vector<Eigen::Vector3d>& points, const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors)
{
	if (!normals.empty() && normals.size() != points.size())
		throw std::invalid_argument(fmt::format("A point cloud of {} points was given {} normals.", points.size(), normals.size()));
	if (!colors.empty() && colors.size() != points.size())
		throw std::invalid_argument(fmt::format("A point cloud of {} points was given {} colours.", points.size(), colors.size()));
	for (const auto* list : {&points, &normals, &colors})
		for (const Eigen::Vector3d& v : *list)
			if (!v.allFinite())
				throw std::invalid_argument("A point cloud takes only finite values.");
}

}    // namespace

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, std::vector<Eigen::Vector3d> colors, int, int,
	const std::string& name)
	: m_points(std::move(points))
	, m_normals(std::move(normals))
	, m_colors(std::move(colors))
{
	// The arguments have been moved from, so the check looks at the members; a throw here abandons
	// the construction.
	pointCloudCheck(m_points, m_normals, m_colors);
	setName(name);
}

PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, int flags, int reserved, const std::string& name)
	: PointCloud(std::move(points), std::move(normals), {}, flags, reserved, name)
{
}

PointCloud::PointCloud(const PointCloud& other)
	: Data(other)
	, m_points(other.m_points)
	, m_normals(other.m_normals)
	, m_colors(other.m_colors)
{
}

PointCloud::~PointCloud()
{
	emitDeleted();
}

// The check comes before the first assignment, so a throw leaves the old contents in place. Name
// and pose are not changed.
void PointCloud::set(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, std::vector<Eigen::Vector3d> colors)
{
	pointCloudCheck(points, normals, colors);
	m_points = std::move(points);
	m_normals = std::move(normals);
	m_colors = std::move(colors);
}

// A wrong count is reported by false and leaves the old colours; an empty list removes them.
bool PointCloud::setColors(std::vector<Eigen::Vector3d> colors)
{
	if (!colors.empty() && colors.size() != m_points.size())
		return false;
	m_colors = std::move(colors);
	return true;
}

std::vector<Eigen::Vector3d> PointCloud::worldPoints() const
{
	const Eigen::Matrix4d m = matrixToWorld();
	std::vector<Eigen::Vector3d> world;
	world.reserve(m_points.size());
	// The fourth coordinate is dropped without dividing by it, which fits affine poses, where it
	// stays 1.
	for (const Eigen::Vector3d& p : m_points)
		world.push_back((m * p.homogeneous()).head<3>());
	return world;
}

// Compares exactly, with no tolerance, so a rounding difference in one coordinate makes clouds
// unequal.
bool PointCloud::operator==(const PointCloud& other) const
{
	return m_points == other.m_points && m_normals == other.m_normals && m_colors == other.m_colors && name() == other.name() &&
	       matrixToWorld() == other.matrixToWorld();
}

FrameBasedPointCloud::FrameBasedPointCloud(std::vector<const TrackedSharedImageSet*> sets, std::vector<std::uint64_t> frameReferences,
	std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, std::vector<Eigen::Vector3d> colors, const std::string& name)
	: PointCloud(std::move(points), std::move(normals), std::move(colors), 0, 0, name)
	, m_sets(std::move(sets))
	, m_references(std::move(frameReferences))
{
	// One reference per point is required. The base has already taken `points`, so the count comes
	// from `m_points`.
	if (m_references.size() != m_points.size())
		throw std::invalid_argument(fmt::format("A frame-based point cloud of {} points was given {} frame references.", m_points.size(), m_references.size()));
}

// Checked against the current points: when both change, `set` must come first.
void FrameBasedPointCloud::setFrameReferences(std::vector<std::uint64_t> references)
{
	if (references.size() != m_points.size())
		throw std::invalid_argument(fmt::format("A frame-based point cloud of {} points was given {} frame references.", m_points.size(), references.size()));
	m_references = std::move(references);
}

FrameBasedPointCloud::FrameBasedPointCloud(const FrameBasedPointCloud& other)
	: PointCloud(other)
	, m_sets(other.m_sets)
	, m_references(other.m_references)
{
}

FrameBasedPointCloud::~FrameBasedPointCloud()
{
	emitDeleted();
}

// Gives the matrix of the frame the point refers to, or the cloud's own pose when the set index is
// beyond the list, the set is null or the frame is beyond the set's size. With no sets, every
// point uses the cloud's pose. An index outside the references, negative ones included, throws
// std::out_of_range.
Eigen::Matrix4d FrameBasedPointCloud::pointMatrix(int i) const
{
	const std::uint64_t reference = m_references.at(static_cast<size_t>(i));
	const int set = setIndex(reference), frame = frameIndex(reference);
	if (set < static_cast<int>(m_sets.size()) && m_sets[static_cast<size_t>(set)] && frame < m_sets[static_cast<size_t>(set)]->size())
		return m_sets[static_cast<size_t>(set)]->matrix(frame);
	return matrixToWorld();
}

Eigen::Vector3d FrameBasedPointCloud::worldPoint(int i) const
{
	return (pointMatrix(i) * m_points.at(static_cast<size_t>(i)).homogeneous()).head<3>();
}

Eigen::Vector3d FrameBasedPointCloud::worldNormal(int i) const
{
	// Frames may carry scaling (calibration): normals go with the inverse transpose.
	const Eigen::Matrix3d turn = pointMatrix(i).topLeftCorner<3, 3>().inverse().transpose();
	Eigen::Vector3d normal = turn * m_normals.at(static_cast<size_t>(i));
	if (normal.squaredNorm() > 0.0)
		normal.normalize();
	return normal;
}

bool FrameBasedPointCloud::operator==(const FrameBasedPointCloud& other) const
{
	return PointCloud::operator==(other) && m_references == other.m_references;
}

// The header's property order must match the order of values in each row: position, then normal,
// then colour, the last two only if the cloud has them. Points and normals are already
// transformed, because the text carries no pose.
std::string PointCloudIO::plyText(const PointCloud& cloud)
{
	const int n = cloud.size();
	const Eigen::Matrix4d m = cloud.matrixToWorld();
	const Eigen::Matrix3d normalMatrix = m.topLeftCorner<3, 3>().inverse().transpose();
	std::string text = "ply\nformat ascii 1.0\ncomment talvoren point cloud\n";
	text += fmt::format("element vertex {}\nproperty double x\nproperty double y\nproperty double z\n", n);
	if (cloud.hasNormals())
		text += "property double nx\nproperty double ny\nproperty double nz\n";
	if (cloud.hasColors())
		text += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
	text += "end_header\n";
	const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(&cloud);
	for (int i = 0; i < n; ++i)
	{
		// The explicit Vector3d gives both branches one type and evaluates the product at once
		// instead of keeping an expression that refers to temporaries.
		const Eigen::Vector3d p = frameBased ? frameBased->worldPoint(i) : Eigen::Vector3d((m * cloud.points()[static_cast<size_t>(i)].homogeneous()).head<3>());
		text += fmt::format("{:.9g} {:.9g} {:.9g}", p.x(), p.y(), p.z());
		if (cloud.hasNormals())
		{
			Eigen::Vector3d normal = frameBased ? frameBased->worldNormal(i) : Eigen::Vector3d(normalMatrix * cloud.normals()[static_cast<size_t>(i)]);
			if (normal.squaredNorm() > 0.0)
				normal.normalize();
			text += fmt::format(" {:.9g} {:.9g} {:.9g}", normal.x(), normal.y(), normal.z());
		}
		if (cloud.hasColors())
		{
			const Eigen::Vector3d& c = cloud.colors()[static_cast<size_t>(i)];
			// Colours run from 0 to 1: 0.5 gives 127.5 and is rounded to 128, and 1.2 is clamped
			// to 255.
			auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
			text += fmt::format(" {} {} {}", byte(c.x()), byte(c.y()), byte(c.z()));
		}
		text += '\n';
	}
	return text;
}

// ---- the native file's point-cloud blocks ----

namespace {

// Written first in each body; `read` accepts this exact number only, so a change of layout needs a
// new one.
constexpr std::uint32_t pointCloudBodyVersion = 1;
constexpr std::uint64_t pointCloudMaximumPoints = std::uint64_t(1) << 28;

// Writes the count, then three doubles per entry. An absent list still writes its count of 0,
// which keeps the following fields in place.
bool pointCloudWriteVectors(TalvorenFileOutputStream& s, const std::vector<Eigen::Vector3d>& list)
{
	if (!s.write(static_cast<std::uint64_t>(list.size())))
		return false;
	for (const Eigen::Vector3d& v : list)
	{
		const double values[3] = {v.x(), v.y(), v.z()};
		if (!s.write(values))
			return false;
	}
	return true;
}

bool pointCloudReadVectors(TalvorenFileInputStream& s, std::vector<Eigen::Vector3d>& list, const char* what)
{
	std::uint64_t count = 0;
	// The list is resized only after the count has been accepted against the limit of 2^28 entries
	// and the size of 24 bytes each.
	if (!s.readCount(count, pointCloudMaximumPoints, 3 * sizeof(double), what))
		return false;
	list.resize(count);
	for (Eigen::Vector3d& v : list)
	{
		double values[3];
		if (!s.read(values))
			return false;
		v = Eigen::Vector3d(values[0], values[1], values[2]);
	}
	return true;
}

}    // namespace

std::unique_ptr<Data> PointCloudTalvorenFilePlugin::create(unsigned blockType, int formatVersion)
{
	if (formatVersion < 1)
		return nullptr;
	if (blockType == pointCloudBlockType)
		return std::make_unique<PointCloud>();
	if (blockType == frameBasedPointCloudBlockType)
		return std::make_unique<FrameBasedPointCloud>();
	return nullptr;
}

// The derived class is tested first because it is also a PointCloud; in the other order its frame
// references would not be saved. Zero means that the object is of neither kind, and the block type
// is then left as it was.
unsigned PointCloudTalvorenFilePlugin::blockType(const Data* data)
{
	unsigned type = 0;
	if (dynamic_cast<const FrameBasedPointCloud*>(data))
		type = frameBasedPointCloudBlockType;
	else if (dynamic_cast<const PointCloud*>(data))
		type = pointCloudBlockType;
	if (type != 0)
		setBlockType(type);
	return type;
}

bool PointCloudTalvorenFilePlugin::write(const Data* data, TalvorenFileOutputStream& s)
{
	const auto* cloud = dynamic_cast<const PointCloud*>(data);
	if (!cloud)
		return false;
	// Stored row by row whatever Eigen's own storage order is, so m(0, 3) lands in matrix[3];
	// `read` reverses the same mapping.
	const Eigen::Matrix4d m = cloud->matrixToWorld();
	double matrix[16];
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			matrix[r * 4 + c] = m(r, c);
	// This order is the file format, and `read` must follow it step by step. The first failed
	// write ends the chain.
	if (!s.write(pointCloudBodyVersion) || !s.writeString(cloud->name()) || !s.write(static_cast<std::int32_t>(cloud->modality())) || !s.write(matrix) ||
	    !pointCloudWriteVectors(s, cloud->points()) || !pointCloudWriteVectors(s, cloud->normals()) || !pointCloudWriteVectors(s, cloud->colors()))
		return false;
	if (const auto* frameBased = dynamic_cast<const FrameBasedPointCloud*>(cloud))
	{
		if (!s.write(static_cast<std::uint64_t>(frameBased->frameReferences().size())))
			return false;
		for (std::uint64_t reference : frameBased->frameReferences())
			if (!s.write(reference))
				return false;
	}
	return true;
}

// Everything is read into locals first, so a block that ends early or has a bad pose leaves the
// object unfilled.
bool PointCloudTalvorenFilePlugin::read(unsigned blockType, Data* data, TalvorenFileInputStream& s)
{
	auto* cloud = dynamic_cast<PointCloud*>(data);
	if (!cloud)
		return s.fail(fmt::format("the {} was handed an object that its plug-in cannot fill.", s.blockName()));
	std::uint32_t version = 0;
	std::string name;
	std::int32_t modality = 0;
	double matrix[16];
	if (!s.read(version) || !s.readString(name))
		return false;
	// The remaining fields are read only once the version matches, since their layout depends on
	// it.
	if (version != pointCloudBodyVersion)
		return s.fail(fmt::format("the {} has body version {}, which this program does not read.", s.blockName(), version));
	std::vector<Eigen::Vector3d> points, normals, colors;
	if (!s.read(modality) || !s.read(matrix) || !pointCloudReadVectors(s, points, "points") || !pointCloudReadVectors(s, normals, "normals") ||
	    !pointCloudReadVectors(s, colors, "colours"))
		return false;
	std::vector<std::uint64_t> references;
	if (blockType == frameBasedPointCloudBlockType)
	{
		std::uint64_t count = 0;
		if (!s.readCount(count, pointCloudMaximumPoints, sizeof(std::uint64_t), "frame references"))
			return false;
		references.resize(count);
		for (std::uint64_t& reference : references)
			if (!s.read(reference))
				return false;
	}
	Eigen::Matrix4d m;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = matrix[r * 4 + c];
	// `set` checks points, normals and colours but never sees the pose, so that is tested here.
	if (!m.allFinite())
		return s.fail(fmt::format("the {} holds a pose that is not finite.", s.blockName()));
	try
	{
		// The points go in first because the references are counted against them. Five points with
		// four references throw, and the catch turns that into a failed read.
		cloud->set(std::move(points), std::move(normals), std::move(colors));
		if (auto* frameBased = dynamic_cast<FrameBasedPointCloud*>(cloud))
			frameBased->setFrameReferences(std::move(references));
	}
	catch (const std::invalid_argument& e)
	{
		return s.fail(fmt::format("the {} is damaged: {}", s.blockName(), e.what()));
	}
	cloud->setName(name);
	cloud->setModality(static_cast<Data::Modality>(modality));
	cloud->setMatrixToWorld(m);
	return true;
}

}    // namespace Talvoren

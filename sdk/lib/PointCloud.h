#pragma once

#include "sdk/lib/Data.h"
#include "sdk/lib/TalvorenFilePlugin.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class SharedImageSet;
class TrackedSharedImageSet;

/// Points in the cloud's own coordinates (millimetres), each with an optional
/// unit normal and an optional RGB colour (components in [0, 1]);
/// `matrixToWorld` places the cloud like any data.
///
/// Normals and colours are either absent or given for every point.
class PointCloud : public Data
{
public:
	PointCloud() = default;
	/// Throws std::invalid_argument when normals or colours are given (not
	/// empty) for a different number of points, or a value is not finite.
	/// `flags` and `reserved` are kept for callers that pass them and carry
	/// no meaning.
	PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, std::vector<Eigen::Vector3d> colors, int flags = 0,
		int reserved = 0, const std::string& name = "");
	PointCloud(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, int flags = 0, int reserved = 0, const std::string& name = "");
	PointCloud(const PointCloud& other);
	~PointCloud() override;

	Kind kind() const override { return PointSet; }

	int size() const { return static_cast<int>(m_points.size()); }
	bool empty() const { return m_points.empty(); }
	const std::vector<Eigen::Vector3d>& points() const { return m_points; }
	const std::vector<Eigen::Vector3d>& normals() const { return m_normals; }
	const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
	bool hasNormals() const { return !m_normals.empty(); }
	bool hasColors() const { return !m_colors.empty(); }
	/// Replaces the contents; throws std::invalid_argument as the constructor does.
	void set(std::vector<Eigen::Vector3d> points, std::vector<Eigen::Vector3d> normals, std::vector<Eigen::Vector3d> colors);
	/// Replaces the colours (empty removes them); refused (false) for a
	/// different number of points.
	bool setColors(std::vector<Eigen::Vector3d> colors);

	/// The points in world coordinates.
	std::vector<Eigen::Vector3d> worldPoints() const;

	bool operator==(const PointCloud& other) const;

protected:
	std::vector<Eigen::Vector3d> m_points;
	std::vector<Eigen::Vector3d> m_normals;
	std::vector<Eigen::Vector3d> m_colors;
};

/// A point cloud whose points come from frames of tracked image sets: each
/// point carries a reference `set index * 2^24 + frame index` into the list
/// of sets it was made from. The points stay in the coordinates of their
/// frames; the sets are not owned (and not stored in files: a cloud read
/// from a file has the references without the sets).
class FrameBasedPointCloud : public PointCloud
{
public:
	static constexpr std::uint64_t setStride = std::uint64_t(1) << 24;

	FrameBasedPointCloud() = default;
	/// Throws std::invalid_argument when the references are not one per point.
	FrameBasedPointCloud(std::vector<const TrackedSharedImageSet*> sets, std::vector<std::uint64_t> frameReferences, std::vector<Eigen::Vector3d> points,
		std::vector<Eigen::Vector3d> normals, std::vector<Eigen::Vector3d> colors, const std::string& name = "");
	FrameBasedPointCloud(const FrameBasedPointCloud& other);
	~FrameBasedPointCloud() override;

	const std::vector<std::uint64_t>& frameReferences() const { return m_references; }
	/// Throws std::invalid_argument when they are not one per point.
	void setFrameReferences(std::vector<std::uint64_t> references);
	const std::vector<const TrackedSharedImageSet*>& sets() const { return m_sets; }
	static int setIndex(std::uint64_t reference) { return static_cast<int>(reference / setStride); }
	static int frameIndex(std::uint64_t reference) { return static_cast<int>(reference % setStride); }
	/// The pose that takes point i to world coordinates: its frame's pose, or
	/// the cloud's own when its set is not known.
	Eigen::Matrix4d pointMatrix(int i) const;
	/// Point i in world coordinates through its frame's pose; through the
	/// cloud's own pose when its set is not known.
	Eigen::Vector3d worldPoint(int i) const;
	/// Normal i turned with the same pose as its point (unit length, or zero
	/// when the cloud's normal is zero).
	Eigen::Vector3d worldNormal(int i) const;

	bool operator==(const FrameBasedPointCloud& other) const;

private:
	std::vector<const TrackedSharedImageSet*> m_sets;
	std::vector<std::uint64_t> m_references;
};

/// The native file's blocks of point clouds: type 1024 a `PointCloud`, 1032
/// a `FrameBasedPointCloud` (see docs/formats.md).
class PointCloudTalvorenFilePlugin : public TalvorenFilePlugin
{
public:
	static constexpr unsigned pointCloudBlockType = 1024;
	static constexpr unsigned frameBasedPointCloudBlockType = 1024 | TrackedBit;

	std::unique_ptr<Data> create(unsigned blockType, int formatVersion) override;
	unsigned blockType(const Data* data) override;
	bool read(unsigned blockType, Data* data, TalvorenFileInputStream& stream) override;
	bool write(const Data* data, TalvorenFileOutputStream& stream) override;
};

namespace PointCloudIO {

/// The cloud as ASCII PLY: positions in world coordinates, normals turned
/// with the cloud's pose, colours as 8-bit values; "%.9g" numbers, "\n" lines.
std::string plyText(const PointCloud& cloud);

}    // namespace PointCloudIO

}    // namespace Talvoren

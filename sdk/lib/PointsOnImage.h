#pragma once

#include "sdk/lib/PointsOnData.h"

#include <utility>

namespace Talvoren {

class SharedImageSet;

/// Points on the frames of an image set: each is kept as a position in the
/// image coordinates (millimetres) of one frame with that frame's index, so
/// that its world position follows the frame's current pose.
class PointsOnImage : public PointsOnData
{
public:
	static constexpr const char* staticTypeName = "PointsOnImage";

	/// Points on an image set; on other data (or none) image coordinates are
	/// world coordinates.
	explicit PointsOnImage(Data* data);
	PointsOnImage(const PointsOnImage& other);

	std::string typeName() const override { return staticTypeName; }
	int size() const override { return static_cast<int>(m_points.size()); }
	SharedImageSet* imageSet() const { return m_set; }
	void setData(Data* data) override;

	/// Appends a point given in the image coordinates of a frame (-1: the
	/// focus frame, stored as its index); returns its index.
	int addImagePoint(const Eigen::Vector3d& position, int frame);
	/// Appends a point given in world coordinates, kept on the frame.
	int addPoint(const Eigen::Vector3d& world, int frame = -1);
	/// Appends a point given in world coordinates on the focus frame; with
	/// `notify` false no signal is emitted. Returns its index.
	int addWorldPoint(const Eigen::Vector3d& world, bool notify = true);
	/// Moves point i to a world position, kept on its frame (ignored out of
	/// range); with `notify` false no signal is emitted.
	void setWorldPoint(int i, const Eigen::Vector3d& world, bool notify = true);
	/// The image position and the frame of point i; (0, -1) out of range.
	std::pair<Eigen::Vector3d, int> imagePoint(int i) const;
	/// Moves point i (ignored out of range).
	void setImagePoint(int i, const Eigen::Vector3d& position, int frame);

	/// World position: the frame's pose applied to the image position.
	Eigen::Vector3d point(int i) const override;
	void clear() override;
	void remove(int first, int count = 1) override;

	std::unique_ptr<PointsOnData> clone() const override { return std::make_unique<PointsOnImage>(*this); }
	bool equals(const PointsOnData& other) const override;

	/// Writes "positions" (three numbers per point) and "frames".
	void configuration(Properties* p) const override;
	/// Reads what `configuration` wrote; lists of different lengths are refused.
	void configure(const Properties* p) override;

private:
	int resolveFrame(int frame) const;
	void emitAdded(int first, int last);
	void emitModified(int first, int last);

	SharedImageSet* m_set = nullptr;
	std::vector<Eigen::Vector3d> m_points;
	std::vector<int> m_frames;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/AlignedBox.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace Talvoren {
class GlImage;
namespace GL {
class ShaderStorageBuffer;
}
}    // namespace Talvoren

namespace Talvoren::US {

/// What the backward reconstruction program needs to reach every frame of a
/// sweep from one fragment: the frames in one 2D texture array, their
/// geometry, and a three-level partition of space with the frame list of each
/// of its eight cells, all in shader storage buffers.
///
/// Once the array exists the frames' own GPU images are views of its layers,
/// so the pixels are held once; pixels later written into a frame's image
/// land in the array. The array is built anew whenever the number of frames
/// or any frame's GPU image changes; the records and the partition at every
/// update.
///
/// Needs the OpenGL context current for every call and for the destructor.
class GlSweepReconBackward
{
public:
	/// One frame record as the program reads it: 16 floats.
	struct FrameInfo
	{
		Eigen::Vector3f corner0 = Eigen::Vector3f::Zero();
		float selected = 0.f;
		Eigen::Vector3f u = Eigen::Vector3f::Zero();    ///< towards texture x, length = frame width
		float layerWidth = 1.f;    ///< share of the array's width that the frame's pixels fill
		Eigen::Vector3f v = Eigen::Vector3f::Zero();    ///< towards texture y, length = frame height
		float layerHeight = 1.f;    ///< share of the array's height that the frame's pixels fill
		Eigen::Vector3f normal = Eigen::Vector3f::Zero();
		float w = 0.f;    ///< normal · p + w is the signed distance of p from the frame's plane
	};
	static_assert(sizeof(FrameInfo) == 64, "The program reads 16 floats per frame.");

	/// A node of the partition: a plane n · p + w = 0 and the frames that reach
	/// its front (some corner strictly in front) and its back (some corner on
	/// or behind it).
	struct PartitionNode
	{
		Eigen::Vector4f plane = Eigen::Vector4f::Zero();
		std::vector<int> frontFrames;
		std::vector<int> backFrames;
		std::unique_ptr<PartitionNode> front;
		std::unique_ptr<PartitionNode> back;
	};

	GlSweepReconBackward();
	~GlSweepReconBackward();
	GlSweepReconBackward(const GlSweepReconBackward&) = delete;
	GlSweepReconBackward& operator=(const GlSweepReconBackward&) = delete;

	/// Brings the cache up to date with the frames (their GPU images), their
	/// world corners (texture (0,0), (1,0), (1,1), (0,1)) and which of them
	/// take part. Frames of different sizes share the array, each in the
	/// corner of its layer, sized as the largest. False, with the reason
	/// logged, when the frames cannot share one array (pixel types or
	/// channels differ from the first frame's, or there are more frames than
	/// array layers) or the GPU refused it; the cache is empty then.
	bool update(const std::vector<GlImage*>& frames, const std::vector<std::array<Eigen::Vector3d, 4>>& corners,
	            const std::vector<char>& selected);

	bool isValid() const { return m_array != nullptr; }
	const GlImage* textureArray() const { return m_array.get(); }
	const GL::ShaderStorageBuffer& frameInfoBuffer() const { return *m_frameInfo; }
	const GL::ShaderStorageBuffer& partitionInfoBuffer() const { return *m_partitionInfo; }
	const GL::ShaderStorageBuffer& indexBuffer() const { return *m_index; }
	const Geometry::AlignedBox& boundingBox() const { return m_box; }
	double meanFrameDistance() const { return m_meanFrameDistance; }
	int frameCount() const { return static_cast<int>(m_frameIds.size()); }
	/// How many times the frames were copied into a new array.
	int arrayBuilds() const { return m_arrayBuilds; }
	const std::vector<FrameInfo>& frameInfos() const { return m_infos; }
	/// The seven planes breadth-first and the index data (header of eight list
	/// ends, then the lists), as uploaded.
	const std::vector<Eigen::Vector4f>& planes() const { return m_planes; }
	const std::vector<unsigned>& indexData() const { return m_indexData; }

	/// The frame record of four corners.
	static FrameInfo makeFrameInfo(const std::array<Eigen::Vector3d, 4>& corners, bool selected);
	/// A partition node over the listed frames, with `depth` further levels below it.
	static std::unique_ptr<PartitionNode> buildPartition(const std::vector<FrameInfo>& infos, const std::vector<int>& frames, int depth);

private:
	bool buildArray(const std::vector<GlImage*>& frames);
	void release();

	std::unique_ptr<GlImage> m_array;
	std::vector<std::pair<const GlImage*, unsigned>> m_frameIds;    // image and texture the array was built from
	std::vector<Eigen::Vector2f> m_layerShares;    // per frame: the share of its layer that its pixels fill
	std::unique_ptr<GL::ShaderStorageBuffer> m_frameInfo;
	std::unique_ptr<GL::ShaderStorageBuffer> m_partitionInfo;
	std::unique_ptr<GL::ShaderStorageBuffer> m_index;
	std::unique_ptr<PartitionNode> m_root;
	std::vector<FrameInfo> m_infos;
	std::vector<Eigen::Vector4f> m_planes;
	std::vector<unsigned> m_indexData;
	Geometry::AlignedBox m_box;
	double m_meanFrameDistance = 0.0;
	int m_arrayBuilds = 0;
};

}    // namespace Talvoren::US

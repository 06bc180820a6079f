#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/lib/TemporaryDataComponent.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class GlImage;
class SharedImage;
namespace GL {
class Program;
class Sampler;
class ShaderStorageBuffer;
}
}    // namespace Talvoren

namespace Talvoren::US {

/// The GPU side of a sweep's frames, kept with the sweep as a temporary data
/// component so that every engine drawing the sweep shares it: the frames in
/// 2D texture arrays (the orthogonal pass draws all bands of a layer from
/// them in one call; a recording longer than the GPU's array holds fills
/// several, frame f in array f / layersPerArray(), up to kMaxArrays), their
/// geometry in a shader storage buffer, and, for the
/// backward pass, a grid over the sweep whose cells list the frames that can
/// reach them.
///
/// Once the array exists the frames' own GPU images are views of its layers,
/// so the pixels are held once; pixels later written into a frame's image
/// land in the array. Frames not yet on the GPU go from memory straight into
/// their layer, never through a texture of their own. The array is built
/// anew only when the number of frames or a frame's GPU image changes; the records when the frames' corners or
/// the selection change; the grid when that happened or the frame thickness
/// changed.
///
/// Needs the OpenGL context current for every call and for the destructor.
class GlSweepReconBackward : public TemporaryDataComponent
{
public:
	/// One frame record: 16 floats.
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

	/// The most arrays the programs read the frames from (`images`,
	/// `images1` ... `images7`).
	static constexpr int kMaxArrays = 8;

	/// A grid over the sweep whose last axis is the sweep's main direction
	/// (the mean frame normal): every cell lists each frame that a point of the
	/// cell can reach within the frame thickness, each frame once.
	struct Partition
	{
		Eigen::Matrix3f axes = Eigen::Matrix3f::Identity();    ///< rows: the grid's axes in world coordinates
		Eigen::Vector3f origin = Eigen::Vector3f::Zero();      ///< the grid's low side along each axis
		Eigen::Vector3f cell = Eigen::Vector3f::Ones();        ///< cell size along each axis (mm)
		Eigen::Vector3i dims = Eigen::Vector3i::Zero();
		/// Cell c's frames are entries index[c] ... index[c + 1] - 1 (positions
		/// counted from the start, so the header of cells + 1 entries comes
		/// first), in rising order, each entry a run of consecutive frames: its
		/// first frame in the low kRunFrameBits bits, its length less one
		/// above (a frame alone is a run of one). A dense sweep lists some
		/// twenty neighbouring frames per cell: one entry instead of twenty.
		std::vector<unsigned> index;

		int cellCount() const { return dims.prod(); }
		/// The cell holding a world point; -1 outside the grid.
		int cellOf(const Eigen::Vector3f& p) const;
		/// The number of frames listed in a cell.
		int framesIn(int cell) const;
		/// The frames listed in a cell, in rising order.
		std::vector<unsigned> framesOf(int cell) const;
	};
	/// The bits of an index entry that hold the run's first frame (see
	/// Partition::index); the arrays never hold more frames than these count.
	static constexpr int kRunFrameBits = 20;
	/// The longest run one entry holds; a longer one takes several.
	static constexpr unsigned kLongestRun = 1u << (32 - kRunFrameBits);

	GlSweepReconBackward();
	~GlSweepReconBackward() override;

	std::string id() const override { return "GlSweepReconBackward"; }

	/// Brings the array and the records up to date with the frames, their world corners (texture (0,0), (1,0), (1,1), (0,1)) and
	/// which of them take part; does nothing when none of these changed.
	/// Frames of different sizes share the array, each in the corner of its
	/// layer, sized as the largest. False, with the reason logged, when the
	/// frames cannot share one array (pixel types or channels differ from the
	/// first frame's, or there are more frames than kMaxArrays arrays hold) or the GPU
	/// refused it; the cache is empty then. With `dropMemoryCopies` a frame
	/// put into the array gives up its memory copy (SharedImage::releaseMem),
	/// unless the array does not hold its pixel type exactly (signed, double).
	bool update(const std::vector<SharedImage*>& frames, const std::vector<std::array<Eigen::Vector3d, 4>>& corners,
	            const std::vector<char>& selected, bool dropMemoryCopies = false);
	/// The grid for the frame thickness (mm) and merge keys (see
	/// buildPartition), built unless it is current.
	void preparePartition(double thickness, const std::vector<int>& mergeKeys = {});

	bool isValid() const { return !m_arrays.empty(); }
	/// The array of the first frames.
	const GlImage* textureArray() const { return m_arrays.empty() ? nullptr : m_arrays.front().get(); }
	int arrayCount() const { return static_cast<int>(m_arrays.size()); }
	/// Frames per array: frame f is layer f % layersPerArray() of array f / layersPerArray().
	int layersPerArray() const { return m_layersPerArray; }
	/// The program defines that make a program read the frames from every
	/// array (empty for one array: `images` alone).
	std::string programDefines() const;
	/// Binds the arrays (`images`, `images1` ...) and the layer count to a
	/// program built with programDefines().
	void bindArrays(GL::Program& program, const GL::Sampler* sampler) const;

	/// The layers of one array, as the GPU allows; a positive `limit` holds
	/// every array built from now on to fewer (0 restores the GPU's).
	static int layerLimit();
	static void setLayerLimit(int limit);
	/// Whether `frames` frames fit the arrays at all.
	static bool fits(size_t frames)
	{
		return frames <= static_cast<size_t>(kMaxArrays) * static_cast<size_t>(layerLimit()) && frames <= (size_t{1} << kRunFrameBits);
	}
	const GL::ShaderStorageBuffer& frameInfoBuffer() const { return *m_frameInfo; }
	const GL::ShaderStorageBuffer& partitionInfoBuffer() const { return *m_partitionInfo; }
	const GL::ShaderStorageBuffer& indexBuffer() const { return *m_index; }
	const Geometry::AlignedBox& boundingBox() const { return m_box; }
	double meanFrameDistance() const { return m_meanFrameDistance; }
	int frameCount() const { return static_cast<int>(m_frameIds.size()); }
	/// How many times the frames were copied into a new array.
	int arrayBuilds() const { return m_arrayBuilds; }
	/// How many times the grid was built.
	int partitionBuilds() const { return m_partitionBuilds; }
	const std::vector<FrameInfo>& frameInfos() const { return m_infos; }
	/// The grid of the last backward draw; its index stays in memory only
	/// when the frames do (see `update`): otherwise the GPU holds it alone.
	const Partition& partition() const { return m_partition; }

	/// The frame record of four corners.
	static FrameInfo makeFrameInfo(const std::array<Eigen::Vector3d, 4>& corners, bool selected);
	/// The grid over the frames for a frame thickness. Frames with the same
	/// merge key (0 or more) whose records are identical are listed once, as
	/// the earliest of them: the caller gives equal keys only to frames that
	/// its program cannot tell apart but by their pixels (the same mask, no
	/// masks on values). Frames past the keys' end, or with a key below 0,
	/// are each listed.
	static Partition buildPartition(const std::vector<FrameInfo>& infos, double thickness, const std::vector<int>& mergeKeys = {});
	/// Whether grids built from now on list runs of consecutive frames as
	/// runs (the default) or every frame on its own; the backward pass reads
	/// either, to the same result.
	static void setFrameRuns(bool runs);

private:
	bool buildArray(const std::vector<SharedImage*>& frames, bool dropMemoryCopies);
	void release();

	std::vector<std::unique_ptr<GlImage>> m_arrays;
	int m_layersPerArray = 0;
	struct FrameId
	{
		const SharedImage* image = nullptr;
		const GlImage* gl = nullptr;    // its GPU image once the array was built
		unsigned texture = 0;
		bool operator==(const FrameId&) const = default;
	};
	std::vector<FrameId> m_frameIds;    // the frames the array was built from
	std::vector<const SharedImage*> m_failedFrames;    // the frames the last build failed on, said once
	std::vector<Eigen::Vector2f> m_layerShares;    // per frame: the share of its layer that its pixels fill
	std::vector<std::array<Eigen::Vector3d, 4>> m_corners;    // as the records were built
	std::vector<char> m_selected;
	std::unique_ptr<GL::ShaderStorageBuffer> m_frameInfo;
	std::unique_ptr<GL::ShaderStorageBuffer> m_partitionInfo;
	std::unique_ptr<GL::ShaderStorageBuffer> m_index;
	std::vector<FrameInfo> m_infos;
	Partition m_partition;
	bool m_dropMemoryCopies = false;
	double m_partitionThickness = -1.0;    // the thickness of the current grid; below 0 none
	std::vector<int> m_partitionMergeKeys;    // the merge keys of the current grid
	Geometry::AlignedBox m_box;
	double m_meanFrameDistance = 0.0;
	int m_arrayBuilds = 0;
	int m_partitionBuilds = 0;
};

}    // namespace Talvoren::US

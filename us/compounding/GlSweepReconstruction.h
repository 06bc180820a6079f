#pragma once

#include "sdk/core/Plane.h"
#include "sdk/lib/Selection.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {
class DisplayOptions2d;
class GlImage;
class Mask;
class Slice;
class SharedImage;
template <typename T>
class TypedImage;
namespace GL {
class Framebuffer;
class Program;
class Sampler;
class ShaderStorageBuffer;
struct ViewState;
}    // namespace GL
}    // namespace Talvoren

namespace Talvoren::US {

class GlSweepReconBackward;
class UltrasoundSweep;

/// Renders the cut of a plane through a tracked sweep into the framebuffer
/// and viewport the caller has bound, straight from the 2D frames and their
/// poses, without building a volume first.
///
/// Passes: the orthogonal pass fills the band between the cut lines of every
/// two consecutive frames from both frames; the parallel pass draws the frames
/// lying nearly in the plane and interpolates between the nearest frame on
/// either side; the backward pass looks up, for every output pixel, the two
/// nearest frames around it within a frame thickness.
///
/// Output layout, for callers that attach more than one colour image: output 0
/// the reconstructed colour; with `setEncodeDistToBorder` output 1 the
/// distance (mm) of the source position to the frame's (masked) border; with
/// `setEncodeAngleInformation` output 2 |cos| of the angle between frame and
/// plane (orthogonal pass). Pixels no frame reaches are left untouched.
///
/// Needs the caller's OpenGL context current for every call after `setSweep`
/// and for the destructor.
class GlSweepReconstruction
{
public:
	enum Mode : int
	{
		Orthogonal = 0,    ///< bands between the cut lines of consecutive frames
		Parallel = 1,      ///< frames lying nearly in the plane
		Direct = 2,        ///< the orthogonal bands with the parallel result blended over them
		Backward = 3       ///< per-pixel lookup of the frames around
	};

	GlSweepReconstruction();
	~GlSweepReconstruction();
	GlSweepReconstruction(const GlSweepReconstruction&) = delete;
	GlSweepReconstruction& operator=(const GlSweepReconstruction&) = delete;

	/// `Backward` needs OpenGL 4.3; without it the mode is refused with a
	/// message and the previous mode stays.
	void setMode(Mode mode);
	Mode mode() const { return m_mode; }

	/// Binds a sweep (null unbinds). The selection defaults to the sweep's
	/// own. Call again whenever frames, poses, the selection or the mask change.
	void setSweep(const UltrasoundSweep* sweep, const Selection* selection = nullptr);

	/// Binds several sweeps as one: their selected frames in list order. The
	/// last frame of one sweep is never joined to the first of the next.
	/// Every pass masks each frame with its own sweep's mask (sweeps of
	/// different fans stay apart), and measures the distance to the border in
	/// that mask.
	void setSweeps(const std::vector<const UltrasoundSweep*>& sweeps);

	void setNearestNeighbor(bool nearest) { m_nearestNeighbor = nearest; }
	bool nearestNeighbor() const { return m_nearestNeighbor; }

	/// Gap limit between the cut lines of two frames in mm; 0 or less chooses
	/// a tenth of the larger frame side (neighbouring frames then always join).
	/// Takes effect at the next `setSweep`.
	void setMaxDistance(double distance);

	/// Frame thickness of the backward pass in mm: points farther than this
	/// from every frame stay untouched, and a point reached from one side only
	/// takes that frame within half of it. 0 or less: 1.75 times the mean
	/// distance between consecutive frames.
	void setThickness(double thickness) { m_thickness = thickness; }
	double thickness() const { return m_thickness; }

	/// Where bands of the orthogonal pass overlap (a sweep that turns back,
	/// or passes over the same region again), the later band covers the
	/// earlier. With this on, the pass draws them latest first under a depth
	/// test, so that each pixel is shaded once: the same picture for frames
	/// without an alpha channel, in a fraction of the time. The caller binds
	/// a framebuffer with a depth attachment cleared to 1 before each render.
	/// Frames with four channels (whose alpha blends) are drawn in order as
	/// without it.
	void setLatestBandOnTop(bool onTop) { m_latestBandOnTop = onTop; }
	bool latestBandOnTop() const { return m_latestBandOnTop; }

	/// Frames that go into the frames' GPU array give up their memory copy
	/// (SharedImage::releaseMem), so that their pixels are held once: for
	/// one-shot processes, and for the application's views, which keep the
	/// array while the sweep is shown. The sweep stays whole; a dropped copy
	/// is read back from the GPU when asked for. Frames of a pixel type the
	/// array does not hold exactly (signed, double) keep their copy. Takes
	/// effect when the array is next built.
	void setDropFrameMemory(bool drop) { m_dropFrameMemory = drop; }
	bool dropFrameMemory() const { return m_dropFrameMemory; }

	/// A sweep without a mask of its own is cut to the fan of its frame
	/// geometry, as views show sweeps: the pixels around the fan hold no echo
	/// and are not drawn over other data. Off by default (a compounding takes
	/// such frames whole). Takes effect at the next `setSweep`.
	void setFanWhereUnmasked(bool fan) { m_fanWhereUnmasked = fan; }
	bool fanWhereUnmasked() const { return m_fanWhereUnmasked; }

	void setEncodeDistToBorder(bool encode);
	bool encodeDistToBorder() const { return m_encodeDistToBorder; }
	void setEncodeAngleInformation(bool encode) { m_encodeAngle = encode; }
	bool encodeAngleInformation() const { return m_encodeAngle; }

	/// Builds ahead of the first render what every render shares: the frames'
	/// GPU cache and, for the backward pass, its grid of the frames around.
	/// Renders build them as well when needed; false (logged) when the
	/// backward pass cannot hold the frames.
	bool prepare();
	/// The first half of `prepare`: the frames' GPU cache alone, when the
	/// frames fit one array; a failure shows in `prepare`.
	void prepareFrames();

	/// Draws the plane's cut. Returns false, with the reason logged, when a
	/// program cannot be built or the backward pass cannot hold the frames
	/// (frames of different sizes or types, more frames than array layers);
	/// an unbound sweep or a plane that cuts nothing draws nothing and is no
	/// failure.
	bool renderSlice(const GL::ViewState& viewState, const Geometry::Plane& plane);
	/// Draws the slice's cut as a view shows it: the reconstructed values go
	/// through the display options' window, level, inversion, gamma, lookup
	/// and opacity as the platform's image renderer puts frames through them
	/// (the window and level in the values of the bound sweep's focus frame).
	/// Distance and angle, when encoded, reach outputs 1 and 2 unchanged.
	/// Pixels no frame reaches are left untouched. Same result as above.
	bool renderSlice(const GL::ViewState& viewState, const Slice& slice, const DisplayOptions2d& options);

	/// World corners of frame i as bound: texture (0,0), (1,0), (1,1), (0,1).
	const std::array<Eigen::Vector3d, 4>& frameCorners(int i) const { return m_corners[static_cast<size_t>(i)]; }
	int frameCount() const { return static_cast<int>(m_corners.size()); }
	/// The frames' GPU cache in use (the sweep's own, or the engine's for
	/// several sweeps), once a render built it.
	const GlSweepReconBackward* backwardCache() const { return m_frameCache; }
	/// How many draw calls the last render's orthogonal pass made: one for all
	/// its bands while the frames share the cache's texture array.
	int orthogonalDrawCalls() const { return m_orthogonalDrawCalls; }
	/// How many frames the last render's parallel pass drew, both sides
	/// together: of the frames near the plane only those that are the nearest
	/// on their side somewhere in the viewport (frames hidden behind nearer
	/// ones and frames at the pose of an earlier one are left out).
	int parallelFramesDrawn() const { return m_parallelFramesDrawn; }
	/// Off: the parallel pass draws every frame near the plane, as a
	/// reference for the frames it leaves out (same picture, more work).
	void setParallelCulling(bool cull) { m_parallelCulling = cull; }
	bool parallelCulling() const { return m_parallelCulling; }

private:
	struct Segment
	{
		Eigen::Vector3d a, b;
		Eigen::Vector2d uv1, uv2;
		int frame = 0;
	};
	std::vector<Segment> cutSegments(const Geometry::Plane& plane) const;
	void cutSegments(const Geometry::Plane& plane, std::vector<Segment>& segments) const;
	/// A corner of the orthogonal pass's bands: its texture coordinate in
	/// both frames, where it lies between them, the frames' angles to the
	/// plane and the two frames.
	struct BandVertex
	{
		float position[3];
		float uvs[4];       // in the earlier frame, in the later
		float weights[3];   // between the frames (0: the earlier), the earlier's angle, the later's
		int32_t frames[2];
	};
	void appendFrames(const UltrasoundSweep& sweep, const Selection& selection, bool onlySelected);
	void clearFrames();
	bool isFrameSelected(int i) const;

	/// A program variant for the bound mask and the given defines; null when
	/// it cannot be built (logged once per variant).
	GL::Program* program(const std::string& vertex, const std::string& fragment, const std::string& defines, bool withMask);
	void updateDistanceMap();
	/// The frames' GPU cache brought up to date with the bound frames; null
	/// (logged once per binding) when the frames cannot share an array.
	GlSweepReconBackward* frameCache();
	/// Whether a bound sweep's mask looks at pixel values (an intensity
	/// mask): such masks are tested on every frame's own values in the
	/// passes, never drawn once over the focus frame.
	bool usesValueMasks() const;
	/// Per mask layer: kind (0 none, 1 marker, 2 NaN), marker and tolerance
	/// in the textures' units.
	std::vector<float> valueMaskArguments() const;
	/// Whether the bound frames carry more than one mask (or some none): the
	/// passes then read each frame's mask from the per-sweep mask array.
	bool usesFrameMasks() const { return m_sweepMasks.size() > 1; }
	/// Renders each bound sweep's mask into its layer of the mask array (and,
	/// with distance encoding, its distance map into the distance array);
	/// false (logged) when it cannot.
	bool updateFrameMaskArray();
	/// Whether the programs read distances from a map rather than from the
	/// frame rectangle.
	bool hasDistanceMap() const;
	/// Binds the mask's and distance map's arguments; returns the first free texture unit.
	int bindCommon(GL::Program& program, int firstUnit);

	/// Per bound frame, for the backward pass's grid: frames of equal keys
	/// are told apart by nothing but their pixels (GlSweepReconBackward::
	/// buildPartition); empty when a mask may tell them apart.
	std::vector<int> backwardMergeKeys() const;

	/// Per mask layer, in the layer's texels: each texel's chessboard
	/// distance to the nearest texel outside the mask (the grid's border
	/// counts as outside) and to the nearest texel inside it.
	struct CoverageMask
	{
		int width = 0, height = 0;
		std::vector<int> inside, outside;
	};
	/// A mask's coverage distances over its grid; null: inside everywhere.
	static CoverageMask measureCoverage(const TypedImage<uint8_t>* mask, int width, int height);
	/// The masks' distances for the parallel pass's hiding test; null when a
	/// mask may differ from frame to frame (value masks, masks other than
	/// a fan's over one sweep).
	const std::vector<CoverageMask>* coverageMasks();
	/// The parallel pass's frames for one side (sign +1: the side the normal
	/// points to), in the order given: frames no pixel of the viewport takes
	/// from are dropped.
	/// With `boxes`, also each kept frame's box (x, y, width, height in the
	/// viewport's pixels) outside of which it wins no pixel.
	std::vector<int> parallelFramesForSide(const std::vector<int>& candidates, const GL::ViewState& viewState, const Geometry::Plane& plane,
	                                       double sign, int width, int height, std::vector<std::array<int, 4>>* boxes = nullptr);

	bool drawOrthogonal(const GL::ViewState& viewState, const Geometry::Plane& plane);
	bool drawParallel(const GL::ViewState& viewState, const Geometry::Plane& plane);
	bool drawBackward(const GL::ViewState& viewState, const Geometry::Plane& plane);

	Mode m_mode = Direct;
	const UltrasoundSweep* m_sweep = nullptr;
	Selection m_selection;
	std::vector<std::array<Eigen::Vector3d, 4>> m_corners;
	std::vector<SharedImage*> m_frames;    // their GPU images are asked for only where a pass needs them
	std::vector<char> m_selected;          // per bound frame
	std::vector<int> m_sweepBoundaries;    // last frame of a sweep followed by another
	/// The sweep's own mask, or with `fanWhereUnmasked` the fan of its
	/// geometry (one mask per fan, kept across binds); null for neither.
	std::shared_ptr<Mask> maskOf(const UltrasoundSweep& sweep);
	bool m_fanWhereUnmasked = false;
	std::vector<std::pair<std::string, std::shared_ptr<Mask>>> m_fans;
	std::shared_ptr<Mask> m_mask;          // of the (first) sweep, kept alive while bound
	struct SweepMask
	{
		std::shared_ptr<Mask> mask;        // null: every pixel inside
		const UltrasoundSweep* sweep = nullptr;    // whose focus frame is the grid the mask is drawn over
	};
	std::vector<SweepMask> m_sweepMasks;    // the distinct masks of the bound sweeps
	std::vector<int> m_frameMaskLayers;     // each bound frame's layer in m_frameMaskArray
	std::unique_ptr<GlImage> m_frameMaskArray;
	std::unique_ptr<GlImage> m_frameDistanceArray;    // chamfer distance (mm) per mask layer
	std::unique_ptr<GL::ShaderStorageBuffer> m_frameMaskLayerBuffer;
	bool m_frameMaskArrayDirty = true;
	std::vector<std::pair<const void*, int>> m_frameMaskArrayKey;    // the mask caches and their generations it was built from
	Eigen::Vector2d m_frameSizeMm = Eigen::Vector2d::Zero();
	bool m_nearestNeighbor = false;
	bool m_encodeDistToBorder = false;
	bool m_encodeAngle = false;
	bool m_latestBandOnTop = false;
	bool m_dropFrameMemory = false;
	bool m_distanceMapDirty = true;
	bool m_backwardDirty = true;    // frames bound since the backward cache was brought up to date
	double m_maxDistance = 0.0;
	double m_effectiveMaxDistance = 0.0;
	double m_thickness = 0.0;

	std::map<std::string, std::unique_ptr<GL::Program>> m_programs;    // by variant key; null: failed
	std::unique_ptr<GL::Sampler> m_sampler;
	std::unique_ptr<GL::Sampler> m_linearSampler;
	std::unique_ptr<GL::Sampler> m_maskSampler;
	std::unique_ptr<GL::Framebuffer> m_parallelFramebuffer;
	std::vector<std::unique_ptr<GlImage>> m_parallelTargets;
	GlImage* m_distanceMap = nullptr;    // chamfer distance of the mask's pixels to its border (mm), held by the sweep
	GlSweepReconBackward* m_frameCache = nullptr;    // the sweep's, or m_ownFrameCache
	std::unique_ptr<GlSweepReconBackward> m_ownFrameCache;    // for several sweeps bound as one
	bool m_frameCacheFailed = false;    // until the next binding
	int m_orthogonalDrawCalls = 0;
	int m_parallelFramesDrawn = 0;
	bool m_parallelCulling = true;
	std::vector<CoverageMask> m_coverageMasks;
	bool m_coverageMasksDirty = true;
	bool m_coverageMasksUsable = false;
	unsigned m_vao = 0;
	unsigned m_vbo = 0;
	// The orthogonal pass's cuts and bands, kept from layer to layer: a
	// long sweep's bands take megabytes, which would otherwise be taken
	// from the system and given back at every layer.
	std::vector<Segment> m_segments;
	std::vector<BandVertex> m_bandVertices;
	std::vector<std::pair<int, int>> m_bandFrames;
	// The raw cut, distance and angle of the displayed render, then mapped
	// into the caller's framebuffer.
	std::unique_ptr<GL::Framebuffer> m_displayFramebuffer;
	std::vector<std::unique_ptr<GlImage>> m_displayTargets;
	std::unique_ptr<GL::Program> m_displayProgram;
	std::unique_ptr<GL::Sampler> m_displaySampler;
	bool m_displayProgramFailed = false;
};

}    // namespace Talvoren::US

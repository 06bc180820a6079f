#pragma once

#include "sdk/core/Plane.h"
#include "sdk/lib/Selection.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

namespace Talvoren {
class GlImage;
namespace GL {
class Program;
struct ViewState;
}
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Renders the cut of a plane through a tracked sweep into the framebuffer
/// and viewport the caller has bound, straight from the 2D frames and their
/// poses: for every pair of consecutive frames that the plane cuts, the band
/// between the two cut lines is filled by sampling both frames.
///
/// Needs the caller's OpenGL context current for every call after `setSweep`.
class GlSweepReconstruction
{
public:
	enum Mode : int
	{
		Orthogonal = 0,    ///< bands between the cut lines of consecutive frames
		Parallel = 1,      ///< frames lying nearly in the plane (not available yet)
		Direct = 2,        ///< both of the above (only the orthogonal bands yet)
		Backward = 3       ///< per-pixel lookup of the frames around (not available yet)
	};

	GlSweepReconstruction();
	~GlSweepReconstruction();
	GlSweepReconstruction(const GlSweepReconstruction&) = delete;
	GlSweepReconstruction& operator=(const GlSweepReconstruction&) = delete;

	/// Modes without an implementation are refused with a message; the
	/// previous mode stays.
	void setMode(Mode mode);
	Mode mode() const { return m_mode; }

	/// Binds a sweep (null unbinds). The selection defaults to the sweep's
	/// own. Call again whenever frames, poses or the selection change.
	void setSweep(const UltrasoundSweep* sweep, const Selection* selection = nullptr);

	/// Binds several sweeps as one: their selected frames in list order. The
	/// last frame of one sweep is never joined to the first of the next.
	void setSweeps(const std::vector<const UltrasoundSweep*>& sweeps);

	void setNearestNeighbor(bool nearest) { m_nearestNeighbor = nearest; }
	bool nearestNeighbor() const { return m_nearestNeighbor; }

	/// Gap limit between the cut lines of two frames in mm; 0 or less chooses
	/// a tenth of the larger frame side (neighbouring frames then always join).
	void setMaxDistance(double distance);

	/// Draws the plane's cut. Pixels no band reaches are left untouched.
	/// Returns false when the GPU program cannot be built.
	bool renderSlice(const GL::ViewState& viewState, const Geometry::Plane& plane);

	/// World corners of frame i as bound: texture (0,0), (1,0), (1,1), (0,1).
	const std::array<Eigen::Vector3d, 4>& frameCorners(int i) const { return m_corners[static_cast<size_t>(i)]; }

private:
	struct Segment
	{
		Eigen::Vector3d a, b;
		Eigen::Vector2d uvA, uvB;
		int frame = 0;
	};
	std::vector<Segment> cutSegments(const Geometry::Plane& plane) const;
	bool ensureProgram();
	void appendFrames(const UltrasoundSweep& sweep, const Selection& selection, bool onlySelected);

	Mode m_mode = Orthogonal;
	const UltrasoundSweep* m_sweep = nullptr;
	Selection m_selection;
	std::vector<std::array<Eigen::Vector3d, 4>> m_corners;
	std::vector<const GlImage*> m_frames;
	std::vector<int> m_sweepBoundaries;    // last frame of a sweep followed by another
	bool m_nearestNeighbor = false;
	double m_maxDistance = 0.0;
	double m_effectiveMaxDistance = 0.0;
	std::unique_ptr<GL::Program> m_program;
	bool m_programFailed = false;
	unsigned m_vao = 0;
	unsigned m_vbo = 0;
	unsigned m_sampler = 0;
};

}    // namespace Talvoren::US

/*
 * Draws the cut of a plane through the 2D frames of one or more tracked sweeps. Binding (setSweep
 * or setSweeps) goes through clearFrames and appendFrames, which fill per-frame lists of corners,
 * images, selection flags and mask layers that share one index. Binding also raises dirty flags,
 * and renderSlice and frameCache do the GPU work when a flag is still set. renderSlice prepares
 * samplers and masks first, then runs the passes of the current mode. For the orthogonal pass,
 * cutSegments reduces each usable frame to a line, and drawOrthogonal joins consecutive lines into
 * textured bands.
 */
#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/VersionInfo.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/gl/Framebuffer.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSweepReconstructionCategory = "GlSweepReconstruction";

// Turns a position along a frame edge into a texture coordinate. Edges run around the frame in the
// order of its corners, (0,0), (1,0), (1,1), (0,1), so edges 2 and 3 run backwards: t = 0.25 on
// edge 2 gives (0.75, 1). The order must match the corners built in appendFrames.
Eigen::Vector2d edgeTexCoord(int edge, double t)
{
	switch (edge)
	{
		case 0: return {t, 0.0};
		case 1: return {1.0, t};
		case 2: return {1.0 - t, 1.0};
		default: return {0.0, 1.0 - t};
	}
}

}    // namespace

GlSweepReconstruction::GlSweepReconstruction() = default;

// Both names stay 0 until drawOrthogonal first creates them, so an engine that never got that far
// deletes neither.
GlSweepReconstruction::~GlSweepReconstruction()
{
	if (m_vbo)
		glDeleteBuffers(1, &m_vbo);
	if (m_vao)
		glDeleteVertexArrays(1, &m_vao);
}

void GlSweepReconstruction::setMode(Mode mode)
{
	if (mode == m_mode)
		return;
	// The range test relies on Orthogonal being the lowest and Backward the highest enum value; a
	// new mode has to lie between them or move these bounds.
	if (mode < Orthogonal || mode > Backward)
	{
		Log::logf(Log::Error, kGlSweepReconstructionCategory, "There is no reconstruction mode {}; keeping mode {}.", int(mode), int(m_mode));
		return;
	}
	if (mode == Backward)
	{
		const GL::VersionInfo version = GL::versionInfo();
		// A major version of 0 does not refuse the mode; only a reported version below 4.3 does,
		// so 4.2 is turned down and 4.3 accepted.
		if (version.major > 0 && !version.isAtLeast(4, 3))
		{
			Log::log(Log::Error, "", "On-the-fly backward compounding not supported on this device. Required: OpenGL 4.3 or greater.");
			return;
		}
	}
	m_mode = mode;
}

void GlSweepReconstruction::setMaxDistance(double distance)
{
	// Negative values and NaN fail the comparison and become 0, which appendFrames takes as the
	// request for an automatic limit.
	m_maxDistance = distance > 0.0 ? distance : 0.0;
}

void GlSweepReconstruction::setEncodeDistToBorder(bool encode)
{
	// Only a real change marks the maps for rebuilding, so setting the same value before every
	// render costs nothing.
	if (encode != m_encodeDistToBorder)
	{
		m_distanceMapDirty = true;
		m_frameMaskArrayDirty = true;
	}
	m_encodeDistToBorder = encode;
}

// Empties all per-frame lists together, since they are read with one shared index. The engine's
// own cache object is kept for reuse; only the pointer to the cache in use is dropped, so that
// frameCache chooses again for the new frames.
void GlSweepReconstruction::clearFrames()
{
	m_corners.clear();
	m_frames.clear();
	m_selected.clear();
	m_sweepBoundaries.clear();
	m_mask.reset();
	m_sweepMasks.clear();
	m_frameMaskLayers.clear();
	m_frameMaskArrayDirty = true;
	m_distanceMapDirty = true;
	m_backwardDirty = true;
	m_coverageMasksDirty = true;
	m_frameCache = nullptr;
	// Gives the new frames a fresh attempt after an earlier binding failed to fit the cache.
	m_frameCacheFailed = false;
}

// Adds a sweep's frames behind those already bound. With onlySelected off, unselected frames are
// kept too and merely flagged, so a bound index equals the sweep's own frame index.
void GlSweepReconstruction::appendFrames(const UltrasoundSweep& sweep, const Selection& selection, bool onlySelected)
{
	// Every frame is measured with its sweep's first frame extent, as the
	// frames of a sweep share one geometry.
	const Eigen::Vector3d extent = sweep.img(0)->descriptor().extent();
	const double hw = 0.5 * extent.x();
	const double hh = 0.5 * extent.y();
	// The first sweep that reaches this point with nothing bound sets the gap limit, frame size
	// and single mask for the whole binding. For a 40 by 30 mm frame the automatic limit is 0.2 *
	// 20 = 4 mm, a tenth of the longer side.
	if (m_corners.empty())
	{
		m_effectiveMaxDistance = m_maxDistance > 0.0 ? m_maxDistance : 0.2 * std::max(hw, hh);
		m_frameSizeMm = extent.head<2>();
		m_mask = maskOf(sweep);
	}
	// Uploading a frame is not a change of the sweep; the frames' cache puts
	// them on the GPU when a pass first needs them.
	auto& mutableSweep = const_cast<UltrasoundSweep&>(sweep);
	const std::shared_ptr<Mask> sweepMask = maskOf(sweep);
	int maskLayer = -1;    // registered with the sweep's first bound frame
	for (int i = 0; i < sweep.size(); ++i)
	{
		const bool selected = selection.isSelected(i, Selection::EmptyIsAll);
		if (onlySelected && !selected)
			continue;
		const Eigen::Matrix4d m = sweep.matrix(i);
		// The frame is centred on its local origin in the z = 0 plane, and its corners follow the
		// order edgeTexCoord expects.
		const Eigen::Vector4d local[4] = {{-hw, -hh, 0, 1}, {hw, -hh, 0, 1}, {hw, hh, 0, 1}, {-hw, hh, 0, 1}};
		std::array<Eigen::Vector3d, 4> corners;
		for (int c = 0; c < 4; ++c)
			corners[static_cast<size_t>(c)] = (m * local[c]).head<3>();
		m_corners.push_back(corners);
		m_frames.push_back(mutableSweep.get(i));
		m_selected.push_back(selected ? 1 : 0);
		if (maskLayer < 0)
		{
			const auto known = std::find_if(m_sweepMasks.begin(), m_sweepMasks.end(),
			                                [&](const SweepMask& entry) { return entry.mask == sweepMask; });
			// When the mask is new, the search ends at the list's end, so this index is already
			// the place the push below fills. It has to be taken before the push, which may
			// invalidate the iterator. Sweeps sharing a mask object share a layer.
			maskLayer = static_cast<int>(known - m_sweepMasks.begin());
			if (known == m_sweepMasks.end())
				m_sweepMasks.push_back({sweepMask, &sweep});
		}
		m_frameMaskLayers.push_back(maskLayer);
	}
}

void GlSweepReconstruction::setSweep(const UltrasoundSweep* sweep, const Selection* selection)
{
	m_sweep = sweep;
	clearFrames();
	// An empty sweep is treated like null, so appendFrames can read frame 0 for its extent.
	if (!sweep || sweep->size() == 0)
	{
		m_sweep = nullptr;
		return;
	}
	m_selection = selection ? *selection : sweep->selection();
	appendFrames(*sweep, m_selection, false);
}

void GlSweepReconstruction::setSweeps(const std::vector<const UltrasoundSweep*>& sweeps)
{
	// A single sweep takes the setSweep path, which keeps its unselected frames bound and so lets
	// it use the sweep's own frame cache.
	if (sweeps.size() <= 1)
	{
		setSweep(sweeps.empty() ? nullptr : sweeps.front(), nullptr);
		return;
	}
	m_sweep = nullptr;
	clearFrames();
	m_selection = Selection();    // the joined frames are all in use
	for (const UltrasoundSweep* sweep : sweeps)
	{
		if (!sweep || sweep->size() == 0)
			continue;
		const size_t before = m_corners.size();
		appendFrames(*sweep, sweep->selection(), true);
		// A sweep that added no frames must not record a boundary or become the reference sweep.
		if (m_corners.size() == before)
			continue;
		// The boundary is the last frame bound before this sweep. With sweeps of 5 and 3 frames it
		// is 4, so drawOrthogonal leaves out the band from frame 4 to frame 5.
		if (before > 0)
			m_sweepBoundaries.push_back(static_cast<int>(before) - 1);
		if (!m_sweep)
			m_sweep = sweep;
	}
}

bool GlSweepReconstruction::isFrameSelected(int i) const
{
	return i >= 0 && i < static_cast<int>(m_selected.size()) && m_selected[static_cast<size_t>(i)] != 0;
}

std::vector<GlSweepReconstruction::Segment> GlSweepReconstruction::cutSegments(const Geometry::Plane& plane) const
{
	std::vector<Segment> segments;
	cutSegments(plane, segments);
	return segments;
}

// Intersects each selected frame's rectangle with the plane and writes one line per frame that is
// crossed, in frame order. Frames that are missed leave no entry, so neighbours in the result need
// not be neighbours in the sweep; Segment::frame tells which they are.
void GlSweepReconstruction::cutSegments(const Geometry::Plane& plane, std::vector<Segment>& segments) const
{
	// Clearing keeps the capacity, so a vector reused between renders seldom has to allocate.
	segments.clear();
	const int count = static_cast<int>(m_corners.size());
	Eigen::Vector3d previousDirection = Eigen::Vector3d::Zero();
	for (int i = 0; i < count; ++i)
	{
		if (!isFrameSelected(i) || !m_frames[static_cast<size_t>(i)])
			continue;
		const auto& c = m_corners[static_cast<size_t>(i)];
		int hits = 0;
		Eigen::Vector3d p[2];
		Eigen::Vector2d uv[2];
		for (int e = 0; e < 4 && hits < 2; ++e)
		{
			const Eigen::Vector3d& a = c[static_cast<size_t>(e)];
			const Eigen::Vector3d& b = c[static_cast<size_t>((e + 1) % 4)];
			const double da = plane.signedDistance(a);
			const double db = plane.signedDistance(b);
			// An edge lying in the plane has no single crossing; its end
			// points are found on the neighbouring edges.
			if (da == db || (da > 0 && db > 0) || (da < 0 && db < 0))
				continue;
			// The signed distances have different values here, so the divisor is not zero. With da
			// = 2 and db = -1 the crossing lies at t = 2/3 from a to b.
			const double t = da / (da - db);
			const Eigen::Vector3d hit = a + t * (b - a);
			// A corner lying on the plane is met by both edges that share it; taking it twice
			// would give a line of no length and hide the true second crossing.
			if (hits == 1 && hit == p[0])
				continue;
			p[hits] = hit;
			uv[hits] = edgeTexCoord(e, t);
			++hits;
		}
		if (hits < 2)
			continue;
		Segment s{p[0], p[1], uv[0], uv[1], i};
		Eigen::Vector3d d = s.b - s.a;
		// The edge search may return a line's ends in either order. Flipping lines that point
		// against the previous one keeps a joined to a and b to b; otherwise the bands would cross
		// over themselves. Texture coordinates must be swapped along with the points.
		if (!segments.empty() && d.dot(previousDirection) < 0)
		{
			std::swap(s.a, s.b);
			std::swap(s.uv1, s.uv2);
			d = -d;
		}
		// The direction is stored after the flip, so the orientation carries on along the whole
		// sweep.
		previousDirection = d;
		segments.push_back(s);
	}
}

GlSweepReconBackward* GlSweepReconstruction::frameCache()
{
	// After a failed update no further attempt is made until clearFrames resets the flag, which
	// spares each render a repeated upload attempt and message.
	if (m_frameCacheFailed || !m_sweep || m_frames.empty())
		return nullptr;
	if (!m_frameCache)
	{
		// One sweep keeps its cache itself, for every engine that draws it;
		// frames of several sweeps bound as one are the engine's own.
		if (m_sweepBoundaries.empty() && m_sweepMasks.size() <= 1 && m_frames.size() == static_cast<size_t>(m_sweep->size()))
			m_frameCache = &const_cast<UltrasoundSweep*>(m_sweep)->components().getOrCreate<GlSweepReconBackward>();
		else
		{
			if (!m_ownFrameCache)
				m_ownFrameCache = std::make_unique<GlSweepReconBackward>();
			m_frameCache = m_ownFrameCache.get();
		}
		// A newly chosen cache may hold other frames, such as an earlier binding's, so it has to
		// be updated before use.
		m_backwardDirty = true;
	}
	if (m_backwardDirty)
	{
		if (!m_frameCache->update(m_frames, m_corners, m_selected, m_dropFrameMemory))
		{
			m_frameCacheFailed = true;
			return nullptr;
		}
		// Cleared only after success; later calls then return the cache without another update.
		m_backwardDirty = false;
	}
	return m_frameCache;
}

std::vector<int> GlSweepReconstruction::backwardMergeKeys() const
{
	// Masks on values test each frame's own pixels; masks drawn per sweep
	// go by their layer; a single mask other than a fan's may look at the
	// frame's index (a cropping mask over frames).
	if (usesValueMasks())
		return {};
	if (usesFrameMasks())
		return m_frameMaskLayers;
	if (m_mask && !dynamic_cast<const FanMask*>(m_mask.get()))
		return {};
	// Equal keys for all frames: nothing in the masking tells them apart. An empty result, as
	// above, means that it may.
	return std::vector<int>(m_frames.size(), 0);
}

// Hands over the arguments shared by the passes' programs. With several masks these are the
// per-layer arrays and the buffer of frame layers; with one mask, the single distance map serves
// instead.
int GlSweepReconstruction::bindCommon(GL::Program& program, int firstUnit)
{
	int unit = firstUnit;
	if (usesFrameMasks() && m_frameMaskArray)
	{
		program.setArgument("frameMasks", m_frameMaskArray.get(), m_maskSampler.get());
		program.bindBuffer("_frameMaskData", *m_frameMaskLayerBuffer);
		if (hasDistanceMap())
			program.setArgument("distanceMaps", m_frameDistanceArray.get(), m_linearSampler.get());
	}
	// The mask's arguments are set only if the program was built with that mask's include; the
	// units they take move the returned first free unit.
	if (GlMask* glMask = m_mask ? m_mask->glMask() : nullptr; glMask && program.hasAbstractIncludeDefinition(*glMask))
		unit += glMask->setIncludeArguments(program, glMask->multiIncludeName());
	if (usesValueMasks())
		program.setArgument("valueMasks", valueMaskArguments());
	program.setArgument("texToMm", Eigen::Vector2f(m_frameSizeMm.cast<float>()));
	if (hasDistanceMap() && !usesFrameMasks())
		program.setArgument("distanceMap", m_distanceMap, m_linearSampler.get());
	return unit;
}

bool GlSweepReconstruction::renderSlice(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	// Nothing bound is a valid state and counts as success.
	if (!m_sweep || m_corners.empty())
		return true;
	// Samplers are made at the first render instead of in the constructor, because they need a
	// current OpenGL context.
	if (!m_sampler)
	{
		m_sampler = std::make_unique<GL::Sampler>();
		m_linearSampler = std::make_unique<GL::Sampler>();
	}
	m_sampler->setNearestNeighbor(m_nearestNeighbor);
	if (m_distanceMapDirty)
		updateDistanceMap();
	if (usesFrameMasks() && !m_maskSampler)
	{
		m_maskSampler = std::make_unique<GL::Sampler>();
		m_maskSampler->setNearestNeighbor(true);
	}
	// The array is built before any pass runs, because bindCommon only binds it and would silently
	// skip the masks if it were null.
	if (usesFrameMasks() && m_frameMaskArrayDirty)
		updateFrameMaskArray();
	if (usesFrameMasks() && !m_frameMaskArray)
		return false;    // logged when the array was built
	if (m_mode == Backward)
		return drawBackward(viewState, plane);

	bool ok = true;
	GLboolean blending = glIsEnabled(GL_BLEND);
	glEnable(GL_BLEND);
	// Colour is mixed by source alpha, while alpha itself accumulates: 0.5 drawn over 0.5 gives
	// 0.5 + 0.5 * 0.5 = 0.75.
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	if (m_mode == Orthogonal || m_mode == Direct)
		ok = drawOrthogonal(viewState, plane) && ok;
	// Direct mode needs this order, as the parallel result is blended over the bands. The draw
	// call stands before "&& ok" so that it still runs when the first pass failed.
	if (m_mode == Parallel || m_mode == Direct)
		ok = drawParallel(viewState, plane) && ok;
	if (!blending)
		glDisable(GL_BLEND);
	return ok;
}

// Turns the cut lines into bands of 12 vertices each, uploads them all at once, and draws them in
// one call or band by band. Vertices and m_bandFrames stay in step: band n owns the vertices from
// 12 * n on.
bool GlSweepReconstruction::drawOrthogonal(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	m_orthogonalDrawCalls = 0;
	cutSegments(plane, m_segments);
	const std::vector<Segment>& segments = m_segments;
	// A band needs two lines, so a single cut frame draws nothing in this pass.
	if (segments.size() < 2)
		return true;
	// With the frames in the cache's arrays every band of the plane goes out
	// in one draw call; otherwise (more frames than the arrays hold, frames
	// of several formats) band by band with the two frames bound.
	GlSweepReconBackward* cache = GlSweepReconBackward::fits(m_frames.size()) ? frameCache() : nullptr;
	const bool batched = cache && cache->isValid();
	std::string defines;
	if (batched)
		defines += "#define FRAME_ARRAY\n" + cache->programDefines();
	if (hasDistanceMap())
		defines += "#define HAS_DISTANCE_MAP\n";
	if (m_encodeDistToBorder)
		defines += "#define ENCODE_DISTANCE\n";
	if (m_encodeAngle)
		defines += "#define ENCODE_ANGLE_INFO\n";
	// Opaque frames only: a frame's alpha channel blends bands into each other.
	const bool onTop = m_latestBandOnTop && m_frames.front() && m_frames.front()->descriptor().channels() < 4;
	if (onTop)
		defines += "#define LATEST_ON_TOP\n";
	GL::Program* program = this->program("TalvorenUS/SweepReconOrthogonal.vert", "TalvorenUS/SweepReconOrthogonal.frag", defines, true);
	if (!program || !program->enable())
		return false;

	// Each band between two cuts is four triangles around its centre: C A1
	// A2, C A2 B2, C B2 B1, C B1 A1.
	using Vertex = BandVertex;
	// Position, texture coordinates, weights and frames take 12 + 16 + 12 + 8 bytes. The attribute
	// pointers below use this size as their stride, so padding or a new field has to be reflected
	// there.
	static_assert(sizeof(Vertex) == 48);
	std::vector<Vertex>& vertices = m_bandVertices;
	vertices.clear();
	vertices.reserve(segments.size() * 12);
	std::vector<std::pair<int, int>>& bandFrames = m_bandFrames;
	bandFrames.clear();
	const Eigen::Vector3d sliceNormal = plane.normal();
	auto angleOf = [&](int frame) {
		const auto& c = m_corners[static_cast<size_t>(frame)];
		// The cross product of two frame edges is the frame's normal. The absolute value ignores
		// which way it faces: 1 for a frame parallel to the slice, 0 for one at right angles.
		return static_cast<float>(std::abs((c[1] - c[0]).cross(c[2] - c[0]).normalized().dot(sliceNormal)));
	};
	size_t boundary = 0;
	for (size_t i = 0; i + 1 < segments.size(); ++i)
	{
		const Segment& s1 = segments[i];
		const Segment& s2 = segments[i + 1];
		// Boundaries whose frame the plane missed are passed over, so that
		// the later ones still count.
		while (boundary < m_sweepBoundaries.size() && m_sweepBoundaries[boundary] < s1.frame)
			++boundary;
		// The join is skipped if a sweep ends anywhere between the two cuts, not only at the
		// first. With a boundary at 4 and cuts at frames 3 and 6, 3 <= 4 < 6 holds and no band is
		// made.
		if (boundary < m_sweepBoundaries.size() && m_sweepBoundaries[boundary] >= s1.frame && m_sweepBoundaries[boundary] < s2.frame)
			continue;
		const bool neighbours = s2.frame - s1.frame <= 1;
		// Either end being too far apart is enough, since lines can fan out from a common point.
		// Under the automatic limit direct neighbours still join: at a limit of 4 mm, frames 7 and
		// 8 lying 5 mm apart are joined, frames 7 and 9 are not. An explicit limit has no such
		// exception.
		const bool tooFar = (s2.a - s1.a).norm() > m_effectiveMaxDistance || (s2.b - s1.b).norm() > m_effectiveMaxDistance;
		if (tooFar && !(m_maxDistance <= 0.0 && neighbours))
			continue;
		const float angle1 = m_encodeAngle ? angleOf(s1.frame) : 0.f;
		const float angle2 = m_encodeAngle ? angleOf(s2.frame) : 0.f;
		// "between" runs from the earlier line (0) to the later (1), "along" from end a to end b.
		// The texture coordinate is worked out in both frames for every vertex, so the shader can
		// sample both and mix them.
		auto vertex = [&](const Eigen::Vector3d& p, double between, double along) {
			Vertex v{};
			for (int k = 0; k < 3; ++k)
				v.position[k] = static_cast<float>(p[k]);
			const Eigen::Vector2d uv1 = s1.uv1 + along * (s1.uv2 - s1.uv1);
			const Eigen::Vector2d uv2 = s2.uv1 + along * (s2.uv2 - s2.uv1);
			v.uvs[0] = static_cast<float>(uv1.x());
			v.uvs[1] = static_cast<float>(uv1.y());
			v.uvs[2] = static_cast<float>(uv2.x());
			v.uvs[3] = static_cast<float>(uv2.y());
			v.weights[0] = static_cast<float>(between);
			v.weights[1] = angle1;
			v.weights[2] = angle2;
			v.frames[0] = s1.frame;
			v.frames[1] = s2.frame;
			return v;
		};
		// The centre is the mean of the four corners. Fanning from it treats both diagonals alike,
		// where a split into two triangles would make the picture depend on the diagonal chosen.
		const Vertex centre = vertex(0.5 * (0.5 * (s1.a + s1.b) + 0.5 * (s2.a + s2.b)), 0.5, 0.5);
		const Vertex a1 = vertex(s1.a, 0.0, 0.0), a2 = vertex(s2.a, 1.0, 0.0), b2 = vertex(s2.b, 1.0, 1.0), b1 = vertex(s1.b, 0.0, 1.0);
		for (const Vertex& v : {centre, a1, a2, centre, a2, b2, centre, b2, b1, centre, b1, a1})
			vertices.push_back(v);
		bandFrames.emplace_back(s1.frame, s2.frame);
	}
	// All bands may have been dropped by boundaries or gaps; the program is already enabled and
	// must be released before leaving.
	if (vertices.empty())
	{
		GL::Program::disable();
		return true;
	}
	if (onTop)
	{
		// Latest band first, so that the bands it covers are rejected early.
		const size_t bands = bandFrames.size();
		// Swaps whole blocks of 12 vertices, so each band keeps its own triangle order. Of three
		// bands, 0 and 2 change places and 1 stays.
		for (size_t band = 0; band < bands / 2; ++band)
			std::swap_ranges(vertices.begin() + static_cast<std::ptrdiff_t>(band * 12), vertices.begin() + static_cast<std::ptrdiff_t>(band * 12 + 12),
			                 vertices.begin() + static_cast<std::ptrdiff_t>((bands - 1 - band) * 12));
		// The band-by-band path looks up its textures here, so this list must be turned round as
		// well.
		std::reverse(bandFrames.begin(), bandFrames.end());
	}

	if (!m_vao)
	{
		glGenVertexArrays(1, &m_vao);
		glGenBuffers(1, &m_vbo);
	}
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
	glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(Vertex)), vertices.data(), GL_STREAM_DRAW);
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(offsetof(Vertex, position)));
	glEnableVertexAttribArray(1);
	glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(offsetof(Vertex, uvs)));
	glEnableVertexAttribArray(2);
	glVertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(offsetof(Vertex, weights)));
	glEnableVertexAttribArray(3);
	// The integer variant passes frame numbers on as integers; glVertexAttribPointer would convert
	// them to float.
	glVertexAttribIPointer(3, 2, GL_INT, sizeof(Vertex), reinterpret_cast<const void*>(offsetof(Vertex, frames)));

	program->setArgument("u_projectionMatrix", Eigen::Matrix4f(viewState.projection.cast<float>()));
	program->setArgument("u_viewMatrix", Eigen::Matrix4f(viewState.modelView.cast<float>()));
	program->setArgument("nearestNeighbor", m_nearestNeighbor);
	bindCommon(*program, 0);
	// Each band's depth is its later frame's place in the sweep, nearer for
	// later frames; drawn latest first, a covered pixel fails the depth test
	// before it is shaded.
	GLboolean depthTest = GL_FALSE;
	GLint depthFunction = GL_LESS;
	GLboolean depthWrites = GL_TRUE;
	if (onTop)
	{
		// The caller's depth state is read before it is changed so that it can be put back after
		// drawing. Depth writes are forced on, because without them no later fragment would be
		// rejected.
		depthTest = glIsEnabled(GL_DEPTH_TEST);
		glGetIntegerv(GL_DEPTH_FUNC, &depthFunction);
		glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWrites);
		glEnable(GL_DEPTH_TEST);
		glDepthFunc(GL_LESS);
		glDepthMask(GL_TRUE);
		program->setArgument("frameCount", static_cast<int>(m_frames.size()));
	}
	if (batched)
	{
		cache->bindArrays(*program, m_sampler.get());
		program->bindBuffer("_frameInfoData", cache->frameInfoBuffer());
		glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices.size()));
		++m_orthogonalDrawCalls;
	}
	else
	{
		// Each band samples a different pair of textures, so each needs its own draw call. The
		// third band, for example, starts at vertex 24.
		for (size_t band = 0; band < bandFrames.size(); ++band)
		{
			program->setArgument("img1", m_frames[static_cast<size_t>(bandFrames[band].first)]->gl(), m_sampler.get());
			program->setArgument("img2", m_frames[static_cast<size_t>(bandFrames[band].second)]->gl(), m_sampler.get());
			glDrawArrays(GL_TRIANGLES, static_cast<GLint>(band * 12), 12);
			++m_orthogonalDrawCalls;
		}
	}

	if (onTop)
	{
		// Restores the saved depth settings; the test is switched off only if it was off before.
		if (!depthTest)
			glDisable(GL_DEPTH_TEST);
		glDepthFunc(static_cast<GLenum>(depthFunction));
		glDepthMask(depthWrites);
	}
	glDisableVertexAttribArray(3);
	glDisableVertexAttribArray(2);
	glBindVertexArray(0);
	glBindBuffer(GL_ARRAY_BUFFER, 0);
	// Releases the images before the program is disabled, so that the textures do not stay bound
	// after the pass.
	program->unbindImages(true);
	GL::Program::disable();
	return true;
}

}    // namespace Talvoren::US

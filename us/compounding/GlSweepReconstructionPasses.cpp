// The parallel and the backward pass of the sweep reconstruction engine.

#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/SharedImage.h"
#include "us/compounding/GlSweepReconBackward.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSweepReconstructionPassesCategory = "GlSweepReconstruction";

// Frames farther than this from the plane (mm) are left out of the parallel
// pass, and its depth values are scaled by it.
constexpr double kParallelReach = 10.0;

// Where the view's ray through a corner of the viewport meets the plane; none
// when the ray runs along the plane.
std::optional<Eigen::Vector3d> unprojectOntoPlane(const Eigen::Matrix4d& inverse, double x, double y, const Geometry::Plane& plane)
{
	const Eigen::Vector4d nearPoint = inverse * Eigen::Vector4d(x, y, -1.0, 1.0);
	const Eigen::Vector4d farPoint = inverse * Eigen::Vector4d(x, y, 1.0, 1.0);
	if (nearPoint.w() == 0.0 || farPoint.w() == 0.0)
		return std::nullopt;
	const Eigen::Vector3d a = nearPoint.head<3>() / nearPoint.w();
	const Eigen::Vector3d b = farPoint.head<3>() / farPoint.w();
	const double da = plane.signedDistance(a);
	const double db = plane.signedDistance(b);
	if (std::abs(da - db) < 1e-12)
		return std::nullopt;
	return a + da / (da - db) * (b - a);
}

}    // namespace

std::vector<int> GlSweepReconstruction::parallelFramesForSide(const std::vector<int>& candidates, const GL::ViewState& viewState,
                                                              const Geometry::Plane& plane, double sign, int width, int height, std::vector<std::array<int, 4>>* boxes)
{
	if (boxes)
		boxes->clear();
	// A frame's fragments on this side lie between 0 and the reach from the
	// plane; where a nearer frame certainly has a fragment, the depth test
	// throws the farther one away. Frames are therefore tested nearest first
	// on a grid of cells over the viewport: a frame is left out when every
	// cell it may reach is certainly covered by a frame drawn before whose
	// farthest point is nearer than its nearest. Frames at the pose of an
	// earlier one (under the same mask) lose every pixel to it at equal depth.
	const double tolerance = 1e-3;    // mm, far above the float error of the programs' distances
	const std::vector<CoverageMask>* masks = m_parallelCulling ? coverageMasks() : nullptr;
	std::vector<int> kept;
	kept.reserve(candidates.size());
	struct Entry
	{
		int frame;
		double nearest, farthest;
		double middle;    // at the frame's centre
	};
	std::vector<Entry> entries;
	entries.reserve(candidates.size());
	for (int frame : candidates)
	{
		const auto& c = m_corners[static_cast<size_t>(frame)];
		double lo = std::numeric_limits<double>::max(), hi = -lo;
		for (const auto& corner : c)
		{
			const double d = sign * plane.signedDistance(corner);
			lo = std::min(lo, d);
			hi = std::max(hi, d);
		}
		entries.push_back({frame, lo, hi, 0.25 * sign * (plane.signedDistance(c[0]) + plane.signedDistance(c[1]) + plane.signedDistance(c[2]) + plane.signedDistance(c[3]))});
	}
	if (!masks)
	{
		for (const Entry& e : entries)
			kept.push_back(e.frame);
		return kept;
	}

	// Duplicates first: the earlier of two frames at one pose wins every tie.
	std::vector<char> drop(m_corners.size(), 0);
	{
		std::map<std::array<double, 12>, int> poses;    // corners and mask layer
		for (const Entry& e : entries)
		{
			const auto& c = m_corners[static_cast<size_t>(e.frame)];
			std::array<double, 12> key{};
			for (int v = 0; v < 4; ++v)
				for (int k = 0; k < 3; ++k)
					key[static_cast<size_t>(v * 3 + k)] = c[static_cast<size_t>(v)][k];
			const int layer = usesFrameMasks() ? m_frameMaskLayers[static_cast<size_t>(e.frame)] : 0;
			const auto [it, inserted] = poses.emplace(key, layer);
			if (!inserted && it->second == layer)
				drop[static_cast<size_t>(e.frame)] = 1;
		}
	}

	// The hiding test needs a view without perspective: a frame's texels
	// then map onto the viewport by one affine map.
	const Eigen::Matrix4d combined = viewState.projection * viewState.modelView;
	const bool affine = std::abs(combined(3, 0)) < 1e-12 && std::abs(combined(3, 1)) < 1e-12 && std::abs(combined(3, 2)) < 1e-12 && combined(3, 3) != 0.0;
	// Cells of a sixty-fourth of the larger side: fine enough that a frame's
	// border band, where the test cannot tell, stays thin.
	const int kCell = std::max(2, (std::max(width, height) + 63) / 64);
	const int cellsX = (width + kCell - 1) / kCell, cellsY = (height + kCell - 1) / kCell;
	std::vector<double> coverDepth;
	if (affine)
		coverDepth.assign(static_cast<size_t>(cellsX) * static_cast<size_t>(cellsY), std::numeric_limits<double>::max());
	// Per cell, the nearest frame drawn that lies wholly within the reach
	// there, with its texel map: a farther frame whose texels fall on the
	// same spots under the same mask has its fragments exactly where that
	// frame has its own (frames stepping along their normal, seen along it).
	struct Aligned
	{
		double depth = std::numeric_limits<double>::max();
		Eigen::Matrix2d toTexel;
		Eigen::Vector2d origin;
		int layer = -1;
	};
	std::vector<Aligned> aligned(coverDepth.size());
	constexpr double kSameTexel = 1e-3;
	auto toPixel = [&](const Eigen::Vector3d& p) {
		const Eigen::Vector4d clip = combined * Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0);
		return Eigen::Vector2d((clip.x() / clip.w() + 1.0) * 0.5 * width, (clip.y() / clip.w() + 1.0) * 0.5 * height);
	};

	std::vector<size_t> order(entries.size());
	for (size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	// Frames crossing the plane all start at its depth; of two such frames
	// in a stack, the one with more of itself on the other side is the
	// nearer wherever both are on this side, and is taken first.
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		const double na = std::max(0.0, entries[a].nearest), nb = std::max(0.0, entries[b].nearest);
		if (na != nb)
			return na < nb;
		return na == 0.0 && entries[a].middle < entries[b].middle;
	});
	std::vector<char> keep(m_corners.size(), 0);
	for (size_t index : order)
	{
		const Entry& e = entries[index];
		if (drop[static_cast<size_t>(e.frame)] || e.farthest < -tolerance)
			continue;    // a duplicate, or wholly on the other side
		if (!affine)
		{
			keep[static_cast<size_t>(e.frame)] = 1;
			continue;
		}
		const auto& c = m_corners[static_cast<size_t>(e.frame)];
		const CoverageMask& mask = (*masks)[static_cast<size_t>(usesFrameMasks() ? m_frameMaskLayers[static_cast<size_t>(e.frame)] : 0)];
		const Eigen::Vector2d s0 = toPixel(c[0]), s1 = toPixel(c[1]), s2 = toPixel(c[2]), s3 = toPixel(c[3]);
		Eigen::Matrix2d toScreen;
		toScreen.col(0) = s1 - s0;
		toScreen.col(1) = s3 - s0;
		const double minX = std::min({s0.x(), s1.x(), s2.x(), s3.x()}), maxX = std::max({s0.x(), s1.x(), s2.x(), s3.x()});
		const double minY = std::min({s0.y(), s1.y(), s2.y(), s3.y()}), maxY = std::max({s0.y(), s1.y(), s2.y(), s3.y()});
		const int x0 = std::clamp(static_cast<int>(std::floor(minX / kCell)) - 1, 0, cellsX), x1 = std::clamp(static_cast<int>(std::floor(maxX / kCell)) + 2, 0, cellsX);
		const int y0 = std::clamp(static_cast<int>(std::floor(minY / kCell)) - 1, 0, cellsY), y1 = std::clamp(static_cast<int>(std::floor(maxY / kCell)) + 2, 0, cellsY);
		const double det = toScreen.determinant();
		const bool flat = !std::isfinite(det) || std::abs(det) < 1e-9;
		// Texels per cell: the cell's half extent carried into the frame's
		// texels (chessboard radius).
		Eigen::Matrix2d toTexel = Eigen::Matrix2d::Zero();
		double radius = 0.0;
		// The frame's distance from the plane is affine over the viewport:
		// at a cell's centre, and how far it changes within the cell.
		const double d0 = sign * plane.signedDistance(c[0]);
		Eigen::Vector2d gradient = Eigen::Vector2d::Zero();
		double spread = 0.0;
		if (!flat)
		{
			gradient = toScreen.inverse().transpose() * Eigen::Vector2d(sign * plane.signedDistance(c[1]) - d0, sign * plane.signedDistance(c[3]) - d0);
			spread = 0.5 * kCell * (std::abs(gradient.x()) + std::abs(gradient.y()));
			toTexel = Eigen::Vector2d(mask.width, mask.height).asDiagonal() * toScreen.inverse();
			for (const Eigen::Vector2d& offset : {Eigen::Vector2d(0.5 * kCell, 0.5 * kCell), Eigen::Vector2d(0.5 * kCell, -0.5 * kCell)})
				radius = std::max(radius, (toTexel * offset).cwiseAbs().maxCoeff());
		}
		const double margin = radius + 2.0;
		auto texelAt = [&](int cx, int cy) {
			const Eigen::Vector2d centre((cx + 0.5) * kCell, (cy + 0.5) * kCell);
			return Eigen::Vector2d(toTexel * (centre - s0));
		};
		// Whether the frame may have a fragment in the cell.
		auto reaches = [&](int cx, int cy) {
			if (flat)
				return true;
			const Eigen::Vector2d t = texelAt(cx, cy);
			const double tx = std::floor(t.x()), ty = std::floor(t.y());
			const double cx2 = std::clamp(tx, 0.0, mask.width - 1.0), cy2 = std::clamp(ty, 0.0, mask.height - 1.0);
			const double away = std::max(std::abs(tx - cx2), std::abs(ty - cy2));
			if (away > 0.0)
				return away <= margin;
			return mask.outside[static_cast<size_t>(cy2) * static_cast<size_t>(mask.width) + static_cast<size_t>(cx2)] <= margin;
		};
		auto depthAt = [&](int cx, int cy) { return d0 + gradient.dot(Eigen::Vector2d((cx + 0.5) * kCell, (cy + 0.5) * kCell) - s0); };
		const int layer = usesFrameMasks() ? m_frameMaskLayers[static_cast<size_t>(e.frame)] : 0;
		auto sameTexels = [&](const Aligned& other, int cx, int cy) {
			if (flat || other.layer != layer)
				return false;
			for (const int ox : {cx, cx + 1})
				for (const int oy : {cy, cy + 1})
				{
					const Eigen::Vector2d p(ox * kCell, oy * kCell);
					if ((other.toTexel * (p - other.origin) - toTexel * (p - s0)).cwiseAbs().maxCoeff() > kSameTexel)
						return false;
				}
			return true;
		};
		bool hidden = true;
		for (int cy = y0; cy < y1 && hidden; ++cy)
			for (int cx = x0; cx < x1 && hidden; ++cx)
			{
				const double nearest = flat ? std::max(0.0, e.nearest) : std::max({0.0, e.nearest, depthAt(cx, cy) - spread});
				const size_t cell = static_cast<size_t>(cy * cellsX + cx);
				if (coverDepth[cell] < nearest - tolerance || !reaches(cx, cy))
					continue;
				if (aligned[cell].depth < nearest - tolerance && sameTexels(aligned[cell], cx, cy))
					continue;
				hidden = false;
			}
		if (hidden)
			continue;
		keep[static_cast<size_t>(e.frame)] = 1;
		if (flat)
			continue;
		// Where the frame lies within the reach on this side over a whole
		// cell, it has a fragment under every texel of its mask there.
		for (int cy = y0; cy < y1; ++cy)
			for (int cx = x0; cx < x1; ++cx)
			{
				const double centre = depthAt(cx, cy);
				double& depth = coverDepth[static_cast<size_t>(cy * cellsX + cx)];
				if (centre - spread >= tolerance && centre + spread <= kParallelReach - tolerance)
				{
					const Eigen::Vector2d t = texelAt(cx, cy);
					const double tx = std::floor(t.x()), ty = std::floor(t.y());
					if (tx >= 0.0 && ty >= 0.0 && tx < mask.width && ty < mask.height &&
					    mask.inside[static_cast<size_t>(ty) * static_cast<size_t>(mask.width) + static_cast<size_t>(tx)] > margin)
						depth = std::min(depth, centre + spread);
				}
			}
		// A frame wholly within the reach on this side has a fragment under
		// every texel of its mask.
		if (e.nearest < tolerance || e.farthest > kParallelReach - tolerance)
			continue;
		for (int cy = y0; cy < y1; ++cy)
			for (int cx = x0; cx < x1; ++cx)
			{
				const double farthest = std::min(e.farthest, depthAt(cx, cy) + spread);
				Aligned& nearestHere = aligned[static_cast<size_t>(cy * cellsX + cx)];
				if (farthest < nearestHere.depth)
					nearestHere = {farthest, toTexel, s0, layer};
				const Eigen::Vector2d t = texelAt(cx, cy);
				const double tx = std::floor(t.x()), ty = std::floor(t.y());
				if (tx < 0.0 || ty < 0.0 || tx >= mask.width || ty >= mask.height)
					continue;
				if (mask.inside[static_cast<size_t>(ty) * static_cast<size_t>(mask.width) + static_cast<size_t>(tx)] > margin)
				{
					double& depth = coverDepth[static_cast<size_t>(cy * cellsX + cx)];
					depth = std::min(depth, std::min(e.farthest, depthAt(cx, cy) + spread));
				}
			}
	}
	for (const Entry& e : entries)
		if (keep[static_cast<size_t>(e.frame)])
			kept.push_back(e.frame);
	// The pixels each drawn frame may still win: the cells where it may
	// have a fragment not behind the cover a drawn frame certainly gives.
	// The frame that gives a cell's cover reaches it there, so the rest
	// only lose depth tests outside.
	if (boxes && affine)
	{
		boxes->clear();
		for (const int frame : kept)
		{
			const auto& c = m_corners[static_cast<size_t>(frame)];
			const Eigen::Vector2d s0 = toPixel(c[0]), s1 = toPixel(c[1]), s2 = toPixel(c[2]), s3 = toPixel(c[3]);
			Eigen::Matrix2d toScreen;
			toScreen.col(0) = s1 - s0;
			toScreen.col(1) = s3 - s0;
			const double det = toScreen.determinant();
			const double minX = std::min({s0.x(), s1.x(), s2.x(), s3.x()}), maxX = std::max({s0.x(), s1.x(), s2.x(), s3.x()});
			const double minY = std::min({s0.y(), s1.y(), s2.y(), s3.y()}), maxY = std::max({s0.y(), s1.y(), s2.y(), s3.y()});
			const int x0 = std::clamp(static_cast<int>(std::floor(minX / kCell)) - 1, 0, cellsX), x1 = std::clamp(static_cast<int>(std::floor(maxX / kCell)) + 2, 0, cellsX);
			const int y0 = std::clamp(static_cast<int>(std::floor(minY / kCell)) - 1, 0, cellsY), y1 = std::clamp(static_cast<int>(std::floor(maxY / kCell)) + 2, 0, cellsY);
			if (!std::isfinite(det) || std::abs(det) < 1e-9)
			{
				boxes->push_back({0, 0, width, height});
				continue;
			}
			const double d0 = sign * plane.signedDistance(c[0]);
			const Eigen::Vector2d gradient =
			    toScreen.inverse().transpose() * Eigen::Vector2d(sign * plane.signedDistance(c[1]) - d0, sign * plane.signedDistance(c[3]) - d0);
			const double spread = 0.5 * kCell * (std::abs(gradient.x()) + std::abs(gradient.y()));
			int bx0 = cellsX, by0 = cellsY, bx1 = -1, by1 = -1;
			for (int cy = y0; cy < y1; ++cy)
				for (int cx = x0; cx < x1; ++cx)
				{
					const double centre = d0 + gradient.dot(Eigen::Vector2d((cx + 0.5) * kCell, (cy + 0.5) * kCell) - s0);
					if (centre + spread < -tolerance || centre - spread > kParallelReach + tolerance)
						continue;    // no fragment on this side in the cell
					if (std::max(0.0, centre - spread) > coverDepth[static_cast<size_t>(cy * cellsX + cx)] + tolerance)
						continue;
					bx0 = std::min(bx0, cx);
					by0 = std::min(by0, cy);
					bx1 = std::max(bx1, cx);
					by1 = std::max(by1, cy);
				}
			if (bx1 < 0)
				boxes->push_back({0, 0, 0, 0});
			else
				boxes->push_back({bx0 * kCell, by0 * kCell, std::min((bx1 + 1) * kCell, width) - bx0 * kCell, std::min((by1 + 1) * kCell, height) - by0 * kCell});
		}
	}
	return kept;
}

bool GlSweepReconstruction::drawParallel(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	m_parallelFramesDrawn = 0;
	// Fewer frames than this never make a parallel result worth its passes.
	if (m_frames.size() < 8)
		return true;
	GL::Program* distanceProgram = program("TalvorenUS/SweepReconParallel.vert", "TalvorenUS/SweepReconParallelDist.frag",
	                                       hasDistanceMap() ? "#define HAS_DISTANCE_MAP\n" : "", true);
	GL::Program* interpolation = program("TalvorenGL/FixedFunctionPipeline.vert", "TalvorenUS/SweepReconParallelInterp.frag",
	                                     m_mode == Direct ? "#define BLEND_OVER\n" : "", false);
	if (!distanceProgram || !interpolation)
		return false;

	// Candidates first, on the CPU: frames within 60 degrees of the plane
	// and within reach of it.
	struct Candidate
	{
		int frame;
		float weight;
	};
	std::vector<Candidate> candidates;
	for (int i = 0; i < static_cast<int>(m_corners.size()); ++i)
	{
		if (!isFrameSelected(i) || !m_frames[static_cast<size_t>(i)])
			continue;
		const auto& c = m_corners[static_cast<size_t>(i)];
		const Eigen::Vector3d cross = (c[1] - c[0]).cross(c[2] - c[0]);
		if (cross.norm() == 0.0)
			continue;
		const float cosAngle = static_cast<float>(cross.normalized().dot(plane.normal()));
		if (std::abs(cosAngle) <= 0.5f)
			continue;
		bool front = false, back = false;
		double nearest = 200.0;
		for (const auto& corner : c)
		{
			const double d = plane.signedDistance(corner);
			front = front || d > 0.0;
			back = back || d < 0.0;
			nearest = std::min(nearest, std::abs(d));
		}
		if (front != back && nearest > kParallelReach)
			continue;
		candidates.push_back({i, cosAngle > 0.f ? 2.f * (cosAngle - 0.5f) : 2.f * (cosAngle + 0.5f)});
	}
	if (candidates.empty())
		return true;

	GLint viewport[4];
	glGetIntegerv(GL_VIEWPORT, viewport);
	const int width = std::max(viewport[2], 1);
	const int height = std::max(viewport[3], 1);
	std::vector<float> weights(m_corners.size(), 0.f);
	std::vector<int> candidateFrames;
	candidateFrames.reserve(candidates.size());
	for (const Candidate& candidate : candidates)
	{
		weights[static_cast<size_t>(candidate.frame)] = candidate.weight;
		candidateFrames.push_back(candidate.frame);
	}
	// Each frame is drawn within the box of the pixels it may win: the
	// others it would only cover for the depth test to throw away.
	std::vector<std::array<int, 4>> boxes[2];
	const std::vector<int> sideFrames[2] = {parallelFramesForSide(candidateFrames, viewState, plane, 1.0, width, height, &boxes[0]),
	                                        parallelFramesForSide(candidateFrames, viewState, plane, -1.0, width, height, &boxes[1])};
	if (!m_parallelTargets.empty() && m_parallelTargets[0]->dimensions().head<2>() != Eigen::Vector2i(width, height))
		m_parallelTargets.clear();
	if (m_parallelTargets.empty())
	{
		try
		{
			for (int t = 0; t < 4; ++t)
				m_parallelTargets.push_back(std::make_unique<GlImage>(Eigen::Vector3i(width, height, 1), 4, GL_FLOAT));
			m_parallelTargets.push_back(GlImage::createDepth(width, height));
		}
		catch (const std::exception& e)
		{
			m_parallelTargets.clear();
			Log::logf(Log::Error, kGlSweepReconstructionPassesCategory, "The parallel pass could not create its images: {}", e.what());
			return false;
		}
	}
	if (!m_parallelFramebuffer)
		m_parallelFramebuffer = std::make_unique<GL::Framebuffer>();

	{
		GL::StateGuard state(GL::StateGuard::Framebuffer | GL::StateGuard::Viewport | GL::StateGuard::DepthTest | GL::StateGuard::Blending |
		                     GL::StateGuard::ColourState | GL::StateGuard::Program | GL::StateGuard::Scissor);
		// A box the caller set limits the frames' boxes too.
		const bool callerScissor = glIsEnabled(GL_SCISSOR_TEST);
		GLint callerBox[4] = {0, 0, width, height};
		if (callerScissor)
			glGetIntegerv(GL_SCISSOR_BOX, callerBox);
		auto bound = m_parallelFramebuffer->guardedBind();
		glViewport(0, 0, width, height);
		glDisable(GL_BLEND);
		glEnable(GL_DEPTH_TEST);
		glDepthFunc(GL_LESS);
		glDepthMask(GL_TRUE);
		// Frames beside the plane must not be clipped by the view's depth
		// range; the program writes its own depth.
		const GLboolean depthClamp = glIsEnabled(GL_DEPTH_CLAMP);
		glEnable(GL_DEPTH_CLAMP);
		m_parallelFramebuffer->attachDepth(*m_parallelTargets[4]);
		distanceProgram->enable();
		distanceProgram->setArgument("u_projectionMatrix", Eigen::Matrix4f(viewState.projection.cast<float>()));
		distanceProgram->setArgument("u_viewMatrix", Eigen::Matrix4f(viewState.modelView.cast<float>()));
		distanceProgram->setArgument("u_position", Eigen::Vector3f(plane.point().cast<float>()));
		distanceProgram->setArgument("u_reach", static_cast<float>(kParallelReach));
		bindCommon(*distanceProgram, 0);

		if (!m_vao)
		{
			glGenVertexArrays(1, &m_vao);
			glGenBuffers(1, &m_vbo);
		}
		glBindVertexArray(m_vao);
		glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
		glBufferData(GL_ARRAY_BUFFER, sizeof(float) * 4 * 6, nullptr, GL_STREAM_DRAW);
		glEnableVertexAttribArray(0);
		glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
		glEnableVertexAttribArray(1);
		glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(sizeof(float) * 12));

		for (int side = 0; side < 2; ++side)
		{
			m_parallelFramebuffer->attach(*m_parallelTargets[static_cast<size_t>(2 * side)], 0);
			m_parallelFramebuffer->attach(*m_parallelTargets[static_cast<size_t>(2 * side + 1)], 1);
			m_parallelFramebuffer->setDrawBuffers();
			glClearColor(0.f, 0.f, 0.f, 0.f);
			glClearDepth(1.0);
			glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
			const Eigen::Vector3d normal = side == 0 ? plane.normal() : Eigen::Vector3d(-plane.normal());
			distanceProgram->setArgument("u_normal", Eigen::Vector3f(normal.cast<float>()));
			const bool boxed = boxes[side].size() == sideFrames[side].size();
			if (boxed)
				glEnable(GL_SCISSOR_TEST);
			for (size_t k = 0; k < sideFrames[side].size(); ++k)
			{
				const int frame = sideFrames[side][k];
				if (boxed)
				{
					const auto& box = boxes[side][k];
					if (box[2] <= 0 || box[3] <= 0)
						continue;
					const int x0 = std::max(box[0], callerBox[0]), y0 = std::max(box[1], callerBox[1]);
					const int x1 = std::min(box[0] + box[2], callerBox[0] + callerBox[2]), y1 = std::min(box[1] + box[3], callerBox[1] + callerBox[3]);
					if (x1 <= x0 || y1 <= y0)
						continue;
					glScissor(x0, y0, x1 - x0, y1 - y0);
				}
				const auto& c = m_corners[static_cast<size_t>(frame)];
				const float w = weights[static_cast<size_t>(frame)];
				++m_parallelFramesDrawn;
				float data[24];
				for (int v = 0; v < 4; ++v)
					for (int k = 0; k < 3; ++k)
						data[v * 3 + k] = static_cast<float>(c[static_cast<size_t>(v)][k]);
				const float tex[12] = {0, 0, w, 1, 0, w, 1, 1, w, 0, 1, w};
				std::copy(std::begin(tex), std::end(tex), data + 12);
				glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(data), data);
				distanceProgram->setArgument("img", m_frames[static_cast<size_t>(frame)]->gl(), m_sampler.get());
				distanceProgram->setArgument("layer", frame);
				if (usesFrameMasks())
					distanceProgram->setArgument("maskLayer", m_frameMaskLayers[static_cast<size_t>(frame)]);
				glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
			}
			if (boxed)
			{
				if (callerScissor)
					glScissor(callerBox[0], callerBox[1], callerBox[2], callerBox[3]);
				else
					glDisable(GL_SCISSOR_TEST);
			}
		}
		glBindVertexArray(0);
		glBindBuffer(GL_ARRAY_BUFFER, 0);
		distanceProgram->unbindImages(true);
		GL::Program::disable();
		if (!depthClamp)
			glDisable(GL_DEPTH_CLAMP);
		m_parallelFramebuffer->detach(1);
		m_parallelFramebuffer->detach(0);
		m_parallelFramebuffer->detachDepth();
	}

	// The combination lands in the caller's target; in the direct mode its
	// alpha (how close the frames are to lying in the plane) blends it over
	// the orthogonal bands.
	interpolation->enable();
	interpolation->setArgument("u_projectionMatrix", Eigen::Matrix4f(Eigen::Matrix4f::Identity()));
	interpolation->setArgument("img1", m_parallelTargets[0].get());
	interpolation->setArgument("img2", m_parallelTargets[1].get());
	interpolation->setArgument("img3", m_parallelTargets[2].get());
	interpolation->setArgument("img4", m_parallelTargets[3].get());
	interpolation->setArgument("nearestNeighbor", m_nearestNeighbor);
	interpolation->setArgument("maxDistance", static_cast<float>(m_effectiveMaxDistance));
	interpolation->setArgument("reach", static_cast<float>(kParallelReach));
	GL::FullscreenSquare::drawFilled();
	interpolation->unbindImages(true);
	GL::Program::disable();
	return true;
}

void GlSweepReconstruction::prepareFrames()
{
	if (!m_sweep || m_corners.empty())
		return;
	if (m_mode == Backward || GlSweepReconBackward::fits(m_frames.size()))
		frameCache();
}

bool GlSweepReconstruction::prepare()
{
	if (!m_sweep || m_corners.empty())
		return true;
	if (m_mode != Backward)
	{
		// The orthogonal pass falls back to band-by-band drawing without it.
		if (GlSweepReconBackward::fits(m_frames.size()))
			frameCache();
		return true;
	}
	GlSweepReconBackward* cache = frameCache();
	if (!cache || !cache->isValid())
		return false;
	cache->preparePartition(m_thickness > 0.0 ? m_thickness : 1.75 * cache->meanFrameDistance(), backwardMergeKeys());
	return true;
}

bool GlSweepReconstruction::drawBackward(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	// The cache follows the frames bound by the last setSweep; frames that
	// cannot share an array are reported once per binding.
	GlSweepReconBackward* cache = frameCache();
	if (!cache || !cache->isValid())
		return false;

	const double thickness = m_thickness > 0.0 ? m_thickness : 1.75 * cache->meanFrameDistance();
	std::string defines;
	if (m_nearestNeighbor)
		defines += "#define NEAREST\n";
	if (hasDistanceMap())
		defines += "#define HAS_DISTANCE_MAP\n";
	defines += cache->programDefines();
	GL::Program* program = this->program("TalvorenLib/GL/GlReduction.vert", "TalvorenUS/SweepReconBackward.frag", defines, true);
	if (!program)
		return false;

	// The slice as one quad: the corners of the viewport carried onto the plane.
	const Eigen::Matrix4d combined = viewState.projection * viewState.modelView;
	const Eigen::Matrix4d inverse = combined.inverse();
	const double ndc[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
	float positions[12];
	for (int v = 0; v < 4; ++v)
	{
		const auto corner = unprojectOntoPlane(inverse, ndc[v][0], ndc[v][1], plane);
		if (!corner || !corner->allFinite())
			return true;    // the view looks along the plane: nothing of it shows
		for (int k = 0; k < 3; ++k)
			positions[v * 3 + k] = static_cast<float>((*corner)[k]);
	}

	cache->preparePartition(thickness, backwardMergeKeys());
	GL::StateGuard state(GL::StateGuard::Program | GL::StateGuard::Textures);
	if (!program->enable())
		return false;
	if (!m_vao)
	{
		glGenVertexArrays(1, &m_vao);
		glGenBuffers(1, &m_vbo);
	}
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
	glBufferData(GL_ARRAY_BUFFER, sizeof(positions) * 2, nullptr, GL_STREAM_DRAW);
	glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(positions), positions);
	glBufferSubData(GL_ARRAY_BUFFER, sizeof(positions), sizeof(positions), positions);
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
	glEnableVertexAttribArray(1);
	glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(sizeof(positions)));

	program->bindBuffer("_frameInfoData", cache->frameInfoBuffer());
	program->bindBuffer("_partitionInfoData", cache->partitionInfoBuffer());
	program->bindBuffer("_indexData", cache->indexBuffer());
	cache->bindArrays(*program, m_sampler.get());
	program->setArgument("_projectionMatrix", Eigen::Matrix4f(combined.cast<float>()));
	program->setArgument("llf", Eigen::Vector3f(cache->boundingBox().lowerCorner().cast<float>()));
	program->setArgument("urb", Eigen::Vector3f(cache->boundingBox().upperCorner().cast<float>()));
	program->setArgument("viewDirection", Eigen::Vector3f((-plane.normal()).cast<float>()));
	program->setArgument("frameThickness", static_cast<float>(thickness));
	bindCommon(*program, 0);
	glDrawArrays(GL_TRIANGLE_FAN, 0, 4);

	glBindVertexArray(0);
	glBindBuffer(GL_ARRAY_BUFFER, 0);
	program->unbindImages(true);
	GL::Program::disable();
	return true;
}

}    // namespace Talvoren::US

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

#include <cmath>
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

bool GlSweepReconstruction::drawParallel(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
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
		GL::StateGuard state(GL::StateGuard::Framebuffer | GL::StateGuard::Viewport | GL::StateGuard::DepthTest |
		                     GL::StateGuard::Blending | GL::StateGuard::ColourState | GL::StateGuard::Program);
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
			for (const Candidate& candidate : candidates)
			{
				const auto& c = m_corners[static_cast<size_t>(candidate.frame)];
				const float w = candidate.weight;
				float data[24];
				for (int v = 0; v < 4; ++v)
					for (int k = 0; k < 3; ++k)
						data[v * 3 + k] = static_cast<float>(c[static_cast<size_t>(v)][k]);
				const float tex[12] = {0, 0, w, 1, 0, w, 1, 1, w, 0, 1, w};
				std::copy(std::begin(tex), std::end(tex), data + 12);
				glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(data), data);
				distanceProgram->setArgument("img", m_frames[static_cast<size_t>(candidate.frame)]->gl(), m_sampler.get());
				distanceProgram->setArgument("layer", candidate.frame);
				if (usesFrameMasks())
					distanceProgram->setArgument("maskLayer", m_frameMaskLayers[static_cast<size_t>(candidate.frame)]);
				glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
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

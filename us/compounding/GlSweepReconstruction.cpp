#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ViewState.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

constexpr const char* kCategory = "GlSweepReconstruction";

// Vertex layout of one band: the fan centre, then A1, A2, B2, B1, A1. The
// weights say where a vertex lies between the earlier and the later frame
// and along the cut.
constexpr float kWeights[6][2] = {{0.5f, 0.5f}, {0.f, 0.f}, {1.f, 0.f}, {1.f, 1.f}, {0.f, 1.f}, {0.f, 0.f}};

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

GlSweepReconstruction::~GlSweepReconstruction()
{
	if (m_vbo)
		glDeleteBuffers(1, &m_vbo);
	if (m_vao)
		glDeleteVertexArrays(1, &m_vao);
	if (m_sampler)
		glDeleteSamplers(1, &m_sampler);
}

void GlSweepReconstruction::setMode(Mode mode)
{
	if (mode == m_mode)
		return;
	if (mode != Orthogonal)
	{
		Log::logf(Log::Error, kCategory, "Reconstruction mode {} is not available; keeping mode {}.", int(mode), int(m_mode));
		return;
	}
	m_mode = mode;
}

void GlSweepReconstruction::setMaxDistance(double distance)
{
	m_maxDistance = distance > 0.0 ? distance : 0.0;
}

void GlSweepReconstruction::appendFrames(const UltrasoundSweep& sweep, const Selection& selection, bool onlySelected)
{
	// Every frame is measured with its sweep's first frame extent, as the
	// frames of a sweep share one geometry.
	const Eigen::Vector3d extent = sweep.img(0)->descriptor().extent();
	const double hw = 0.5 * extent.x();
	const double hh = 0.5 * extent.y();
	if (m_corners.empty())
		m_effectiveMaxDistance = m_maxDistance > 0.0 ? m_maxDistance : 0.2 * std::max(hw, hh);
	auto& mutableSweep = const_cast<UltrasoundSweep&>(sweep);    // uploading a frame is not a change of the sweep
	for (int i = 0; i < sweep.size(); ++i)
	{
		if (onlySelected && !selection.isSelected(i, Selection::EmptyIsAll))
			continue;
		const Eigen::Matrix4d m = sweep.matrix(i);
		const Eigen::Vector4d local[4] = {{-hw, -hh, 0, 1}, {hw, -hh, 0, 1}, {hw, hh, 0, 1}, {-hw, hh, 0, 1}};
		std::array<Eigen::Vector3d, 4> corners;
		for (int c = 0; c < 4; ++c)
			corners[static_cast<size_t>(c)] = (m * local[c]).head<3>();
		m_corners.push_back(corners);
		m_frames.push_back(mutableSweep.gl(i));
	}
}

void GlSweepReconstruction::setSweep(const UltrasoundSweep* sweep, const Selection* selection)
{
	m_sweep = sweep;
	m_corners.clear();
	m_frames.clear();
	m_sweepBoundaries.clear();
	if (!sweep || sweep->size() == 0)
		return;
	m_selection = selection ? *selection : sweep->selection();
	appendFrames(*sweep, m_selection, false);
}

void GlSweepReconstruction::setSweeps(const std::vector<const UltrasoundSweep*>& sweeps)
{
	if (sweeps.size() <= 1)
	{
		setSweep(sweeps.empty() ? nullptr : sweeps.front(), nullptr);
		return;
	}
	m_sweep = nullptr;
	m_corners.clear();
	m_frames.clear();
	m_sweepBoundaries.clear();
	m_selection = Selection();    // the joined frames are all in use
	for (const UltrasoundSweep* sweep : sweeps)
	{
		if (!sweep || sweep->size() == 0)
			continue;
		const size_t before = m_corners.size();
		appendFrames(*sweep, sweep->selection(), true);
		if (m_corners.size() == before)
			continue;
		if (before > 0)
			m_sweepBoundaries.push_back(static_cast<int>(before) - 1);
		if (!m_sweep)
			m_sweep = sweep;
	}
}

std::vector<GlSweepReconstruction::Segment> GlSweepReconstruction::cutSegments(const Geometry::Plane& plane) const
{
	std::vector<Segment> segments;
	const int count = static_cast<int>(m_corners.size());
	const bool all = m_selection.size() == 0;    // an empty selection stands for every frame
	const int first = all ? 0 : m_selection.firstSelected();
	const int last = all ? count - 1 : std::min(m_selection.lastSelected(), count - 1);
	Eigen::Vector3d previousDirection = Eigen::Vector3d::Zero();
	for (int i = std::max(first, 0); i <= last; ++i)
	{
		if (!m_selection.isSelected(i, Selection::EmptyIsAll) || !m_frames[static_cast<size_t>(i)])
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
			const double t = da / (da - db);
			const Eigen::Vector3d hit = a + t * (b - a);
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
		if (!segments.empty() && d.dot(previousDirection) < 0)
		{
			std::swap(s.a, s.b);
			std::swap(s.uvA, s.uvB);
			d = -d;
		}
		previousDirection = d;
		segments.push_back(s);
	}
	return segments;
}

bool GlSweepReconstruction::ensureProgram()
{
	if (m_program)
		return true;
	if (m_programFailed)
		return false;
	m_program = GL::Program::createVertexFragment("TalvorenUS/SweepReconstructionOrthogonal.vert",
	                                              "TalvorenUS/SweepReconstructionOrthogonal.frag");
	if (!m_program)
	{
		m_programFailed = true;
		Log::log(Log::Error, kCategory, "The sweep reconstruction program could not be built.");
		return false;
	}
	glGenVertexArrays(1, &m_vao);
	glGenBuffers(1, &m_vbo);
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
	glBufferData(GL_ARRAY_BUFFER, sizeof(float) * 6 * 3 + sizeof(kWeights), nullptr, GL_STREAM_DRAW);
	glBufferSubData(GL_ARRAY_BUFFER, sizeof(float) * 6 * 3, sizeof(kWeights), kWeights);
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
	glEnableVertexAttribArray(1);
	glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(sizeof(float) * 6 * 3));
	glBindVertexArray(0);
	glBindBuffer(GL_ARRAY_BUFFER, 0);
	glGenSamplers(1, &m_sampler);
	glSamplerParameteri(m_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glSamplerParameteri(m_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	return true;
}

bool GlSweepReconstruction::renderSlice(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	if (!m_sweep || m_corners.empty())
		return true;
	if (!ensureProgram())
		return false;
	const std::vector<Segment> segments = cutSegments(plane);
	if (segments.size() < 2)
		return true;

	const GLint filter = m_nearestNeighbor ? GL_NEAREST : GL_LINEAR;
	glSamplerParameteri(m_sampler, GL_TEXTURE_MIN_FILTER, filter);
	glSamplerParameteri(m_sampler, GL_TEXTURE_MAG_FILTER, filter);

	m_program->enable();
	m_program->setArgument("u_projectionMatrix", Eigen::Matrix4f(viewState.projection.cast<float>()));
	m_program->setArgument("u_viewMatrix", Eigen::Matrix4f(viewState.modelView.cast<float>()));
	m_program->setArgument("img1", 0);
	m_program->setArgument("img2", 1);
	m_program->setArgument("nearestNeighbor", m_nearestNeighbor);
	glBindSampler(0, m_sampler);
	glBindSampler(1, m_sampler);
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_vbo);

	for (size_t i = 0; i + 1 < segments.size(); ++i)
	{
		const Segment& s1 = segments[i];
		const Segment& s2 = segments[i + 1];
		if (std::find(m_sweepBoundaries.begin(), m_sweepBoundaries.end(), s1.frame) != m_sweepBoundaries.end() &&
		    s2.frame > s1.frame)
			continue;
		const bool neighbours = s2.frame - s1.frame <= 1;
		const bool tooFar = (s2.a - s1.a).norm() > m_effectiveMaxDistance || (s2.b - s1.b).norm() > m_effectiveMaxDistance;
		if (tooFar && !(m_maxDistance <= 0.0 && neighbours))
			continue;
		const GlImage* f1 = m_frames[static_cast<size_t>(s1.frame)];
		const GlImage* f2 = m_frames[static_cast<size_t>(s2.frame)];
		glActiveTexture(GL_TEXTURE0);
		glBindTexture(f1->target(), f1->texId());
		glActiveTexture(GL_TEXTURE1);
		glBindTexture(f2->target(), f2->texId());
		m_program->setArgument("uvA1", Eigen::Vector2f(s1.uvA.cast<float>()));
		m_program->setArgument("uvB1", Eigen::Vector2f(s1.uvB.cast<float>()));
		m_program->setArgument("uvA2", Eigen::Vector2f(s2.uvA.cast<float>()));
		m_program->setArgument("uvB2", Eigen::Vector2f(s2.uvB.cast<float>()));
		const Eigen::Vector3d centre = 0.5 * (0.5 * (s1.a + s1.b) + 0.5 * (s2.a + s2.b));
		const Eigen::Vector3d fan[6] = {centre, s1.a, s2.a, s2.b, s1.b, s1.a};
		float positions[18];
		for (int v = 0; v < 6; ++v)
			for (int k = 0; k < 3; ++k)
				positions[v * 3 + k] = static_cast<float>(fan[v][k]);
		glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(positions), positions);
		glDrawArrays(GL_TRIANGLE_FAN, 0, 6);
	}

	glBindVertexArray(0);
	glBindBuffer(GL_ARRAY_BUFFER, 0);
	glBindSampler(0, 0);
	glBindSampler(1, 0);
	glActiveTexture(GL_TEXTURE1);
	glBindTexture(GL_TEXTURE_2D, 0);
	glActiveTexture(GL_TEXTURE0);
	glBindTexture(GL_TEXTURE_2D, 0);
	GL::Program::disable();
	return true;
}

}    // namespace Talvoren::US

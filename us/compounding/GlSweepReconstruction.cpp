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
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

constexpr const char* kCategory = "GlSweepReconstruction";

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
}

void GlSweepReconstruction::setMode(Mode mode)
{
	if (mode == m_mode)
		return;
	if (mode < Orthogonal || mode > Backward)
	{
		Log::logf(Log::Error, kCategory, "There is no reconstruction mode {}; keeping mode {}.", int(mode), int(m_mode));
		return;
	}
	if (mode == Backward)
	{
		const GL::VersionInfo version = GL::versionInfo();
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
	m_maxDistance = distance > 0.0 ? distance : 0.0;
}

void GlSweepReconstruction::setEncodeDistToBorder(bool encode)
{
	if (encode != m_encodeDistToBorder)
	{
		m_distanceMapDirty = true;
		m_frameMaskArrayDirty = true;
	}
	m_encodeDistToBorder = encode;
}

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
}

void GlSweepReconstruction::appendFrames(const UltrasoundSweep& sweep, const Selection& selection, bool onlySelected)
{
	// Every frame is measured with its sweep's first frame extent, as the
	// frames of a sweep share one geometry.
	const Eigen::Vector3d extent = sweep.img(0)->descriptor().extent();
	const double hw = 0.5 * extent.x();
	const double hh = 0.5 * extent.y();
	if (m_corners.empty())
	{
		m_effectiveMaxDistance = m_maxDistance > 0.0 ? m_maxDistance : 0.2 * std::max(hw, hh);
		m_frameSizeMm = extent.head<2>();
		m_mask = sweep.mask(-1);
	}
	auto& mutableSweep = const_cast<UltrasoundSweep&>(sweep);    // uploading a frame is not a change of the sweep
	const std::shared_ptr<Mask> sweepMask = sweep.mask(-1);
	int maskLayer = -1;    // registered with the sweep's first bound frame
	for (int i = 0; i < sweep.size(); ++i)
	{
		const bool selected = selection.isSelected(i, Selection::EmptyIsAll);
		if (onlySelected && !selected)
			continue;
		const Eigen::Matrix4d m = sweep.matrix(i);
		const Eigen::Vector4d local[4] = {{-hw, -hh, 0, 1}, {hw, -hh, 0, 1}, {hw, hh, 0, 1}, {-hw, hh, 0, 1}};
		std::array<Eigen::Vector3d, 4> corners;
		for (int c = 0; c < 4; ++c)
			corners[static_cast<size_t>(c)] = (m * local[c]).head<3>();
		m_corners.push_back(corners);
		m_frames.push_back(mutableSweep.gl(i));
		m_selected.push_back(selected ? 1 : 0);
		if (maskLayer < 0)
		{
			const auto known = std::find_if(m_sweepMasks.begin(), m_sweepMasks.end(),
			                                [&](const SweepMask& entry) { return entry.mask == sweepMask; });
			maskLayer = static_cast<int>(known - m_sweepMasks.begin());
			if (known == m_sweepMasks.end())
				m_sweepMasks.push_back({sweepMask, sweep.get(-1)});
		}
		m_frameMaskLayers.push_back(maskLayer);
	}
}

void GlSweepReconstruction::setSweep(const UltrasoundSweep* sweep, const Selection* selection)
{
	m_sweep = sweep;
	clearFrames();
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
		if (m_corners.size() == before)
			continue;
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
			std::swap(s.uv1, s.uv2);
			d = -d;
		}
		previousDirection = d;
		segments.push_back(s);
	}
	return segments;
}

GL::Program* GlSweepReconstruction::program(const std::string& vertex, const std::string& fragment, const std::string& defines,
                                            bool withMask)
{
	// Frames of several masks read theirs from the mask array instead of one
	// mask's code.
	const std::string allDefines = withMask && usesFrameMasks() ? defines + "#define FRAME_MASKS\n" : defines;
	GlMask* glMask = withMask && !usesFrameMasks() && m_mask ? m_mask->glMask() : nullptr;
	const std::string key = vertex + '|' + fragment + '|' + allDefines + '|' + (glMask ? glMask->fingerprint() : std::string());
	if (auto it = m_programs.find(key); it != m_programs.end())
		return it->second.get();
	auto program = std::make_unique<GL::Program>(
	    std::vector<std::pair<GL::Program::Stage, std::string>>{{GL::Program::Stage::Vertex, vertex}, {GL::Program::Stage::Fragment, fragment}},
	    allDefines, GL::NoCompilation);
	if (glMask)
		program->addAbstractIncludeDefinition(*glMask, GL::NoCompilation);
	if (!program->compile())
	{
		Log::logf(Log::Error, kCategory, "The sweep reconstruction program {} could not be built: {}", program->name(),
		          program->errorMessage());
		program.reset();
	}
	GL::Program* result = program.get();
	m_programs[key] = std::move(program);
	return result;
}

void GlSweepReconstruction::updateDistanceMap()
{
	m_distanceMapDirty = false;
	m_distanceMap.reset();
	if (!m_encodeDistToBorder || !m_mask || !m_sweep || m_sweep->size() == 0)
		return;
	// The mask over the frame's grid, then each inside pixel's distance (mm)
	// to the mask's border: the distance a blending towards the fan's edge needs.
	const SharedImage* frame = m_sweep->get(-1);
	if (!frame)
		return;
	std::unique_ptr<TypedImage<uint8_t>> explicitMask;
	try
	{
		explicitMask = m_mask->createExplicitMask(*frame, Mask::Binary255);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, kCategory, "The mask could not be rendered over the frame; distances are measured to the frame border: {}",
		          e.what());
	}
	if (!explicitMask)
		return;
	auto distances = DistanceTransform::computeChamfer(*explicitMask, true, true, DistanceTransform::OutsideIsBackground);
	m_distanceMap = std::make_unique<GlImage>(distances->descriptor(), GlImage::Kind::Texture2D, distances->pointer());
	m_distanceMap->setFilter(GL_LINEAR, GL_LINEAR);
}

bool GlSweepReconstruction::hasDistanceMap() const
{
	if (!m_encodeDistToBorder)
		return false;
	return usesFrameMasks() ? m_frameDistanceArray != nullptr : m_distanceMap != nullptr;
}

bool GlSweepReconstruction::updateFrameMaskArray()
{
	m_frameMaskArrayDirty = false;
	m_frameMaskArray.reset();
	m_frameDistanceArray.reset();
	// Each mask is drawn over its own sweep's frame grid, then carried onto
	// the array's grid (the largest frame) by nearest lookup, so that texture
	// coordinates address the same spot in every layer.
	std::vector<std::unique_ptr<TypedImage<uint8_t>>> drawn;
	std::vector<std::unique_ptr<TypedImage<float>>> distances;
	int width = 1, height = 1;
	for (const SweepMask& entry : m_sweepMasks)
	{
		std::unique_ptr<TypedImage<uint8_t>> explicitMask;
		if (entry.mask && entry.frame)
		{
			try
			{
				explicitMask = entry.mask->createExplicitMask(*entry.frame, Mask::Binary255);
			}
			catch (const std::exception& e)
			{
				Log::logf(Log::Error, kCategory, "The mask of a bound sweep could not be drawn over its frames: {}", e.what());
				return false;
			}
			if (!explicitMask)
			{
				Log::log(Log::Error, kCategory, "The mask of a bound sweep could not be drawn over its frames.");
				return false;
			}
			width = std::max(width, explicitMask->width());
			height = std::max(height, explicitMask->height());
		}
		std::unique_ptr<TypedImage<float>> distance;
		if (m_encodeDistToBorder && explicitMask)
			distance = DistanceTransform::computeChamfer(*explicitMask, true, true, DistanceTransform::OutsideIsBackground);
		else if (m_encodeDistToBorder && entry.frame && entry.frame->mem())
		{
			// Without a mask the whole frame counts: distances to its rectangle.
			ImageDescriptor whole = entry.frame->mem()->descriptor();
			whole.setPixelType(5121);
			whole.setChannels(1);
			TypedImage<uint8_t> inside(whole);
			std::fill(inside.pointer(), inside.pointer() + whole.dimensions().prod(), uint8_t(255));
			distance = DistanceTransform::computeChamfer(inside, true, true, DistanceTransform::OutsideIsBackground);
			width = std::max(width, whole.width());
			height = std::max(height, whole.height());
		}
		distances.push_back(std::move(distance));
		drawn.push_back(std::move(explicitMask));
	}
	const size_t layerSize = static_cast<size_t>(width) * static_cast<size_t>(height);
	// Nearest lookup of a layer drawn on its own grid.
	auto carry = [&](const auto& source, auto* layer) {
		const int sw = source.width();
		const int sh = source.height();
		for (int y = 0; y < height; ++y)
		{
			const int sy = std::min(sh - 1, static_cast<int>((y + 0.5) * sh / height));
			for (int x = 0; x < width; ++x)
			{
				const int sx = std::min(sw - 1, static_cast<int>((x + 0.5) * sw / width));
				layer[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
				    source.pointer()[static_cast<size_t>(sy) * static_cast<size_t>(sw) + static_cast<size_t>(sx)];
			}
		}
	};
	std::vector<uint8_t> layers(layerSize * drawn.size(), 255);
	for (size_t l = 0; l < drawn.size(); ++l)
		if (drawn[l])    // a sweep without a mask: every pixel counts
			carry(*drawn[l], layers.data() + l * layerSize);
	std::vector<float> distanceLayers;
	if (m_encodeDistToBorder)
	{
		distanceLayers.assign(layerSize * drawn.size(), 0.f);
		for (size_t l = 0; l < distances.size(); ++l)
			if (distances[l])
				carry(*distances[l], distanceLayers.data() + l * layerSize);
	}
	try
	{
		m_frameMaskArray = std::make_unique<GlImage>(Eigen::Vector3i(width, height, static_cast<int>(drawn.size())), 1, GL_UNSIGNED_BYTE,
		                                             layers.data(), GlImage::Kind::Texture2DArray);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Error, kCategory, "The masks of the bound sweeps could not be uploaded: {}", e.what());
		return false;
	}
	m_frameMaskArray->setFilter(GL_NEAREST, GL_NEAREST);
	if (!distanceLayers.empty())
	{
		try
		{
			m_frameDistanceArray = std::make_unique<GlImage>(Eigen::Vector3i(width, height, static_cast<int>(drawn.size())), 1, GL_FLOAT,
			                                                 distanceLayers.data(), GlImage::Kind::Texture2DArray);
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, kCategory, "The distance maps of the bound sweeps could not be uploaded; distances are measured to the frame border: {}",
			          e.what());
		}
	}
	if (!m_frameMaskLayerBuffer)
		m_frameMaskLayerBuffer = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
	m_frameMaskLayerBuffer->setData(m_frameMaskLayers);
	return true;
}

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
	if (GlMask* glMask = m_mask ? m_mask->glMask() : nullptr; glMask && program.hasAbstractIncludeDefinition(*glMask))
		unit += glMask->setIncludeArguments(program, glMask->multiIncludeName());
	program.setArgument("texToMm", Eigen::Vector2f(m_frameSizeMm.cast<float>()));
	if (hasDistanceMap() && !usesFrameMasks())
		program.setArgument("distanceMap", m_distanceMap.get(), m_linearSampler.get());
	return unit;
}

bool GlSweepReconstruction::renderSlice(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	if (!m_sweep || m_corners.empty())
		return true;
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
	if (usesFrameMasks() && m_frameMaskArrayDirty)
		updateFrameMaskArray();
	if (usesFrameMasks() && !m_frameMaskArray)
		return false;    // logged when the array was built
	if (m_mode == Backward)
		return drawBackward(viewState, plane);

	bool ok = true;
	GLboolean blending = glIsEnabled(GL_BLEND);
	glEnable(GL_BLEND);
	glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
	if (m_mode == Orthogonal || m_mode == Direct)
		ok = drawOrthogonal(viewState, plane) && ok;
	if (m_mode == Parallel || m_mode == Direct)
		ok = drawParallel(viewState, plane) && ok;
	if (!blending)
		glDisable(GL_BLEND);
	return ok;
}

bool GlSweepReconstruction::drawOrthogonal(const GL::ViewState& viewState, const Geometry::Plane& plane)
{
	const std::vector<Segment> segments = cutSegments(plane);
	if (segments.size() < 2)
		return true;
	std::string defines;
	if (hasDistanceMap())
		defines += "#define HAS_DISTANCE_MAP\n";
	if (m_encodeDistToBorder)
		defines += "#define ENCODE_DISTANCE\n";
	if (m_encodeAngle)
		defines += "#define ENCODE_ANGLE_INFO\n";
	GL::Program* program = this->program("TalvorenUS/SweepReconOrthogonal.vert", "TalvorenUS/SweepReconOrthogonal.frag", defines, true);
	if (!program || !program->enable())
		return false;

	// Vertex layout of one band: the band's centre, then A1, A2, B2, B1, A1.
	// The weights say where a vertex lies between the earlier and the later
	// frame and along the cut.
	static constexpr float kWeights[6][2] = {{0.5f, 0.5f}, {0.f, 0.f}, {1.f, 0.f}, {1.f, 1.f}, {0.f, 1.f}, {0.f, 0.f}};
	if (!m_vao)
	{
		glGenVertexArrays(1, &m_vao);
		glGenBuffers(1, &m_vbo);
	}
	glBindVertexArray(m_vao);
	glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
	glBufferData(GL_ARRAY_BUFFER, sizeof(float) * 6 * 3 + sizeof(kWeights), nullptr, GL_STREAM_DRAW);
	glBufferSubData(GL_ARRAY_BUFFER, sizeof(float) * 6 * 3, sizeof(kWeights), kWeights);
	glEnableVertexAttribArray(0);
	glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
	glEnableVertexAttribArray(1);
	glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<const void*>(sizeof(float) * 6 * 3));

	program->setArgument("u_projectionMatrix", Eigen::Matrix4f(viewState.projection.cast<float>()));
	program->setArgument("u_viewMatrix", Eigen::Matrix4f(viewState.modelView.cast<float>()));
	program->setArgument("nearestNeighbor", m_nearestNeighbor);
	bindCommon(*program, 0);
	const Eigen::Vector3d sliceNormal = plane.normal();

	size_t boundary = 0;
	for (size_t i = 0; i + 1 < segments.size(); ++i)
	{
		const Segment& s1 = segments[i];
		const Segment& s2 = segments[i + 1];
		// Boundaries whose frame the plane missed are passed over, so that
		// the later ones still count.
		while (boundary < m_sweepBoundaries.size() && m_sweepBoundaries[boundary] < s1.frame)
			++boundary;
		if (boundary < m_sweepBoundaries.size() && m_sweepBoundaries[boundary] >= s1.frame && m_sweepBoundaries[boundary] < s2.frame)
			continue;
		const bool neighbours = s2.frame - s1.frame <= 1;
		const bool tooFar = (s2.a - s1.a).norm() > m_effectiveMaxDistance || (s2.b - s1.b).norm() > m_effectiveMaxDistance;
		if (tooFar && !(m_maxDistance <= 0.0 && neighbours))
			continue;
		// A band joins frames of one sweep, each read through its own mask.
		if (usesFrameMasks())
		{
			program->setArgument("maskLayer1", m_frameMaskLayers[static_cast<size_t>(s1.frame)]);
			program->setArgument("maskLayer2", m_frameMaskLayers[static_cast<size_t>(s2.frame)]);
		}
		program->setArgument("img1", m_frames[static_cast<size_t>(s1.frame)], m_sampler.get());
		program->setArgument("img2", m_frames[static_cast<size_t>(s2.frame)], m_sampler.get());
		program->setArgument("layer1", s1.frame);
		program->setArgument("layer2", s2.frame);
		if (m_encodeAngle)
		{
			for (const auto& [name, frame] : {std::pair{"angle1", s1.frame}, std::pair{"angle2", s2.frame}})
			{
				const auto& c = m_corners[static_cast<size_t>(frame)];
				const Eigen::Vector3d n = (c[1] - c[0]).cross(c[2] - c[0]).normalized();
				program->setArgument(name, static_cast<float>(std::abs(n.dot(sliceNormal))));
			}
		}
		program->setArgument("uvA1", Eigen::Vector2f(s1.uv1.cast<float>()));
		program->setArgument("uvB1", Eigen::Vector2f(s1.uv2.cast<float>()));
		program->setArgument("uvA2", Eigen::Vector2f(s2.uv1.cast<float>()));
		program->setArgument("uvB2", Eigen::Vector2f(s2.uv2.cast<float>()));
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
	program->unbindImages(true);
	GL::Program::disable();
	return true;
}

}    // namespace Talvoren::US

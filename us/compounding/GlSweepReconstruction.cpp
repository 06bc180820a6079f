#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlIntensityMask.h"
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
#include "us/compounding/MaskDistanceMapComponent.h"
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
		Log::logf(Log::Error, kGlSweepReconstructionCategory, "There is no reconstruction mode {}; keeping mode {}.", int(mode), int(m_mode));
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
	m_coverageMasksDirty = true;
	m_frameCache = nullptr;
	m_frameCacheFailed = false;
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
			maskLayer = static_cast<int>(known - m_sweepMasks.begin());
			if (known == m_sweepMasks.end())
				m_sweepMasks.push_back({sweepMask, &sweep});
		}
		m_frameMaskLayers.push_back(maskLayer);
	}
}

std::shared_ptr<Mask> GlSweepReconstruction::maskOf(const UltrasoundSweep& sweep)
{
	std::shared_ptr<Mask> own = sweep.mask(-1);
	if (own || !m_fanWhereUnmasked || sweep.empty())
		return own;
	std::shared_ptr<FanMask> fan;
	try
	{
		fan = std::make_shared<FanMask>(sweep.frameGeometry());
	}
	catch (const std::exception&)
	{
		// A geometry without millimetres or of another kind gives no fan: the frames are taken whole.
		return nullptr;
	}
	if (!fan->isCompatible(sweep.get(-1)))
		return nullptr;
	// The same fan is the same mask from one bind to the next, so that what
	// is made of it (distances to its border, the masks' array) is kept.
	Properties written;
	fan->configuration(&written);
	const std::string key = PropertiesIO::writeXml(written);
	for (const auto& [known, mask] : m_fans)
		if (known == key)
			return mask;
	if (m_fans.size() >= 8)
		m_fans.erase(m_fans.begin());
	m_fans.emplace_back(key, fan);
	return fan;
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
	cutSegments(plane, segments);
	return segments;
}

void GlSweepReconstruction::cutSegments(const Geometry::Plane& plane, std::vector<Segment>& segments) const
{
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
}

namespace {

// The mask as a test of each pixel's own value, or null for a mask of positions.
const IntensityMask* glSweepReconstructionValueMask(const std::shared_ptr<Mask>& mask)
{
	return mask && mask->requiresPixelValue() ? dynamic_cast<const IntensityMask*>(mask.get()) : nullptr;
}

constexpr size_t kGlSweepReconstructionValueMaskLayers = 16;    // as the shaders' array

}    // namespace

bool GlSweepReconstruction::usesValueMasks() const
{
	return std::any_of(m_sweepMasks.begin(), m_sweepMasks.end(), [](const SweepMask& entry) { return glSweepReconstructionValueMask(entry.mask) != nullptr; });
}

std::vector<float> GlSweepReconstruction::valueMaskArguments() const
{
	std::vector<float> arguments(3 * kGlSweepReconstructionValueMaskLayers, 0.f);
	for (size_t l = 0; l < m_sweepMasks.size() && l < kGlSweepReconstructionValueMaskLayers; ++l)
		if (const IntensityMask* mask = glSweepReconstructionValueMask(m_sweepMasks[l].mask))
		{
			// The textures hold normalised values; the marker is compared as they read.
			const GlIntensityMask gpuForm(mask->pixelType(), mask->marker());
			arguments[3 * l] = std::isnan(mask->marker()) ? 2.f : 1.f;
			arguments[3 * l + 1] = gpuForm.normalisedMarker();
			arguments[3 * l + 2] = gpuForm.tolerance();
		}
	return arguments;
}

GL::Program* GlSweepReconstruction::program(const std::string& vertex, const std::string& fragment, const std::string& defines,
                                            bool withMask)
{
	// Frames of several masks read theirs from the mask array instead of one
	// mask's code.
	std::string allDefines = withMask && usesFrameMasks() ? defines + "#define FRAME_MASKS\n" : defines;
	if (withMask && usesValueMasks())
		allDefines += "#define VALUE_MASKS\n";
	GlMask* glMask = withMask && !usesFrameMasks() && m_mask && !glSweepReconstructionValueMask(m_mask) ? m_mask->glMask() : nullptr;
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
		Log::logf(Log::Error, kGlSweepReconstructionCategory, "The sweep reconstruction program {} could not be built: {}", program->name(),
		          program->errorMessage());
		program.reset();
	}
	GL::Program* result = program.get();
	m_programs[key] = std::move(program);
	return result;
}

namespace {

// The sweep's mask cache, created on first use: binding a sweep again draws
// and measures its mask only when the mask or the frames' grid changed.
detail::MaskDistanceMapComponent* maskCache(const UltrasoundSweep& sweep, const std::shared_ptr<Mask>& mask)
{
	const SharedImage* frame = sweep.get(-1);
	if (!frame)
		return nullptr;
	auto& cache = const_cast<UltrasoundSweep&>(sweep).components().getOrCreate<detail::MaskDistanceMapComponent>();
	return cache.update(mask, *frame) ? &cache : nullptr;
}

}    // namespace

void GlSweepReconstruction::updateDistanceMap()
{
	m_distanceMapDirty = false;
	m_distanceMap = nullptr;
	if (!m_encodeDistToBorder || !m_mask || !m_sweep || m_sweep->size() == 0 || glSweepReconstructionValueMask(m_mask))
		return;
	// Each inside pixel's distance (mm) to the mask's border: the distance a
	// blending towards the fan's edge needs.
	if (detail::MaskDistanceMapComponent* cache = maskCache(*m_sweep, m_mask))
		m_distanceMap = cache->distanceImage();
	if (!m_distanceMap)
		Log::log(Log::Warning, kGlSweepReconstructionCategory, "The mask could not be measured over the frame; distances are measured to the frame border.");
}

GlSweepReconBackward* GlSweepReconstruction::frameCache()
{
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
		m_backwardDirty = true;
	}
	if (m_backwardDirty)
	{
		if (!m_frameCache->update(m_frames, m_corners, m_selected, m_dropFrameMemory))
		{
			m_frameCacheFailed = true;
			return nullptr;
		}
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
	return std::vector<int>(m_frames.size(), 0);
}

// Chessboard distances: a lower bound of the Euclidean ones, so that "this
// far inside" and "this far outside" stay true.
GlSweepReconstruction::CoverageMask GlSweepReconstruction::measureCoverage(const TypedImage<uint8_t>* mask, int width, int height)
{
	GlSweepReconstruction::CoverageMask result;
	result.width = std::max(width, 1);
	result.height = std::max(height, 1);
	const int w = result.width, h = result.height;
	const int far = w + h + 2;
	result.inside.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
	result.outside.assign(result.inside.size(), 0);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
		{
			const bool in = !mask || mask->at(x, y) != 0;
			result.inside[static_cast<size_t>(y * w + x)] = in ? far : 0;
			result.outside[static_cast<size_t>(y * w + x)] = in ? 0 : far;
		}
	auto sweepDistances = [&](std::vector<int>& d, bool borderIsZero) {
		auto get = [&](int x, int y) {
			if (x < 0 || y < 0 || x >= w || y >= h)
				return borderIsZero ? 0 : far;
			return d[static_cast<size_t>(y * w + x)];
		};
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				int& v = d[static_cast<size_t>(y * w + x)];
				v = std::min({v, get(x - 1, y) + 1, get(x - 1, y - 1) + 1, get(x, y - 1) + 1, get(x + 1, y - 1) + 1});
			}
		for (int y = h - 1; y >= 0; --y)
			for (int x = w - 1; x >= 0; --x)
			{
				int& v = d[static_cast<size_t>(y * w + x)];
				v = std::min({v, get(x + 1, y) + 1, get(x + 1, y + 1) + 1, get(x, y + 1) + 1, get(x - 1, y + 1) + 1});
			}
	};
	sweepDistances(result.inside, true);
	sweepDistances(result.outside, false);
	return result;
}

const std::vector<GlSweepReconstruction::CoverageMask>* GlSweepReconstruction::coverageMasks()
{
	if (m_coverageMasksDirty)
	{
		m_coverageMasksDirty = false;
		m_coverageMasks.clear();
		m_coverageMasksUsable = false;
		// Only masks that are the same over every frame of their sweep let a
		// frame hide another.
		if (usesValueMasks() || !m_sweep)
			return nullptr;
		auto measure = [&](const UltrasoundSweep* sweep, const std::shared_ptr<Mask>& mask) -> bool {
			const SharedImage* frame = sweep ? sweep->get(-1) : nullptr;
			if (!frame)
				return false;
			const TypedImage<uint8_t>* image = nullptr;
			if (mask)
			{
				detail::MaskDistanceMapComponent* cache = maskCache(*sweep, mask);
				image = cache ? cache->maskImage() : nullptr;
				if (!image)
					return false;
			}
			const int width = image ? image->descriptor().width() : frame->descriptor().width();
			const int height = image ? image->descriptor().height() : frame->descriptor().height();
			m_coverageMasks.push_back(measureCoverage(image, width, height));
			return true;
		};
		if (usesFrameMasks())
		{
			for (const SweepMask& entry : m_sweepMasks)
				if (!measure(entry.sweep, entry.mask))
				{
					m_coverageMasks.clear();
					return nullptr;
				}
		}
		else if ((m_mask && !dynamic_cast<const FanMask*>(m_mask.get())) || !measure(m_sweep, m_mask))
		{
			m_coverageMasks.clear();
			return nullptr;
		}
		m_coverageMasksUsable = true;
	}
	return m_coverageMasksUsable ? &m_coverageMasks : nullptr;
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
	// Each sweep's mask (and its distances) comes from the sweep's own cache;
	// the arrays are rebuilt only when one of those changed.
	std::vector<detail::MaskDistanceMapComponent*> caches;
	std::vector<std::pair<const void*, int>> key;
	for (const SweepMask& entry : m_sweepMasks)
	{
		// A value mask differs from frame to frame: its layer lets every
		// pixel through and the passes test each frame's own values.
		if (glSweepReconstructionValueMask(entry.mask))
		{
			caches.push_back(nullptr);
			key.emplace_back(entry.mask.get(), -1);
			continue;
		}
		detail::MaskDistanceMapComponent* cache = entry.sweep ? maskCache(*entry.sweep, entry.mask) : nullptr;
		if (!cache)
		{
			Log::log(Log::Error, kGlSweepReconstructionCategory, "The mask of a bound sweep could not be drawn over its frames.");
			m_frameMaskArray.reset();
			m_frameDistanceArray.reset();
			m_frameMaskArrayKey.clear();
			return false;
		}
		caches.push_back(cache);
		key.emplace_back(cache, cache->generation());
	}
	key.emplace_back(nullptr, m_encodeDistToBorder ? 1 : 0);
	if (m_frameMaskArray && key == m_frameMaskArrayKey)
	{
		m_frameMaskLayerBuffer->setData(m_frameMaskLayers);
		return true;
	}
	m_frameMaskArray.reset();
	m_frameDistanceArray.reset();
	m_frameMaskArrayKey.clear();
	// Each mask is drawn over its own sweep's frame grid, then carried onto
	// the array's grid (the largest frame) by nearest lookup, so that texture
	// coordinates address the same spot in every layer.
	std::vector<const TypedImage<uint8_t>*> drawn;
	std::vector<const TypedImage<float>*> distances;
	int width = 1, height = 1;
	for (detail::MaskDistanceMapComponent* cache : caches)
	{
		if (!cache)
		{
			drawn.push_back(nullptr);
			distances.push_back(nullptr);
			continue;
		}
		const TypedImage<uint8_t>* explicitMask = cache->maskImage();
		const TypedImage<float>* distance = m_encodeDistToBorder ? cache->distances() : nullptr;
		for (const MemImage* grid : {static_cast<const MemImage*>(explicitMask), static_cast<const MemImage*>(distance)})
			if (grid)
			{
				width = std::max(width, grid->descriptor().width());
				height = std::max(height, grid->descriptor().height());
			}
		drawn.push_back(explicitMask);
		distances.push_back(distance);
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
		Log::logf(Log::Error, kGlSweepReconstructionCategory, "The masks of the bound sweeps could not be uploaded: {}", e.what());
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
			Log::logf(Log::Warning, kGlSweepReconstructionCategory, "The distance maps of the bound sweeps could not be uploaded; distances are measured to the frame border: {}",
			          e.what());
		}
	}
	if (!m_frameMaskLayerBuffer)
		m_frameMaskLayerBuffer = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
	m_frameMaskLayerBuffer->setData(m_frameMaskLayers);
	m_frameMaskArrayKey = std::move(key);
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
	if (usesValueMasks())
		program.setArgument("valueMasks", valueMaskArguments());
	program.setArgument("texToMm", Eigen::Vector2f(m_frameSizeMm.cast<float>()));
	if (hasDistanceMap() && !usesFrameMasks())
		program.setArgument("distanceMap", m_distanceMap, m_linearSampler.get());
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
	m_orthogonalDrawCalls = 0;
	cutSegments(plane, m_segments);
	const std::vector<Segment>& segments = m_segments;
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
	static_assert(sizeof(Vertex) == 48);
	std::vector<Vertex>& vertices = m_bandVertices;
	vertices.clear();
	vertices.reserve(segments.size() * 12);
	std::vector<std::pair<int, int>>& bandFrames = m_bandFrames;
	bandFrames.clear();
	const Eigen::Vector3d sliceNormal = plane.normal();
	auto angleOf = [&](int frame) {
		const auto& c = m_corners[static_cast<size_t>(frame)];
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
		if (boundary < m_sweepBoundaries.size() && m_sweepBoundaries[boundary] >= s1.frame && m_sweepBoundaries[boundary] < s2.frame)
			continue;
		const bool neighbours = s2.frame - s1.frame <= 1;
		const bool tooFar = (s2.a - s1.a).norm() > m_effectiveMaxDistance || (s2.b - s1.b).norm() > m_effectiveMaxDistance;
		if (tooFar && !(m_maxDistance <= 0.0 && neighbours))
			continue;
		const float angle1 = m_encodeAngle ? angleOf(s1.frame) : 0.f;
		const float angle2 = m_encodeAngle ? angleOf(s2.frame) : 0.f;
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
		const Vertex centre = vertex(0.5 * (0.5 * (s1.a + s1.b) + 0.5 * (s2.a + s2.b)), 0.5, 0.5);
		const Vertex a1 = vertex(s1.a, 0.0, 0.0), a2 = vertex(s2.a, 1.0, 0.0), b2 = vertex(s2.b, 1.0, 1.0), b1 = vertex(s1.b, 0.0, 1.0);
		for (const Vertex& v : {centre, a1, a2, centre, a2, b2, centre, b2, b1, centre, b1, a1})
			vertices.push_back(v);
		bandFrames.emplace_back(s1.frame, s2.frame);
	}
	if (vertices.empty())
	{
		GL::Program::disable();
		return true;
	}
	if (onTop)
	{
		// Latest band first, so that the bands it covers are rejected early.
		const size_t bands = bandFrames.size();
		for (size_t band = 0; band < bands / 2; ++band)
			std::swap_ranges(vertices.begin() + static_cast<std::ptrdiff_t>(band * 12), vertices.begin() + static_cast<std::ptrdiff_t>(band * 12 + 12),
			                 vertices.begin() + static_cast<std::ptrdiff_t>((bands - 1 - band) * 12));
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
		if (!depthTest)
			glDisable(GL_DEPTH_TEST);
		glDepthFunc(static_cast<GLenum>(depthFunction));
		glDepthMask(depthWrites);
	}
	glDisableVertexAttribArray(3);
	glDisableVertexAttribArray(2);
	glBindVertexArray(0);
	glBindBuffer(GL_ARRAY_BUFFER, 0);
	program->unbindImages(true);
	GL::Program::disable();
	return true;
}

}    // namespace Talvoren::US

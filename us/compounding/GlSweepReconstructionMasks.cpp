// The masks of the bound sweeps: each sweep's mask and its cached distance
// map, the masks of several sweeps as one array, the value masks' arguments,
// the frames' coverage for the parallel pass, and the programs built with
// the mask's code.
#include "us/compounding/GlSweepReconstruction.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlIntensityMask.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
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

constexpr const char* kGlSweepReconstructionMasksCategory = "GlSweepReconstruction";

// The mask as a test of each pixel's own value, or null for a mask of positions.
const IntensityMask* glSweepReconstructionValueMask(const std::shared_ptr<Mask>& mask)
{
	return mask && mask->requiresPixelValue() ? dynamic_cast<const IntensityMask*>(mask.get()) : nullptr;
}

constexpr size_t kGlSweepReconstructionValueMaskLayers = 16;    // as the shaders' array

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
		Log::logf(Log::Error, kGlSweepReconstructionMasksCategory, "The sweep reconstruction program {} could not be built: {}", program->name(),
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
	m_distanceMap = nullptr;
	if (!m_encodeDistToBorder || !m_mask || !m_sweep || m_sweep->size() == 0 || glSweepReconstructionValueMask(m_mask))
		return;
	// Each inside pixel's distance (mm) to the mask's border: the distance a
	// blending towards the fan's edge needs.
	if (detail::MaskDistanceMapComponent* cache = maskCache(*m_sweep, m_mask))
		m_distanceMap = cache->distanceImage();
	if (!m_distanceMap)
		Log::log(Log::Warning, kGlSweepReconstructionMasksCategory, "The mask could not be measured over the frame; distances are measured to the frame border.");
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
			Log::log(Log::Error, kGlSweepReconstructionMasksCategory, "The mask of a bound sweep could not be drawn over its frames.");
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
		Log::logf(Log::Error, kGlSweepReconstructionMasksCategory, "The masks of the bound sweeps could not be uploaded: {}", e.what());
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
			Log::logf(Log::Warning, kGlSweepReconstructionMasksCategory, "The distance maps of the bound sweeps could not be uploaded; distances are measured to the frame border: {}",
			          e.what());
		}
	}
	if (!m_frameMaskLayerBuffer)
		m_frameMaskLayerBuffer = std::make_unique<GL::ShaderStorageBuffer>(GL_STATIC_DRAW);
	m_frameMaskLayerBuffer->setData(m_frameMaskLayers);
	m_frameMaskArrayKey = std::move(key);
	return true;
}

}    // namespace Talvoren::US

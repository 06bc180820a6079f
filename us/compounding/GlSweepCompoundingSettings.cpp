// The compounding's settings: their descriptions and ranges, the values the
// configuration writes, and the refusals of values the computation could
// not honour.
#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/gl/NormalisedRange.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::US {

namespace {

constexpr const char* kGlSweepCompoundingSettingsCategory = "GlSweepCompounding";
// The finest voxel size taken, in millimetres.
constexpr double kSmallestSpacing = 0.001;

}    // namespace

std::optional<std::pair<double, double>> GlSweepCompounding::storableRange(unsigned pixelType)
{
	const double maximum = GL::normalisedMaximum(pixelType);
	if (maximum <= 0.0)
		return std::nullopt;
	return std::pair{GL::normalisedMinimum(pixelType), maximum};
}

void GlSweepCompounding::describeSettings()
{
	setSettingDescription("mode", "0 linear, 1 nearest, 8 backward: each voxel from the frames within frameThickness");
	setSettingDescription("backgroundIntensity", "value of the voxels no frame reaches (mode 8)");
	setSettingDescription("frameThickness",
		"mode 8: distance (mm) from a frame within which it fills voxels; 0 automatic (1.75 mean frame distances), never negative");
	setSettingDescription("boundingBox", "0 world axes, 1 frame normal, 2 heuristic, 3 minimal fit");
	setSettingDescription("individualCompoundings", "one volume per sweep instead of one for all");
	setSettingDescription("Selection/indices", "frames of the first sweep compounded, from 0; empty: all");
	setSettingDescription("spacing", "voxel size (mm); 0 automatic (from the pixel size and the memory limit), else at least 0.001");
	setSettingDescription("maximumBlendingDistance", "distance (mm) over which the volume fades towards the sweep border; 0 none, never negative");
	// The bounds `configure` checks.
	setSettingRange("mode", fmt::format("{}, {} or {}", int(GPU), int(GPU_NEAREST), int(GPU_BACKWARD)));
	setSettingRange("boundingBox", fmt::format("between {} and {}", int(WORLD_COORDINATES), int(MINIMAL_FIT)));
	setSettingRange("spacing", fmt::format("0, or at least {}", kSmallestSpacing));
	setSettingRange("frameThickness", "at least 0");
	setSettingRange("maximumBlendingDistance", "at least 0");
	setSettingRange("backgroundIntensity", "what the frames' pixel type holds (whole numbers for 8- and 16-bit frames)");
	setSettingRange("Selection/indices", "0 to the sweep's last frame");
}

void GlSweepCompounding::setFrameThickness(double thickness)
{
	if (m_mode != GPU_BACKWARD)
		Log::log(Log::Warning, kGlSweepCompoundingSettingsCategory, "Setting frame thickness has no effect if mode is not GPU_BACKWARD.");
	m_frameThickness = thickness;
}

double GlSweepCompounding::usableFrameThickness() const
{
	// The backward pass places voxels on a single-precision grid that starts
	// a thickness before the frames' box: a huge thickness would leave no
	// voxel a position. A point within one diagonal of the box lies at most
	// two diagonals from any frame's plane, so four diagonals fill every voxel
	// any larger thickness would.
	if (!(m_frameThickness > 0.0))
		return m_frameThickness;
	Geometry::AlignedBox box;
	for (const UltrasoundSweep* sweep : m_sweeps)
		box.extend(sweep->boundingBox(false, false, Eigen::Matrix4d::Identity()));
	if (m_container)
		if (const SharedImage* image = m_container->get(-1))
		{
			const Eigen::Vector3d half = 0.5 * image->descriptor().extent();
			const Eigen::Matrix4d pose = m_container->matrix(-1);
			for (int corner = 0; corner < 8; ++corner)
			{
				const Eigen::Vector3d local((corner & 1 ? 1 : -1) * half.x(), (corner & 2 ? 1 : -1) * half.y(), (corner & 4 ? 1 : -1) * half.z());
				box.extend((pose * local.homogeneous()).head<3>());
			}
		}
	const double limit = 4.0 * box.extent().norm();
	if (!(limit > 0.0) || !std::isfinite(limit) || m_frameThickness <= limit)
		return m_frameThickness;
	// No clamp of the setting: the volume is the one the thickness asked for.
	Log::logf(Log::Info, kGlSweepCompoundingSettingsCategory,
		"A frame thickness of {:.4g} mm reaches every voxel; the backward pass computes with {:.4g} mm (four diagonals of the frames' box), which fills the same voxels.",
		m_frameThickness, limit);
	return limit;
}

void GlSweepCompounding::setContainerImage(SharedImageSet* container)
{
	if (m_individualCompoundings && m_sweeps.size() != 1)
	{
		Log::log(Log::Error, kGlSweepCompoundingSettingsCategory, "Can not set a container image if individual compounding mode is enabled.");
		return;
	}
	m_container = container;
}

void GlSweepCompounding::setIndividualCompoundings(bool individual)
{
	if (m_container)
	{
		Log::log(Log::Error, kGlSweepCompoundingSettingsCategory, "Can not enable individual compounding mode when a container image is set.");
		return;
	}
	m_individualCompoundings = individual;
}

void GlSweepCompounding::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("mode", static_cast<int>(m_mode));
	if (m_mode == GPU_BACKWARD)
	{
		p->setParam("backgroundIntensity", m_background);
		p->setParam("frameThickness", m_frameThickness);
	}
	p->setParam("boundingBox", static_cast<int>(m_boxMode));
	p->setParam("individualCompoundings", m_individualCompoundings);
	if (m_spacing != 0.0)
		p->setParam("spacing", m_spacing);
	if (m_firstSweep->selection().size() != m_firstSweep->size())
		m_firstSweep->selection().configuration(p->addSubProperties("Selection"));
	p->setParam("maximumBlendingDistance", m_maxBlendingDistance.value_or(0.0));
}

void GlSweepCompounding::addSettingsBeyondConfiguration(Properties& p) const
{
	if (!p.hasParam("backgroundIntensity"))
		p.setParam("backgroundIntensity", m_background);
	if (!p.hasParam("frameThickness"))
		p.setParam("frameThickness", m_frameThickness);
	if (!p.hasParam("spacing"))
		p.setParam("spacing", m_spacing);
}

void GlSweepCompounding::configure(const Properties* p)
{
	if (!p)
		return;
	int mode = m_mode;
	if (p->param("mode", mode))
	{
		if (mode == GPU || mode == GPU_NEAREST || mode == GPU_BACKWARD)
			m_mode = static_cast<Mode>(mode);
		else
			SettingRefusals::refuse("GlSweepCompounding", "mode", std::to_string(mode),
				"it must be 0 (linear), 1 (nearest) or 8 (backward with a frame thickness)", SettingRefusals::AnyData);
	}
	// A background the volume cannot hold would be clamped by the GPU
	// without a word: refused instead, naming the range it must lie in.
	if (double background = m_background; p->param("backgroundIntensity", background))
	{
		const auto range = m_firstSweep && m_firstSweep->size() > 0 && m_firstSweep->img(0)
		                       ? storableRange(static_cast<unsigned>(m_firstSweep->img(0)->descriptor().pixelType()))
		                       : std::nullopt;
		if (!std::isfinite(background))
			SettingRefusals::refuse(kGlSweepCompoundingSettingsCategory, "backgroundIntensity", fmt::format("{}", background), "it is not a finite number",
				SettingRefusals::AnyData);
		else if (range && (background < range->first || background > range->second))
			SettingRefusals::refuse(kGlSweepCompoundingSettingsCategory, "backgroundIntensity", fmt::format("{}", background),
				fmt::format("it must lie between {} and {}, the values the frames' pixel type holds", range->first, range->second));
		else if (range && background != std::floor(background))
			// Written into whole-numbered voxels it would be cut to the number below.
			SettingRefusals::refuse(kGlSweepCompoundingSettingsCategory, "backgroundIntensity", fmt::format("{}", background),
				fmt::format("the frames' pixel type holds whole numbers only (between {} and {})", range->first, range->second));
		else
			m_background = background;
	}
	// A negative spacing would silently become the automatic one: a typed
	// sign is a mistake worth hearing about, not a request. A voxel below a
	// micrometre, a thirtieth of the finest probe's resolution, is a slip of
	// the exponent: it would be coarsened to what the GPU's largest texture
	// holds only after minutes, and the GPU's memory run out.
	if (double spacing = m_spacing; p->param("spacing", spacing))
	{
		if (spacing == 0.0 || spacing >= kSmallestSpacing)
			m_spacing = spacing;
		else
			SettingRefusals::refuse(kGlSweepCompoundingSettingsCategory, "spacing", p->paramText("spacing").value_or(fmt::format("{}", spacing)),
				fmt::format("it must be 0 (automatic) or a voxel size of at least {} mm", kSmallestSpacing), SettingRefusals::AnyData);
	}
	int box = m_boxMode;
	if (p->param("boundingBox", box))
	{
		if (box >= WORLD_COORDINATES && box <= MINIMAL_FIT)
			m_boxMode = static_cast<BoundingBoxMode>(box);
		else
			SettingRefusals::refuse("GlSweepCompounding", "boundingBox", std::to_string(box), "it must be 0, 1, 2 or 3", SettingRefusals::AnyData);
	}
	p->param("individualCompoundings", m_individualCompoundings);
	if (double thickness = m_frameThickness; p->param("frameThickness", thickness))
	{
		if (thickness >= 0.0)
			m_frameThickness = thickness;
		else
			SettingRefusals::refuse("GlSweepCompounding", "frameThickness", fmt::format("{}", thickness),
				"it must be 0 (automatic) or a distance in millimetres", SettingRefusals::AnyData);
	}
	// The configuration writes 0 for "no blending", so 0 reads back as none;
	// a negative distance is no distance at all and would pass for none.
	if (double distance = 0.0; p->param("maximumBlendingDistance", distance))
	{
		if (distance >= 0.0)
			setMaximumBlendingDistance(distance);
		else
			SettingRefusals::refuse(kGlSweepCompoundingSettingsCategory, "maximumBlendingDistance", fmt::format("{}", distance),
				"it must be 0 (none) or a distance in millimetres", SettingRefusals::AnyData);
	}
	// A block left empty, as printed without a sweep, keeps the sweep's
	// selection (its list is still read, for what it must be).
	const Properties* sub = p->subProperties("Selection");
	std::vector<int> indices;
	const bool listed = sub && sub->param("indices", indices);
	if (sub && sub->holdsValues())
	{
		// The selection drops negative indices and keeps those past the last
		// frame: the one would compound every frame instead of the few asked
		// for, the other a box around frames that do not exist.
		const int frames = m_firstSweep->size();
		if (listed && std::any_of(indices.begin(), indices.end(), [&](int i) { return i < 0 || i >= frames; }))
			SettingRefusals::refuse(kGlSweepCompoundingSettingsCategory, "Selection/indices", sub->paramText("indices").value_or(""),
				fmt::format("every frame index must lie between 0 and {} (the sweep has {} frames)", frames - 1, frames));
		else
		{
			Selection selection = m_firstSweep->selection();
			selection.configure(sub);
			m_firstSweep->setSelection(selection);
		}
	}
}

}    // namespace Talvoren::US

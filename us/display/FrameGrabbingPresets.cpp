/*
 * Keeps a list of depth presets and a list of image templates, recognises the preset of an image
 * by its template and guesses the depth of a new fan. The two lists pair by index: template i
 * belongs to preset i, and presets past the last template have none. Loading a path reads an image
 * set from the file and passes it on; loading a set reads the presets through configure first and
 * then makes the templates from the images. Going the other way, toSis and configuration share
 * writePresets. Changes to the list are announced by signals, and a current index of -1 means that
 * no preset is current.
 */
#include "us/display/FrameGrabbingPresets.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TalvorenFileIoAlgorithm.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometrySector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* frameGrabbingPresetsCategory = "FrameGrabbingPresets";
constexpr int templateMetric = ImageTemplate::NormalisedCrossCorrelation;
constexpr double templateParameter = 0.2;

std::unique_ptr<ImageTemplate> makeTemplate(const MemImage& image, const FrameGrabbingPresets::ROI& roi)
{
	// The template gets its own clone of the pixels, so it does not depend on how long the source
	// image lives.
	auto t = std::make_unique<ImageTemplate>(image.clone(), templateMetric, templateParameter);
	t->addRegion({std::string(), roi.topLeft, roi.bottomRight});
	return t;
}

/// The ROI inside a picture of w × h pixels (corners in 0 … w and 0 … h).
FrameGrabbingPresets::ROI clipped(const FrameGrabbingPresets::ROI& roi, int w, int h)
{
	// In a picture of 640 x 480, a corner at (700, -5) moves to (640, 0). A rectangle wholly
	// outside collapses: x from 700 to 800 becomes 640 to 640.
	FrameGrabbingPresets::ROI r;
	r.topLeft = Eigen::Vector2i(std::clamp(roi.topLeft.x(), 0, w), std::clamp(roi.topLeft.y(), 0, h));
	r.bottomRight = Eigen::Vector2i(std::clamp(roi.bottomRight.x(), 0, w), std::clamp(roi.bottomRight.y(), 0, h));
	return r;
}

/// The reference geometry in the unit system of g, or null when it cannot be brought there.
std::unique_ptr<FrameGeometry> comparable(const FrameGeometry& reference, const FrameGeometry& g)
{
	try
	{
		return reference.convertTo(g.coordinateSystem());
	}
	catch (const std::exception&)
	{
		return nullptr;
	}
}

}    // namespace

FrameGrabbingPresets::Preset::Preset(std::string name, double depth, std::unique_ptr<FrameGeometry>&& geometry)
    : name(std::move(name))
    , depth(depth)
    , geometry(std::move(geometry))
{
}

bool FrameGrabbingPresets::Preset::operator==(const Preset& other) const
{
	if (name != other.name || depth != other.depth)
		return false;
	if (!geometry || !other.geometry)
		return !geometry && !other.geometry;
	return *geometry == *other.geometry;
}

FrameGrabbingPresets::FrameGrabbingPresets() = default;
FrameGrabbingPresets::~FrameGrabbingPresets() = default;

std::string FrameGrabbingPresets::depthName(double depth) { return fmt::format("Depth {}mm", depth); }

std::vector<std::string> FrameGrabbingPresets::presetNames() const
{
	std::vector<std::string> names;
	for (const Preset& p : m_presets)
		names.push_back(p.name);
	return names;
}

int FrameGrabbingPresets::resolve(int i) const
{
	// An index of -1 stands for the current preset. The result is a valid index or -1, also when
	// the current index itself is out of range, so the accessors need a single check.
	if (i == -1)
		i = m_current;
	return i >= 0 && i < size() ? i : -1;
}

std::string FrameGrabbingPresets::name(int i) const
{
	const int k = resolve(i);
	return k < 0 ? std::string() : m_presets[static_cast<std::size_t>(k)].name;
}

double FrameGrabbingPresets::depth(int i) const
{
	const int k = resolve(i);
	return k < 0 ? -1.0 : m_presets[static_cast<std::size_t>(k)].depth;
}

const FrameGeometry* FrameGrabbingPresets::geometry(int i) const
{
	const int k = resolve(i);
	return k < 0 ? nullptr : m_presets[static_cast<std::size_t>(k)].geometry.get();
}

const FrameGrabbingPresets::Preset& FrameGrabbingPresets::currentPreset() const
{
	const int k = resolve(-1);
	if (k < 0)
		throw std::logic_error(fmt::format("There is no current preset (current index {} of {} presets).", m_current, size()));
	return m_presets[static_cast<std::size_t>(k)];
}

void FrameGrabbingPresets::setCurrentPreset(int i)
{
	if (i == m_current)
		return;
	// Stored without a range check: resolve treats an index outside the list as no preset. Setting
	// the same index again emits nothing.
	m_current = i;
	currentPresetChanged.emitSignal(i);
}

bool FrameGrabbingPresets::setCurrentPreset(const std::string& name)
{
	for (int i = 0; i < size(); ++i)
		if (m_presets[static_cast<std::size_t>(i)].name == name)
		{
			setCurrentPreset(i);
			return true;
		}
	return false;
}

int FrameGrabbingPresets::addPreset(Preset&& preset)
{
	m_presets.push_back(std::move(preset));
	const int index = size() - 1;
	presetAdded.emitSignal(index);
	return index;
}

int FrameGrabbingPresets::addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, Preset&& preset)
{
	// A null template adds just the preset. Both lists grow at their ends, so the two share an
	// index only while every earlier preset has a template too. The template goes in first, so
	// that it is there when presetAdded fires.
	if (imageTemplate)
		m_templates.push_back(std::move(imageTemplate));
	return addPreset(std::move(preset));
}

int FrameGrabbingPresets::addTemplate(std::unique_ptr<ImageTemplate>&& imageTemplate, std::unique_ptr<FrameGeometry>&& geometry, double depth)
{
	return addTemplate(std::move(imageTemplate), Preset(depthName(depth), depth, std::move(geometry)));
}

void FrameGrabbingPresets::setPreset(int i, std::unique_ptr<FrameGeometry>&& geometry, double depth)
{
	if (i < 0 || i >= size())
		return;
	Preset& p = m_presets[static_cast<std::size_t>(i)];
	// Null means that the fan stays as it is, while depth and name are replaced in any case.
	if (geometry)
		p.geometry = std::move(geometry);
	p.depth = depth;
	p.name = depthName(depth);
	presetChanged.emitSignal(i);
	// The index has not changed, but what it stands for has, so listeners of the current preset
	// are told as well.
	if (i == m_current)
		currentPresetChanged.emitSignal(i);
}

bool FrameGrabbingPresets::removePreset(int i, bool quiet)
{
	if (i < 0 || i >= size())
		return false;
	m_presets.erase(m_presets.begin() + i);
	// Presets past the templates have nothing to erase here; for the others both lists must shrink
	// together, or the later pairs would shift apart.
	if (i < numTemplates())
		m_templates.erase(m_templates.begin() + i);
	// The current index follows its preset, so that it never names another one.
	const int before = m_current;
	// With 3 as the current index, removing preset 1 makes it 2, removing preset 3 makes it -1 and
	// removing preset 4 leaves it alone.
	if (m_current == i)
		m_current = -1;
	else if (m_current > i)
		--m_current;
	// The range is half open. Being quiet silences this signal alone; a moved current index is
	// still announced below.
	if (!quiet)
		presetsRemoved.emitSignal(i, i + 1);
	if (m_current != before)
		currentPresetChanged.emitSignal(m_current);
	return true;
}

bool FrameGrabbingPresets::removePreset(const std::string& name, bool quiet)
{
	for (int i = 0; i < size(); ++i)
		if (m_presets[static_cast<std::size_t>(i)].name == name)
			return removePreset(i, quiet);
	return false;
}

void FrameGrabbingPresets::clear()
{
	// Counted before the lists are emptied, since the signal reports the removed range. The speed
	// of sound, the file path and the match threshold survive a clear.
	const int n = size();
	m_presets.clear();
	m_templates.clear();
	presetsRemoved.emitSignal(0, n);
	if (m_current != -1)
	{
		m_current = -1;
		currentPresetChanged.emitSignal(-1);
	}
}

FrameGrabbingPresets::ROI FrameGrabbingPresets::roi() const
{
	ROI r;
	if (m_templates.empty() || m_templates.front()->regions().empty())
		return r;
	// The first region of the first template speaks for the whole list, as setRoi gives the same
	// rectangle to each template, apart from clipping.
	const ImageTemplate::Region& region = m_templates.front()->regions().front();
	r.topLeft = region.topLeft;
	r.bottomRight = region.bottomRight;
	return r;
}

void FrameGrabbingPresets::setRoi(const ROI& roi)
{
	for (auto& t : m_templates)
	{
		// Clipped for each template on its own, because their pictures may differ in size. Where
		// region 0 cannot be set, the rectangle is added as a region.
		const ROI r = clipped(roi, t->reference().width(), t->reference().height());
		if (!t->setRegionBox(0, r.topLeft, r.bottomRight))
			t->addRegion({std::string(), r.topLeft, r.bottomRight});
	}
}

const ImageTemplate* FrameGrabbingPresets::imageTemplate(int i) const
{
	return i >= 0 && i < numTemplates() ? m_templates[static_cast<std::size_t>(i)].get() : nullptr;
}

void FrameGrabbingPresets::setSpeedOfSound(double speedOfSound, bool rescaleDepths)
{
	// The finite check is needed besides the comparison, as a NaN would pass the latter and spoil
	// the depths.
	if (!std::isfinite(speedOfSound) || speedOfSound <= 0.0)
	{
		Log::logf(Log::Error, frameGrabbingPresetsCategory, "The speed of sound {} m/s is not a positive number; it stays {} m/s.", speedOfSound, m_speedOfSound);
		return;
	}
	// Depth is echo time multiplied by speed, so it scales with the ratio of new to old: 100 mm at
	// 1540 m/s becomes about 97.4 mm at 1500 m/s. The old speed is needed here and may be
	// overwritten only afterwards.
	if (rescaleDepths)
		for (Preset& p : m_presets)
			p.depth *= speedOfSound / m_speedOfSound;
	m_speedOfSound = speedOfSound;
}

int FrameGrabbingPresets::match(const MemImage* image, double threshold) const
{
	if (!image)
		return -1;
	// In a running stream the preset seldom changes, so a perfect match of the current template
	// spares the search through the others.
	if (m_current >= 0 && m_current < numTemplates() && m_templates[static_cast<std::size_t>(m_current)]->match(*image) == 1.0)
		return m_current;
	if (threshold == 0.0)
		threshold = m_matchThreshold;
	int best = -1;
	for (int i = 0; i < numTemplates(); ++i)
	{
		const double similarity = m_templates[static_cast<std::size_t>(i)]->match(*image);
		// The threshold rises to the best value so far, and a tie keeps the lower index. From 0.8,
		// similarities of 0.85, 0.95 and 0.95 pick index 0, then 1, and the last one is not
		// greater, so 1 is returned.
		if (similarity > threshold)
		{
			best = i;
			threshold = similarity;
			if (similarity == 1.0)
				break;
		}
	}
	return best;
}

double FrameGrabbingPresets::estimateDepth(const FrameGeometry* g) const
{
	if (m_presets.empty())
		return 0.0;
	// The last preset but one is the reference, or the single one there is: index 3 of 5 presets,
	// index 0 of 1.
	const Preset& reference = m_presets[m_presets.size() >= 2 ? m_presets.size() - 2 : 0];
	const double d = reference.depth;
	double estimate = d + 10.0;
	// Each formula divides by a length of one fan or the other; with a fan of
	// another kind, or a length of 0, the plain guess stays.
	const std::unique_ptr<FrameGeometry> r = g && reference.geometry ? comparable(*reference.geometry, *g) : nullptr;
	if (g && r)
	{
		if (const FrameGeometryLinear* gl = g->asLinear())
		{
			if (const FrameGeometryLinear* rl = r->asLinear(); rl && rl->width() != 0.0)
				estimate = gl->width() * d / rl->width();
		}
		else if (const FrameGeometrySector* gs = g->asSector())
		{
			// Assumes that the short radius is the same physical length in both fans, which gives
			// the scale. If 400 units of reference depth are 100 mm, a short radius of 80 units is
			// 20 mm; a new fan with a short radius of 100 and a depth of 400 then reaches 400 * 20
			// / 100 = 80 mm.
			if (const FrameGeometrySector* rs = r->asSector(); rs && rs->depth() != 0.0 && gs->shortRadius() != 0.0)
				estimate = gs->depth() * rs->shortRadius() * (d / rs->depth()) / gs->shortRadius();
		}
		else if (const FrameGeometryConvex* gc = g->asConvex())
		{
			if (const FrameGeometryConvex* rc = r->asConvex(); rc && rc->depth() != 0.0 && gc->shortRadius() != 0.0)
				estimate = gc->depth() * rc->shortRadius() * (d / rc->depth()) / gc->shortRadius();
		}
	}
	if (!std::isfinite(estimate))
		estimate = d + 10.0;
	Log::logf(Log::Diagnostic, frameGrabbingPresetsCategory, "Estimated depth: {}mm", estimate);
	// Rounds to whole millimetres below 80 mm and to steps of 5 from there on: 72.4 gives 72 and
	// 83 gives 85.
	const double step = estimate < 80.0 ? 1.0 : 5.0;
	return std::round(estimate / step) * step;
}

void FrameGrabbingPresets::load(const std::string& path)
{
	m_file = path;
	// A presets block may name a file whose block names it again.
	if (std::find(m_loading.begin(), m_loading.end(), path) != m_loading.end() || m_loading.size() >= 8)
	{
		Log::log(Log::Error, "FrameGrabbingController", "Error in loading '" + path + "': the presets files name each other");
		return;
	}
	// Paths stay on this stack while their load runs, nested loads from configure included. If A
	// names B and B names A, the second A is found here and refused. The guard below pops the path
	// on each way out, so the file can be loaded again later.
	m_loading.push_back(path);
	struct Done
	{
		std::vector<std::string>& loading;
		~Done() { loading.pop_back(); }
	} done{m_loading};
	TalvorenFileIoAlgorithm reader;
	reader.setLocation(path);
	reader.compute();
	if (reader.status() == Algorithm::Error)
	{
		Log::log(Log::Error, "FrameGrabbingController", "Error in loading '" + path + "'");
		return;
	}
	OwningDataList data = reader.takeOutput();
	const std::unique_ptr<SharedImageSet> images = data.extractFirstImage();
	// A file of another kind leaves the presets as they are.
	if (!images || !images->components().get<FrameGrabbingConfigComponent>())
	{
		Log::log(Log::Error, "FrameGrabbingController", "Error in loading '" + path + "': the file holds no frame-grabbing presets");
		return;
	}
	load(images.get());
}

void FrameGrabbingPresets::load(const SharedImageSet* images)
{
	// Emptied before the component is looked for, so a set without one leaves no presets behind.
	clear();
	const FrameGrabbingConfigComponent* component = images ? images->components().get<FrameGrabbingConfigComponent>() : nullptr;
	if (!component)
	{
		Log::log(Log::Error, frameGrabbingPresetsCategory, "SharedImageSet doesn't have FrameGrabbingConfigComponent");
		return;
	}
	// The set may be the component's owner's: keep what is read before configure clears things.
	const FrameGrabbingConfigComponent stored(*component);
	if (const Properties* templates = stored.properties())
		configure(templates);
	// Set after configure, so that the component's speed wins over one found in the block or in a
	// file it names.
	m_speedOfSound = stored.speedOfSound() > 0.0 && std::isfinite(stored.speedOfSound()) ? stored.speedOfSound() : 1540.0;
	// Fans may have been stored in pixels, and converting them to or from pixels needs the
	// description of an image.
	if (images->size() > 0)
		for (Preset& p : m_presets)
			if (p.geometry)
				p.geometry->setImgDesc(images->get(-1)->descriptor());
	// Templates pair with the first presets; a template block that loaded
	// templates of its own ("file") leaves fewer presets to pair with.
	if (images->size() > size() - numTemplates())
		Log::log(Log::Error, frameGrabbingPresetsCategory, "SharedImageSet contains more images than presets, skipping the loading of templates");
	else
		for (int i = 0; i < images->size(); ++i)
		{
			const MemImage* image = images->get(i)->mem();
			if (!image)
				continue;
			m_templates.push_back(makeTemplate(*image, clipped(stored.depthRoi(), image->width(), image->height())));
		}
	presetsLoaded.emitSignal();
}

void FrameGrabbingPresets::writePresets(Properties& block, int from) const
{
	// Starts at the given index: toSis writes the whole list from 0, while configuration begins
	// behind the presets that have templates.
	for (int i = std::max(from, 0); i < size(); ++i)
	{
		const Preset& p = m_presets[static_cast<std::size_t>(i)];
		Properties* sub = block.addSubProperties(p.name);
		// Added even for a preset without a fan, because configure ignores blocks that lack it and
		// reads an empty one as no fan.
		Properties* geometryBlock = sub->addSubProperties("frameGeometry");
		sub->setParam("depth", p.depth);
		if (!p.geometry)
			continue;
		FrameGeometryMetadata metadata;
		std::unique_ptr<FrameGeometry> pixels;
		try
		{
			pixels = p.geometry->convertTo(CoordinateSystem::Pixel);
		}
		catch (const std::exception&)
		{
		}
		if (!pixels)
		{
			Log::logf(Log::Warning, frameGrabbingPresetsCategory, "The fan of preset '{}' cannot be turned into pixels without its image; it is kept in millimetres.", p.name);
			pixels = p.geometry->clone();
		}
		metadata.setFrameGeometry(std::move(pixels));
		metadata.configuration(geometryBlock);
	}
}

std::unique_ptr<SharedImageSet> FrameGrabbingPresets::toSis() const
{
	auto set = std::make_unique<SharedImageSet>();
	// The images keep the order of the templates, since loading pairs them with the presets by
	// index again.
	for (const auto& t : m_templates)
		set->add(std::shared_ptr<MemImage>(t->reference().clone()));
	auto& component = set->components().getOrCreate<FrameGrabbingConfigComponent>();
	component.setSpeedOfSound(m_speedOfSound);
	if (!m_templates.empty())
		component.setDepthRoi(roi());
	auto templates = std::make_unique<Properties>("templates");
	writePresets(*templates, 0);
	component.setProperties(std::move(templates));
	return set;
}

bool FrameGrabbingPresets::save(const std::string& path) const
{
	const std::unique_ptr<SharedImageSet> set = toSis();
	TalvorenFile file{std::filesystem::path(path)};
	file.setCompressionOptions(65, 1, 3, 3);
	if (!file.save(*set))
	{
		Log::log(Log::Error, frameGrabbingPresetsCategory, "Error in saving to '" + path + "'" + (file.error().empty() ? "" : ": " + file.error()));
		return false;
	}
	return true;
}

void FrameGrabbingPresets::configure(const Properties* p)
{
	clear();
	Configurable::configure(p);
	if (!p)
		return;
	// Has to come before the blocks are read: loading clears the list, and the block's own presets
	// are then appended to those of the file.
	if (const auto file = p->paramValue<std::string>("file"))
		load(*file);
	// The depths are left as read; the speed is merely recorded with them.
	if (const auto sos = p->paramValue<double>("speedOfSound"))
		setSpeedOfSound(*sos, false);
	for (const Properties* block : p->subPropertiesList())
	{
		const Properties* geometryBlock = block->subProperties("frameGeometry");
		if (!geometryBlock)
			continue;
		if (const auto problem = depthProblem(*block))
		{
			Log::logf(Log::Warning, frameGrabbingPresetsCategory, "The preset '{}' {}; it was skipped.", block->name(), *problem);
			continue;
		}
		const double depth = block->param<double>("depth", 0.0);
		// A preset saved without a fan comes back without one.
		if (geometryBlock->isEmpty())
		{
			addPreset(Preset(block->name(), depth, nullptr));
			continue;
		}
		FrameGeometryMetadata metadata;
		metadata.configure(geometryBlock);
		if (!metadata.frameGeometry())
		{
			Log::log(Log::Error, frameGrabbingPresetsCategory, "Found frameGeometry subproperties, but couldn't configure the geometry");
			continue;
		}
		addPreset(Preset(block->name(), depth, metadata.frameGeometry()->clone()));
	}
}

std::optional<std::string> FrameGrabbingPresets::depthProblem(const Properties& block)
{
	// The returned text continues a sentence that the caller starts with the preset's name; no
	// value means that the depth can be used. Both limits of the range are themselves allowed.
	if (!block.hasParamValue("depth"))
		return std::string("has no depth");
	const std::string text = block.paramText("depth").value_or("");
	const auto depth = block.paramValue<double>("depth");
	if (!depth || !std::isfinite(*depth))
		return fmt::format("has a depth of '{}', which is no number", text);
	// A depth of 0 or below images nothing, and a depth estimate from it
	// would be one too; one beyond the editor's range is no depth a probe reaches.
	if (*depth < minDepth || *depth > maxDepth)
		return fmt::format("has a depth of {} mm, which no preset can have (it takes {} to {} mm)", text, minDepth, maxDepth);
	return std::nullopt;
}

void FrameGrabbingPresets::configuration(Properties* p) const
{
	Configurable::configuration(p);
	if (!p)
		return;
	if (!m_file.empty())
		p->setParam("file", m_file);
	// Presets with templates are left out, as they are expected back from the named file. With 5
	// presets and 3 templates, numbers 3 and 4 are written; without templates the whole list is.
	writePresets(*p, numTemplates());
}

std::unique_ptr<FrameGrabbingPresets> FrameGrabbingPresets::clone() const
{
	auto copy = std::make_unique<FrameGrabbingPresets>();
	for (const auto& t : m_templates)
		copy->m_templates.push_back(t->clone());
	for (const Preset& p : m_presets)
		copy->m_presets.emplace_back(p.name, p.depth, p.geometry ? p.geometry->clone() : nullptr);
	copy->m_current = m_current;
	copy->m_matchThreshold = m_matchThreshold;
	return copy;
}

bool FrameGrabbingPresets::operator==(const FrameGrabbingPresets& other) const
{
	if (m_presets != other.m_presets || m_templates.size() != other.m_templates.size())
		return false;
	for (std::size_t i = 0; i < m_templates.size(); ++i)
		if (m_templates[i] && other.m_templates[i] && !(*m_templates[i] == *other.m_templates[i]))
			return false;
	// The thresholds may differ by rounding. The current index and the speed of sound do not take
	// part in the comparison.
	return std::abs(m_matchThreshold - other.m_matchThreshold) < 1e-5 && m_file == other.m_file;
}

}    // namespace Talvoren::US

#include "us/display/FrameGrabbingConfigComponent.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvoren::US {

namespace {

// Looks up every key of a block and its sub-blocks, which marks them read.
void readWhole(const Properties& block)
{
	for (const std::string& key : block.paramKeys())
		(void)block.hasParam(key);
	for (const Properties* sub : block.subPropertiesList())
		readWhole(*sub);
}

constexpr const char* frameGrabbingConfigCategory = "FrameGrabbingConfigComponent";
constexpr double defaultSpeedOfSound = 1540.0;

std::string corners(const FrameGrabbingPresets::ROI& roi)
{
	return fmt::format("{} {} to {} {}", roi.topLeft.x(), roi.topLeft.y(), roi.bottomRight.x(), roi.bottomRight.y());
}

}    // namespace

FrameGrabbingConfigComponent::FrameGrabbingConfigComponent() = default;

FrameGrabbingConfigComponent::FrameGrabbingConfigComponent(const FrameGrabbingConfigComponent& other)
    : DataComponent(other)
    , m_depthRoi(other.m_depthRoi)
    , m_templates(other.m_templates ? std::make_unique<Properties>(*other.m_templates) : nullptr)
    , m_speedOfSound(other.m_speedOfSound)
{
}

FrameGrabbingConfigComponent& FrameGrabbingConfigComponent::operator=(const FrameGrabbingConfigComponent& other)
{
	if (&other == this)
		return *this;
	DataComponent::operator=(other);
	m_depthRoi = other.m_depthRoi;
	m_templates = other.m_templates ? std::make_unique<Properties>(*other.m_templates) : nullptr;
	m_speedOfSound = other.m_speedOfSound;
	return *this;
}

FrameGrabbingConfigComponent::~FrameGrabbingConfigComponent() = default;

bool FrameGrabbingConfigComponent::operator==(const FrameGrabbingConfigComponent& other) const
{
	if (!(m_depthRoi == other.m_depthRoi))
		return false;
	if (!m_templates || !other.m_templates)
		return !m_templates && !other.m_templates;
	return m_templates->compareWith(*other.m_templates, Properties::CompareAll);
}

void FrameGrabbingConfigComponent::configure(const Properties* p)
{
	if (!p)
		return;
	m_speedOfSound = defaultSpeedOfSound;
	if (p->hasParamValue("speedOfSound"))
	{
		// The depths hold for this speed and are rescaled by it: one that is
		// no number, or none the editor offers, is taken as missing, as the
		// editor takes it.
		const std::string text = p->paramText("speedOfSound").value_or("");
		const auto speed = p->paramValue<double>("speedOfSound");
		if (speed && std::isfinite(*speed) && *speed >= FrameGrabbingPresets::minSpeedOfSound && *speed <= FrameGrabbingPresets::maxSpeedOfSound)
			m_speedOfSound = *speed;
		else
			Log::logf(Log::Warning, frameGrabbingConfigCategory,
			          "The presets' speed of sound of {} m/s is no speed of sound (it takes {} to {} m/s); {} m/s is taken instead.", text,
			          FrameGrabbingPresets::minSpeedOfSound, FrameGrabbingPresets::maxSpeedOfSound, defaultSpeedOfSound);
	}
	if (const Properties* roi = p->subProperties("depthRoi"))
	{
		m_depthRoi = FrameGrabbingPresets::ROI();
		// A corner that is not two whole numbers names no pixel: the whole
		// image is compared rather than a rectangle the file never meant.
		FrameGrabbingPresets::ROI read;
		std::string unreadable;
		for (const char* key : {"topLeft", "bottomRight"})
		{
			Eigen::Vector2i& corner = std::string(key) == "topLeft" ? read.topLeft : read.bottomRight;
			if (roi->hasParamValue(key) && !roi->param(key, corner) && unreadable.empty())
				unreadable = fmt::format("{} '{}'", key, roi->paramText(key).value_or(""));
		}
		if (!unreadable.empty())
			Log::logf(Log::Warning, frameGrabbingConfigCategory,
			          "The presets' crop rectangle has a corner {}, which is not two whole numbers; the whole image is compared instead.", unreadable);
		// A rectangle whose corners are given the wrong way round holds no
		// pixel: the templates would compare nothing and match no frame.
		else if (!read.isEmpty() && (read.bottomRight.array() <= read.topLeft.array()).any())
			Log::logf(Log::Warning, frameGrabbingConfigCategory,
			          "The presets' crop rectangle {} is reversed and holds no pixel; the whole image is compared instead.", corners(read));
		else
			m_depthRoi = read;
	}
	if (const Properties* templates = p->subProperties("templates"))
	{
		// Kept as given and read when a preset is made: every key counts as
		// taken, whatever the templates hold; a preset whose depth cannot be
		// is left out here, so that what is shown is what the editor takes.
		readWhole(*templates);
		m_templates = std::make_unique<Properties>(*templates);
		std::vector<const Properties*> skipped;
		for (const Properties* block : m_templates->subPropertiesList())
		{
			if (!block->subProperties("frameGeometry"))
				continue;
			if (const auto problem = FrameGrabbingPresets::depthProblem(*block))
			{
				Log::logf(Log::Warning, frameGrabbingConfigCategory, "The preset '{}' {}; it was skipped.", block->name(), *problem);
				skipped.push_back(block);
			}
		}
		for (const Properties* block : skipped)
			m_templates->removeSubProperties(block);
	}
}

void FrameGrabbingConfigComponent::setOwner(Data* owner)
{
	DataComponent::setOwner(owner);
	clipToTemplates();
}

void FrameGrabbingConfigComponent::clipToTemplates()
{
	const auto* set = dynamic_cast<const SharedImageSet*>(owner());
	const SharedImage* image = set && set->size() > 0 ? set->get(0) : nullptr;
	if (!image || m_depthRoi.isEmpty())
		return;
	const int w = image->descriptor().width(), h = image->descriptor().height();
	FrameGrabbingPresets::ROI clipped;
	clipped.topLeft = m_depthRoi.topLeft.cwiseMax(0).cwiseMin(Eigen::Vector2i(w, h));
	clipped.bottomRight = m_depthRoi.bottomRight.cwiseMax(0).cwiseMin(Eigen::Vector2i(w, h));
	if (clipped == m_depthRoi)
		return;
	if ((clipped.bottomRight.array() <= clipped.topLeft.array()).any())
	{
		Log::logf(Log::Warning, frameGrabbingConfigCategory,
		          "The presets' crop rectangle {} lies outside their {} x {} templates; the whole image is compared instead.", corners(m_depthRoi), w, h);
		m_depthRoi = FrameGrabbingPresets::ROI();
		return;
	}
	Log::logf(Log::Warning, frameGrabbingConfigCategory, "The presets' crop rectangle {} reaches beyond their {} x {} templates; it was clipped to {}.",
	          corners(m_depthRoi), w, h, corners(clipped));
	m_depthRoi = clipped;
}

void FrameGrabbingConfigComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("speedOfSound", m_speedOfSound);
	Properties* roi = p->addSubProperties("depthRoi");
	roi->setParam("topLeft", m_depthRoi.topLeft);
	roi->setParam("bottomRight", m_depthRoi.bottomRight);
	Properties* templates = p->addSubProperties("templates");
	if (m_templates)
	{
		// The copy keeps the block's own keys and sub-blocks under the fixed name.
		templates->copyFrom(*m_templates, Properties::CopyBlockAttributes);
	}
}

}    // namespace Talvoren::US

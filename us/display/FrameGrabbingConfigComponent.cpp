#include "us/display/FrameGrabbingConfigComponent.h"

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
	m_speedOfSound = p->param<double>("speedOfSound", 1540.0);
	if (const Properties* roi = p->subProperties("depthRoi"))
	{
		roi->param("topLeft", m_depthRoi.topLeft);
		roi->param("bottomRight", m_depthRoi.bottomRight);
	}
	if (const Properties* templates = p->subProperties("templates"))
	{
		// Kept as given and read when a preset is made: every key counts as
		// taken, whatever the templates hold.
		readWhole(*templates);
		m_templates = std::make_unique<Properties>(*templates);
	}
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

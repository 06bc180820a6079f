#include "us/display/SweepWireframeAlgorithm.h"

#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "us/display/SetParameterRange.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

SweepWireframeAlgorithm::SweepWireframeAlgorithm(UltrasoundSweep* sweep) : m_sweep(sweep)
{
	setParameterRange(minimumSkip, 0, sweep ? sweep->size() - 1 : 0);
	// What the drawing takes: a negative skip would be drawn as 0, and a
	// skip past the last frame draws the first frame's outline alone.
	minimumSkip.setMinimum(0);
	setSettingRange(color.name(), "each of the four between 0 and 1");
	// The default stays transparent black; what a new panel shows is magenta.
	color = Eigen::Vector4d(1.0, 0.0, 1.0, 1.0);
	color.setAttribute("type", "reduced");
	color.setParamType(PropertiesDetail::Color);
	connectSlices.setLabel("Connect Slices");
	minimumSkip.setDescription("in views: frames left out between drawn frame outlines at least (the selection's own skip wins when larger)");
	color.setDescription("in views: colour of the outlines, red green blue opacity, each 0 to 1; a run without it draws magenta (1 0 1 1), the "
	                     "value set on construction, while 0 0 0 0 is the stored default that a reset returns to");
	lineWidth.setDescription("in views: width of the outlines' lines, in screen pixels");
	// No line is drawn at a width of 0 or less: the outline would vanish.
	lineWidth.setMinimum(0.0f, Parameter<float>::Bound::Exclusive);
}

SweepWireframeAlgorithm::~SweepWireframeAlgorithm() = default;

bool SweepWireframeAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1 || data.getImages(Data::ImageSet, Data::Ultrasound).size() != 1)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.at(0));
	if (!sweep || sweep->numTracking() < 1)
		return false;
	if (out)
		*out = new SweepWireframeAlgorithm(sweep);
	return true;
}

void SweepWireframeAlgorithm::configure(const Properties* properties)
{
	const Eigen::Vector4d before = color.value();
	Algorithm::configure(properties);
	// Components outside 0 … 1 would be cut to the nearest end when drawn:
	// "2 0 0 1" would draw the red that "1 0 0 1" does, without a word.
	if (((color.value().array() >= 0.0) && (color.value().array() <= 1.0)).all())
		return;
	SettingRefusals::refuse("SweepWireframe", color.name(), properties->paramText(color.name()).value_or(""),
		"each of red, green, blue and opacity must lie between 0 and 1", SettingRefusals::AnyData);
	color = before;
}

void SweepWireframeAlgorithm::compute()
{
	setStatus(Success);
}

}    // namespace Talvoren::US

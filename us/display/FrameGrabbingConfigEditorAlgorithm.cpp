/*
 * Accepts a data selection that holds a single image set with a presets component and loads a
 * working copy of those presets on construction, so that computing only has to report success.
 */
#include "us/display/FrameGrabbingConfigEditorAlgorithm.h"

#include "sdk/lib/SharedImageSet.h"
#include "us/display/FrameGrabbingConfigComponent.h"

namespace Talvoren::US {

FrameGrabbingConfigEditorAlgorithm::FrameGrabbingConfigEditorAlgorithm(SharedImageSet& input)
    : m_input(input)
{
	m_presets.load(&input);
}

FrameGrabbingConfigEditorAlgorithm::~FrameGrabbingConfigEditorAlgorithm() = default;

bool FrameGrabbingConfigEditorAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* images = data.getImage(Data::AnyKind, Data::AnyModality);
	if (!images || !images->components().get<FrameGrabbingConfigComponent>())
		return false;
	// Without an output pointer the call is a mere test of the data.
	if (algorithm)
		*algorithm = new FrameGrabbingConfigEditorAlgorithm(*images);
	return true;
}

void FrameGrabbingConfigEditorAlgorithm::compute() { setStatus(Success); }

}    // namespace Talvoren::US

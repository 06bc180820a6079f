/*
 * Wraps one shared content pointer per element. Each constructor moves its pointer into the
 * variant, whose active alternative is what type() reports. A null pointer still selects its kind,
 * so the type is set while the matching getter returns null.
 */
#include "sdk/ml/DataElement.h"

#include "sdk/lib/SharedImageSet.h"

namespace Talvoren::ML {

DataElement::DataElement(std::shared_ptr<SharedImageSet> images, bool isTarget)
	: m_content(std::move(images))
	, m_isTarget(isTarget)
{
}

DataElement::DataElement(std::shared_ptr<BoundingBoxSet> boxes, bool isTarget)
	: m_content(std::move(boxes))
	, m_isTarget(isTarget)
{
}

DataElement::DataElement(std::shared_ptr<KeypointSet> points, bool isTarget)
	: m_content(std::move(points))
	, m_isTarget(isTarget)
{
}

DataElement::DataElement(std::shared_ptr<VectorSet> vectors, bool isTarget)
	: m_content(std::move(vectors))
	, m_isTarget(isTarget)
{
}

DataElement::DataElement(std::shared_ptr<Tensor> tensor, bool isTarget)
	: m_content(std::move(tensor))
	, m_isTarget(isTarget)
{
}

}    // namespace Talvoren::ML

#pragma once

#include "sdk/ml/BoundingBoxSet.h"
#include "sdk/ml/KeypointSet.h"
#include "sdk/ml/Tensor.h"
#include "sdk/ml/VectorSet.h"

#include <memory>
#include <variant>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::ML {

/// The kinds of content a data element holds; the numbers are the values of
/// `DataElement::type()`.
enum class ElementType : int
{
	Image = 0,            ///< an image set (frames, volumes, label maps)
	BoundingBoxes = 1,
	Keypoints = 2,
	Vectors = 3,
	Tensor = 4
};

/// One named piece of a data item: an image set, boxes, key points, vectors
/// or a tensor, marked as a target (what a network learns to predict, such as
/// a label map) or not. The content is shared: operations replace it with
/// their result.
class DataElement
{
	using Content = std::variant<std::shared_ptr<SharedImageSet>, std::shared_ptr<BoundingBoxSet>, std::shared_ptr<KeypointSet>,
		std::shared_ptr<VectorSet>, std::shared_ptr<Tensor>>;

	template <size_t I>
	std::variant_alternative_t<I, Content> get() const
	{
		const auto* p = std::get_if<I>(&m_content);
		return p ? *p : std::variant_alternative_t<I, Content>();
	}

public:
	explicit DataElement(std::shared_ptr<SharedImageSet> images, bool isTarget = false);
	explicit DataElement(std::shared_ptr<BoundingBoxSet> boxes, bool isTarget = false);
	explicit DataElement(std::shared_ptr<KeypointSet> points, bool isTarget = false);
	explicit DataElement(std::shared_ptr<VectorSet> vectors, bool isTarget = false);
	explicit DataElement(std::shared_ptr<Tensor> tensor, bool isTarget = false);

	ElementType type() const { return static_cast<ElementType>(m_content.index()); }
	bool isTarget() const { return m_isTarget; }
	void setTarget(bool isTarget) { m_isTarget = isTarget; }

	/// The content of the element's type; null for the other types.
	std::shared_ptr<SharedImageSet> images() const { return get<0>(); }
	std::shared_ptr<BoundingBoxSet> boxes() const { return get<1>(); }
	std::shared_ptr<KeypointSet> points() const { return get<2>(); }
	std::shared_ptr<VectorSet> vectors() const { return get<3>(); }
	std::shared_ptr<Tensor> tensor() const { return get<4>(); }

	/// Replaces the content (and with it, perhaps, the type).
	void setContent(std::shared_ptr<SharedImageSet> images) { m_content = std::move(images); }
	void setContent(std::shared_ptr<BoundingBoxSet> boxes) { m_content = std::move(boxes); }
	void setContent(std::shared_ptr<KeypointSet> points) { m_content = std::move(points); }
	void setContent(std::shared_ptr<VectorSet> vectors) { m_content = std::move(vectors); }
	void setContent(std::shared_ptr<Tensor> tensor) { m_content = std::move(tensor); }

private:
	Content m_content;
	bool m_isTarget = false;
};

}    // namespace Talvoren::ML

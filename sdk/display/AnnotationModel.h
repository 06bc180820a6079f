#pragma once

#include "sdk/core/Signal.h"

#include <memory>
#include <vector>

namespace Talvoren {

class Data;
class InteractiveObject;

/// The annotations of the application: interactive objects (a `GlAnnotation`
/// wrapped in an `InteractiveObject`, usually), each on the data set it was
/// drawn on, or on none. The model owns them.
///
/// An annotation leaves the model (announced by `annotationAboutToBeRemoved`
/// while it is still whole) when it is removed or when its data set is
/// deleted, so nobody who listens keeps a pointer to a freed annotation.
class AnnotationModel : public SignalReceiver
{
public:
	AnnotationModel();
	~AnnotationModel() override;
	AnnotationModel(const AnnotationModel&) = delete;
	AnnotationModel& operator=(const AnnotationModel&) = delete;

	/// Takes the annotation over on the data set (may be null) and emits
	/// `annotationAdded`. Returns it; null for a null object.
	InteractiveObject* add(std::unique_ptr<InteractiveObject> object, Data* parent);
	/// Emits `annotationAboutToBeRemoved`, then deletes the annotation;
	/// false when the model does not hold it.
	bool remove(InteractiveObject* object);
	/// Removes every annotation, last added first.
	void clear();

	bool contains(const InteractiveObject* object) const;
	/// Every annotation, in the order added.
	std::vector<InteractiveObject*> annotations() const;
	/// The annotations on the data set, in the order added.
	std::vector<InteractiveObject*> annotations(const Data* parent) const;
	/// The data set the annotation lies on; null for none or an unknown annotation.
	Data* parentDataSet(const InteractiveObject* object) const;

	SignalImpl<InteractiveObject*> annotationAdded;
	SignalImpl<InteractiveObject*> annotationAboutToBeRemoved;

private:
	struct Entry
	{
		std::unique_ptr<InteractiveObject> object;
		Data* parent = nullptr;
	};
	void parentDeleted(Data* data);

	std::vector<Entry> m_entries;
	std::vector<std::pair<Data*, std::shared_ptr<SignalConnection>>> m_parents;
};

}    // namespace Talvoren

/*
 * Owns annotations and ties each one to a data object and a frame. add takes ownership and then
 * announces the annotation, while remove announces first and then deletes or releases it. The
 * deleted signal of a data object removes the annotations bound to it. Lookups compare pointers
 * only, in the order of adding.
 */
#include "sdk/display/AnnotationModel.h"

#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/lib/Data.h"

#include <algorithm>

namespace Talvoren {

AnnotationModel::AnnotationModel() = default;

AnnotationModel::~AnnotationModel()
{
	// Listeners drop their pointers before the annotations go.
	while (!m_entries.empty())
		remove(m_entries.back().annotation.get(), true);
}

InteractiveObject* AnnotationModel::add(InteractiveObject* annotation, Data* data, int frame)
{
	// Adding an annotation twice changes neither its data nor its frame and emits no signal.
	if (!annotation || contains(annotation))
		return annotation;
	Entry entry;
	entry.annotation.reset(annotation);
	entry.data = data;
	// Any negative frame, such as -5, is stored as -1 and means that the annotation is bound to no
	// single frame.
	entry.frame = frame < 0 ? -1 : frame;
	m_entries.push_back(std::move(entry));
	if (data)
		watch(data);
	annotationAdded.emitSignal(annotation);
	return annotation;
}

void AnnotationModel::watch(Data* data)
{
	// One connection per data object is enough, however many annotations it has.
	if (std::find(m_watched.begin(), m_watched.end(), data) != m_watched.end())
		return;
	m_watched.push_back(data);
	// Annotations of deleted data would point at nothing: they go with it.
	data->deleted.connect(this, [this](Data* gone) {
		removeAll(gone);
		// Forgetting the pointer lets a new data object at the same address be watched again.
		std::erase(m_watched, gone);
	});
}

bool AnnotationModel::remove(InteractiveObject* annotation, bool deleteAnnotation)
{
	if (!contains(annotation))
		return false;
	// Emitted while the entry still exists, so listeners can still ask for its data and frame.
	annotationAboutToBeRemoved.emitSignal(annotation);
	// A listener may have removed it already.
	auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.annotation.get() == annotation; });
	if (it == m_entries.end())
		return true;
	// Ownership leaves the list before the entry is erased, so the annotation is no longer listed
	// when its destructor runs. Without deletion, release leaves it to the caller.
	std::unique_ptr<InteractiveObject> owned = std::move(it->annotation);
	m_entries.erase(it);
	if (!deleteAnnotation)
		owned.release();
	return true;
}

void AnnotationModel::removeAll(const Data* data)
{
	// Walks a separate list, because remove erases from m_entries. An annotation that a listener
	// removed meanwhile is no longer contained and is passed over.
	for (InteractiveObject* annotation : getAnnotations(data, true))
		remove(annotation, true);
}

std::vector<InteractiveObject*> AnnotationModel::getAnnotations(const Data* data, bool allFrames) const
{
	std::vector<InteractiveObject*> list;
	for (const Entry& entry : m_entries)
		if (entry.data == data && (allFrames || entry.frame < 0))
			list.push_back(entry.annotation.get());
	return list;
}

std::vector<InteractiveObject*> AnnotationModel::annotations() const
{
	std::vector<InteractiveObject*> list;
	for (const Entry& entry : m_entries)
		list.push_back(entry.annotation.get());
	return list;
}

const AnnotationModel::Entry* AnnotationModel::find(const InteractiveObject* annotation) const
{
	for (const Entry& entry : m_entries)
		if (entry.annotation.get() == annotation)
			return &entry;
	return nullptr;
}

bool AnnotationModel::contains(const InteractiveObject* annotation) const
{
	return annotation && find(annotation);
}

Data* AnnotationModel::data(const InteractiveObject* annotation) const
{
	const Entry* entry = find(annotation);
	return entry ? entry->data : nullptr;
}

int AnnotationModel::frame(const InteractiveObject* annotation) const
{
	const Entry* entry = find(annotation);
	return entry ? entry->frame : -1;
}

Manipulator* AnnotationModel::createDefaultManipulator(GlObject* object)
{
	// Objects that are not a GlAnnotation have no default manipulator and give null.
	if (auto* annotation = dynamic_cast<GlAnnotation*>(object))
		return new PointBasedAnnotationManipulator(*annotation);
	return nullptr;
}

}    // namespace Talvoren

#pragma once

#include "sdk/core/Signal.h"

#include <memory>
#include <vector>

namespace Talvoren {

class Data;
class GlObject;
class InteractiveObject;
class Manipulator;

/// The annotations of the application: interactive objects the user draws
/// over the data, each attached to a data object (or to none) and to one of
/// its frames (-1: the whole data). The model owns them.
///
/// Whoever keeps a pointer to an annotation (or to what it holds, such as a
/// spline) listens to `annotationAboutToBeRemoved`: it fires for every
/// annotation before it leaves the model, whether the user deletes it, its
/// data is deleted or the model ends, while the annotation is still alive.
class AnnotationModel : public SignalReceiver
{
public:
	AnnotationModel();
	~AnnotationModel() override;
	AnnotationModel(const AnnotationModel&) = delete;
	AnnotationModel& operator=(const AnnotationModel&) = delete;

	/// Takes the annotation over; one already in the model or null is ignored.
	/// Returns the annotation (null for null).
	InteractiveObject* add(InteractiveObject* annotation, Data* data = nullptr, int frame = -1);
	InteractiveObject* add(std::unique_ptr<InteractiveObject> annotation, Data* data = nullptr, int frame = -1)
	{
		return add(annotation.release(), data, frame);
	}
	/// Takes the annotation out, deleting it with `deleteAnnotation` (else the
	/// caller owns it again). False when it was not in the model.
	bool remove(InteractiveObject* annotation, bool deleteAnnotation = true);
	/// Removes and deletes every annotation attached to the data.
	void removeAll(const Data* data);

	/// The annotations attached to the data (null: to none), in the order
	/// added; with `allFrames` false only those of the whole data (frame -1).
	std::vector<InteractiveObject*> getAnnotations(const Data* data, bool allFrames = true) const;
	std::vector<InteractiveObject*> annotations() const;
	bool contains(const InteractiveObject* annotation) const;
	/// The data the annotation is attached to; null for none or an unknown annotation.
	Data* data(const InteractiveObject* annotation) const;
	/// The frame it is attached to; -1 for the whole data or an unknown annotation.
	int frame(const InteractiveObject* annotation) const;

	/// The manipulator that edits an object of that kind (owned by the
	/// caller): point-based editing for point annotations and splines; null
	/// for kinds without one.
	static Manipulator* createDefaultManipulator(GlObject* object);

	/// After the annotation entered the model.
	SignalImpl<InteractiveObject*> annotationAdded;
	/// Before the annotation leaves the model (still alive during the call).
	SignalImpl<InteractiveObject*> annotationAboutToBeRemoved;

private:
	struct Entry
	{
		std::unique_ptr<InteractiveObject> annotation;
		Data* data = nullptr;
		int frame = -1;
	};
	const Entry* find(const InteractiveObject* annotation) const;
	void watch(Data* data);

	std::vector<Entry> m_entries;
	std::vector<Data*> m_watched;
};

}    // namespace Talvoren

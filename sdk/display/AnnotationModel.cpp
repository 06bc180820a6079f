#include "sdk/display/AnnotationModel.h"

#include "sdk/display/InteractiveObject.h"
#include "sdk/lib/Data.h"

#include <algorithm>

namespace Talvoren {

AnnotationModel::AnnotationModel() = default;

AnnotationModel::~AnnotationModel()
{
	disconnectAll();
	clear();
}

InteractiveObject* AnnotationModel::add(std::unique_ptr<InteractiveObject> object, Data* parent)
{
	if (!object)
		return nullptr;
	InteractiveObject* added = object.get();
	if (parent && std::none_of(m_parents.begin(), m_parents.end(), [&](const auto& p) { return p.first == parent; }))
		m_parents.emplace_back(parent, parent->deleted.connect(this, &AnnotationModel::parentDeleted));
	m_entries.push_back({std::move(object), parent});
	annotationAdded.emitSignal(added);
	return added;
}

bool AnnotationModel::remove(InteractiveObject* object)
{
	if (!contains(object))
		return false;
	annotationAboutToBeRemoved.emitSignal(object);
	// A listener may have removed it meanwhile.
	auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.object.get() == object; });
	if (it == m_entries.end())
		return true;
	std::unique_ptr<InteractiveObject> gone = std::move(it->object);
	m_entries.erase(it);
	return true;
}

void AnnotationModel::clear()
{
	while (!m_entries.empty())
		remove(m_entries.back().object.get());
}

bool AnnotationModel::contains(const InteractiveObject* object) const
{
	return object && std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.object.get() == object; });
}

std::vector<InteractiveObject*> AnnotationModel::annotations() const
{
	std::vector<InteractiveObject*> list;
	for (const Entry& e : m_entries)
		list.push_back(e.object.get());
	return list;
}

std::vector<InteractiveObject*> AnnotationModel::annotations(const Data* parent) const
{
	std::vector<InteractiveObject*> list;
	for (const Entry& e : m_entries)
		if (e.parent == parent)
			list.push_back(e.object.get());
	return list;
}

Data* AnnotationModel::parentDataSet(const InteractiveObject* object) const
{
	for (const Entry& e : m_entries)
		if (e.object.get() == object)
			return e.parent;
	return nullptr;
}

void AnnotationModel::parentDeleted(Data* data)
{
	for (InteractiveObject* object : annotations(data))
		remove(object);
	auto it = std::find_if(m_parents.begin(), m_parents.end(), [&](const auto& p) { return p.first == data; });
	if (it != m_parents.end())
	{
		if (it->second)
			it->second->disconnect();
		m_parents.erase(it);
	}
}

}    // namespace Talvoren

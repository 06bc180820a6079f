/*
 * Holds raw pointers to drawable objects and gives them the focus frame's matrix, once in add and
 * again in place, which the set's signals trigger. After the set is deleted, m_set is null and the
 * objects keep their last matrix.
 */
#include "us/display/FanPlacement.h"

#include "sdk/display/GlObject.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Talvoren::US {

FanPlacement::FanPlacement(SharedImageSet& set)
    : m_set(&set)
{
	set.matrixChanged.connect(this, [this](Data*) { place(); });
	set.selectionChanged.connect(this, [this] { place(); });
	set.framesChanged.connect(this, [this] { place(); });
	// The set's signals end with it; only the pointer must not outlive it.
	set.deleted.connect(this, [this](Data*) { m_set = nullptr; });
}

FanPlacement::~FanPlacement() = default;

Eigen::Matrix4d FanPlacement::pose(const SharedImageSet& set)
{
	return set.size() > 0 ? set.matrix(-1) : Eigen::Matrix4d::Identity();
}

void FanPlacement::add(GlObject* object)
{
	if (!object)
		return;
	// A second add of the same object only places it again, so one remove is enough.
	if (std::find(m_objects.begin(), m_objects.end(), object) == m_objects.end())
		m_objects.push_back(object);
	if (m_set)
		object->setMatrix(pose(*m_set));
}

void FanPlacement::remove(GlObject* object)
{
	std::erase(m_objects, object);
}

void FanPlacement::place()
{
	if (!m_set)
		return;
	const Eigen::Matrix4d matrix = pose(*m_set);
	for (GlObject* object : m_objects)
		object->setMatrix(matrix);
}

}    // namespace Talvoren::US

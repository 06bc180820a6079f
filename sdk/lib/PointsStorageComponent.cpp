/*
 * Keeps an ordered list of name and point set pairs, clones it with the component, moves it
 * between data objects and stores it as "PointSet" blocks. A static registrar announces the
 * component to the factory. Copying and attaching are separate steps: the copy constructor clones
 * the sets and remembers the original's owner, and the following setOwner call uses that to move
 * the clones onto the new data.
 */
#include "sdk/lib/PointsStorageComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/PointsOnImage.h"

#include <algorithm>

namespace Talvoren {

namespace {

// Files written with named point sets (calibrations add them to sweeps) read
// them back as soon as the library is loaded.
struct PointsStorageComponentRegistrar
{
	PointsStorageComponentRegistrar() { DataComponentFactory::get().registerComponent<PointsStorageComponent>(); }
};

const PointsStorageComponentRegistrar pointsStorageComponentRegistrar;

}    // namespace

// The original's owner is kept only for pointer comparison in setOwner and is never followed.
PointsStorageComponent::PointsStorageComponent(const PointsStorageComponent& other)
	: DataComponent<PointsStorageComponent>(other)
	, m_copiedFrom(other.owner())
{
	for (const auto& [name, points] : other.m_sets)
		m_sets.emplace_back(name, points ? std::shared_ptr<PointsOnData>(points->clone()) : nullptr);
}

PointsStorageComponent& PointsStorageComponent::operator=(const PointsStorageComponent& other)
{
	if (&other == this)
		return *this;
	DataComponent<PointsStorageComponent>::operator=(other);
	// The clones are gathered in a local list, so a clone that throws leaves the present sets in
	// place.
	std::vector<std::pair<std::string, std::shared_ptr<PointsOnData>>> copies;
	for (const auto& [name, points] : other.m_sets)
		copies.emplace_back(name, points ? std::shared_ptr<PointsOnData>(points->clone()) : nullptr);
	m_sets = std::move(copies);
	return *this;
}

void PointsStorageComponent::setOwner(Data* newOwner)
{
	Data* previous = owner();
	// Sets on a third data object stay there: moving from A to C, a set on A goes to C and one on
	// B keeps B. Without a previous owner, sets that lie on no data compare equal to it and are
	// taken over too. A null new owner moves nothing.
	if (newOwner)
		for (auto& [name, points] : m_sets)
			if (points && (points->data() == previous || (m_copiedFrom && points->data() == m_copiedFrom)))
				points->setData(newOwner);
	m_copiedFrom = nullptr;
	DataComponent<PointsStorageComponent>::setOwner(newOwner);
}

bool PointsStorageComponent::equals(const DataComponentBase& other) const
{
	// The cast relies on the caller comparing components of the same type.
	const auto& o = static_cast<const PointsStorageComponent&>(other);
	if (m_sets.size() != o.m_sets.size())
		return false;
	for (size_t i = 0; i < m_sets.size(); ++i)
	{
		const auto& [na, pa] = m_sets[i];
		const auto& [nb, pb] = o.m_sets[i];
		// Order counts, and the null test comes first so that *pb is reached only when both sets
		// exist.
		if (na != nb || (pa == nullptr) != (pb == nullptr) || (pa && !pa->equals(*pb)))
			return false;
	}
	return true;
}

std::vector<std::string> PointsStorageComponent::names() const
{
	std::vector<std::string> result;
	for (const auto& [name, points] : m_sets)
		result.push_back(name);
	return result;
}

std::shared_ptr<PointsOnData> PointsStorageComponent::get(const std::string& name) const
{
	// Null also comes back for a name stored with a null set, so getOrCreate then fills that
	// entry.
	for (const auto& [n, points] : m_sets)
		if (n == name)
			return points;
	return nullptr;
}

void PointsStorageComponent::set(const std::string& name, std::shared_ptr<PointsOnData> points)
{
	// Replacing in place keeps the name's position in the storing order.
	for (auto& [n, p] : m_sets)
		if (n == name)
		{
			p = std::move(points);
			return;
		}
	m_sets.emplace_back(name, std::move(points));
}

bool PointsStorageComponent::remove(const std::string& name)
{
	return std::erase_if(m_sets, [&](const auto& entry) { return entry.first == name; }) > 0;
}

void PointsStorageComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	DataComponentBase::configuration(p);
	for (const auto& [name, points] : m_sets)
	{
		if (!points)
			continue;
		Properties* block = p->addSubProperties("PointSet");
		block->setParam("name", name);
		block->setParam("type", points->typeName());
		points->configuration(block);
	}
}

void PointsStorageComponent::configure(const Properties* p)
{
	if (!p)
		return;
	DataComponentBase::configure(p);
	// The new list replaces the old one as a whole, so sets present before are dropped even when
	// no block is found.
	std::vector<std::pair<std::string, std::shared_ptr<PointsOnData>>> sets;
	for (const Properties* block : p->subPropertiesList("PointSet"))
	{
		std::string name, type;
		block->param("name", name);
		block->param("type", type);
		if (type != PointsOnImage::staticTypeName)
		{
			Log::logf(3, "PointsStorageComponent", "Skipping the stored point set '{}' of unknown type '{}'.", name, type);
			continue;
		}
		auto points = std::make_shared<PointsOnImage>(owner());
		points->configure(block);
		sets.emplace_back(name, std::move(points));
	}
	m_sets = std::move(sets);
}

}    // namespace Talvoren

/*
 * Tests the list that owns data components and the factory that creates them by id. Lookups go by
 * exact dynamic type or by id, and adding a type that is already present updates that entry
 * instead of growing the list. Raw pointers returned by add are compared later to show which
 * objects stay the same through moves and assignments. Temporary components follow rules of their
 * own: they are replaced on add and left out of copies and comparisons.
 */
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataComponentList.h"
#include "sdk/lib/TemporaryDataComponent.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

// The depth value shows whether contents were assigned, copied or compared correctly.
struct DepthComponent : DataComponent<DepthComponent>
{
	std::string id() const override { return "TestDepthComponent"; }
	double depth = 40.0;
	bool operator==(const DepthComponent& o) const { return depth == o.depth; }
};

// Derived classes are a type of their own for the list's lookups.
struct DerivedDepthComponent : DepthComponent
{
	std::string id() const override { return "TestDerivedDepthComponent"; }
	// Needed to copy the whole derived type; the clone inherited through
	// DataComponent<DepthComponent> knows only DepthComponent.
	std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<DerivedDepthComponent>(*this); }
};

// Needs neither clone nor comparison of its own here, since copies of a list skip it.
struct CacheComponent : TemporaryDataComponent
{
	std::string id() const override { return "TestCacheComponent"; }
	int generation = 0;
};

}    // namespace

TEST(DataComponentList, GetMatchesTheExactDynamicType)
{
	DataComponentList list;
	// Added first on purpose: a lookup that accepted derived classes would return it for
	// DepthComponent.
	auto* derived = list.add(std::make_unique<DerivedDepthComponent>());
	EXPECT_EQ(list.get<DepthComponent>(), nullptr);
	EXPECT_EQ(list.get<DerivedDepthComponent>(), derived);
	auto& base = list.getOrCreate<DepthComponent>();
	// Both are cast to the common base so that the addresses can be compared.
	EXPECT_NE(static_cast<DataComponentBase*>(&base), static_cast<DataComponentBase*>(derived));
	EXPECT_EQ(list.size(), 2u);
	EXPECT_EQ(&list.getOrCreate<DepthComponent>(), &base) << "a second getOrCreate returns the same component";
	EXPECT_EQ(list.get("TestDepthComponent"), &base);
	EXPECT_EQ(list.get("Nothing"), nullptr);
}

// A free list handed back from a function keeps its components; the list
// moved from is left empty, and connections stay with their own list.
TEST(DataComponentList, MovingHandsTheComponentsOver)
{
	DataComponentList from;
	auto* depth = from.add(std::make_unique<DepthComponent>());
	int changes = 0;
	auto connection = from.changed.connect([&] { ++changes; });
	DataComponentList to(std::move(from));
	// The same pointer means the component itself changed owner and was not cloned.
	EXPECT_EQ(to.get<DepthComponent>(), depth);
	EXPECT_TRUE(from.empty());
	to.add(std::make_unique<DerivedDepthComponent>());
	// Neither the move nor the add to the new list reaches a listener connected to the old one.
	EXPECT_EQ(changes, 0);

	DataComponentList assigned;
	// Move assignment discards what the target held before, so this component must be gone
	// afterwards.
	assigned.add(std::make_unique<CacheComponent>());
	assigned = std::move(to);
	EXPECT_EQ(assigned.size(), 2u);
	EXPECT_EQ(assigned.get<CacheComponent>(), nullptr);
	EXPECT_EQ(assigned.get<DepthComponent>(), depth);
}

TEST(DataComponentList, AddAssignsIntoAPresentComponentOfTheSameType)
{
	DataComponentList list;
	int changes = 0;
	list.changed.connect([&] { ++changes; });

	auto first = std::make_unique<DepthComponent>();
	first->depth = 10;
	DepthComponent* stored = list.add(std::move(first));
	ASSERT_NE(stored, nullptr);
	EXPECT_EQ(changes, 1);

	auto second = std::make_unique<DepthComponent>();
	second->depth = 20;
	// Pointers to a stored component stay valid when the type is added again, as the new contents
	// are assigned into the old object.
	EXPECT_EQ(list.add(std::move(second)), stored) << "the present component is returned";
	EXPECT_EQ(stored->depth, 20) << "and carries the new contents";
	EXPECT_EQ(list.size(), 1u);
	EXPECT_EQ(changes, 1) << "assigning into a present component appends nothing";

	// A null component is ignored: it returns null and sends no change signal.
	EXPECT_EQ(list.add(std::unique_ptr<DepthComponent>()), nullptr);
	EXPECT_EQ(changes, 1);

	// Ownership returns to the caller, and the removal is signalled.
	auto removed = list.remove<DepthComponent>();
	ASSERT_TRUE(removed);
	EXPECT_EQ(removed->depth, 20);
	EXPECT_EQ(list.size(), 0u);
	EXPECT_EQ(changes, 2);
	// The removed object is still alive here, so its pointer is valid to pass, but it finds no
	// match.
	EXPECT_EQ(list.remove(removed.get()), nullptr) << "not in the list any more";
}

TEST(DataComponentList, TemporaryComponentsAreReplacedNotCopied)
{
	DataComponentList list;
	auto* cache = list.add(std::make_unique<CacheComponent>());
	cache->generation = 1;
	auto next = std::make_unique<CacheComponent>();
	next->generation = 2;
	// From here on only the returned pointer is used; the earlier one may refer to an object that
	// replacement has destroyed.
	auto* replaced = list.add(std::move(next));
	EXPECT_EQ(replaced->generation, 2);
	EXPECT_EQ(list.size(), 1u);

	list.getOrCreate<DepthComponent>().depth = 55;
	DataComponentList copy;
	copy.copyFrom(list);
	EXPECT_EQ(copy.size(), 1u) << "temporary components stay behind";
	ASSERT_NE(copy.get<DepthComponent>(), nullptr);
	EXPECT_EQ(copy.get<DepthComponent>()->depth, 55);
	// The lists count as equal although one holds two components and the other one, because the
	// temporary component is not compared.
	EXPECT_TRUE(copy.equals(list));
	copy.get<DepthComponent>()->depth = 56;
	EXPECT_FALSE(copy.equals(list));
	EXPECT_EQ(list.get<DepthComponent>()->depth, 55) << "copies are deep";
}

TEST(DataComponentFactory, CreatesByIdAndAlias)
{
	// The factory is shared by the process, so the names registered here are removed again at the
	// end.
	auto& f = DataComponentFactory::get();
	f.registerComponent<DepthComponent>();
	f.registerAlias("OlderDepthComponent", "TestDepthComponent");
	// The alias is resolved first, so the new component reports its real id and not the alias.
	auto c = f.create("OlderDepthComponent");
	ASSERT_TRUE(c);
	EXPECT_EQ(c->id(), "TestDepthComponent");
	EXPECT_NE(dynamic_cast<DepthComponent*>(c.get()), nullptr);
	EXPECT_EQ(f.resolve("OlderDepthComponent"), "TestDepthComponent");
	EXPECT_TRUE(f.isRegistered("OlderDepthComponent"));
	EXPECT_EQ(f.create("NoSuchComponent"), nullptr);
	// An empty id and an alias that names itself are refused with an exception at registration.
	EXPECT_THROW(f.registerComponent("", [] { return std::unique_ptr<DataComponentBase>(); }), std::invalid_argument);
	EXPECT_THROW(f.registerAlias("Loop", "Loop"), std::invalid_argument);
	// Removing the alias leaves its target registered, which then needs a call of its own.
	EXPECT_TRUE(f.unregister("OlderDepthComponent"));
	EXPECT_TRUE(f.unregister("TestDepthComponent"));
	EXPECT_FALSE(f.isRegistered("TestDepthComponent"));
}

/*
 * Checks the id-keyed DeformationFactory and the Deformation base class with a subclass that
 * shifts points by a constant. The first test registers, creates and unregisters through the
 * shared factory, in that order. The second uses a local object: its displacement feeds the base
 * class's helpers, and its change events reach a connected listener.
 */
#include "sdk/lib/DeformationFactory.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Talvoren;

namespace {

// Moves every point by a fixed offset: the simplest deformation there is.
class OffsetDeformation : public Deformation
{
public:
	std::unique_ptr<Deformation> clone() const override
	{
		// Built fresh instead of copy-constructed, so nothing connected to notifyListeners comes
		// along.
		auto copy = std::make_unique<OffsetDeformation>();
		copy->offset = offset;
		return copy;
	}
	using Deformation::displacement;
	Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return offset; }
	bool isIdentity() const override { return offset.isZero(); }
	void setIdentity() override
	{
		offset.setZero();
		notifyListeners(DeformationEvent{this, DeformationEvent::ValuesChanged});
	}
	int dimension() const override { return 3; }
	std::string id() const override { return "TestOffsetDeformation"; }

	Eigen::Vector3d offset = Eigen::Vector3d(1, 2, 3);
};

}    // namespace

TEST(DeformationFactory, CreatesRegisteredDeformationsById)
{
	auto& factory = DeformationFactory::get();
	// An empty id or a null creator is refused by an exception, whereas creating an unknown id
	// just yields null.
	EXPECT_THROW(factory.registerDeformation("", [] { return std::make_unique<OffsetDeformation>(); }), std::invalid_argument);
	EXPECT_THROW(factory.registerDeformation("x", nullptr), std::invalid_argument);
	EXPECT_EQ(factory.create("TestOffsetDeformation"), nullptr);

	factory.registerDeformation<OffsetDeformation>();
	auto d = factory.create("TestOffsetDeformation");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->id(), "TestOffsetDeformation");
	EXPECT_EQ(d->glDeformation(), nullptr);
	EXPECT_TRUE(factory.isRegistered("TestOffsetDeformation"));
	EXPECT_TRUE(factory.unregister("TestOffsetDeformation"));
	EXPECT_FALSE(factory.unregister("TestOffsetDeformation"));
}

TEST(DeformationFactory, DeformationsDisplaceInTwoAndThreeDimensionsAndNotify)
{
	OffsetDeformation d;
	EXPECT_EQ(d.displacePoint(Eigen::Vector3d(1, 1, 1)), Eigen::Vector3d(2, 3, 4));
	// The 2D version keeps x and y of the 3D displacement: (1, 2, 3) becomes (1, 2).
	EXPECT_EQ(d.Deformation::displacement(Eigen::Vector2d(5, 5)), Eigen::Vector2d(1, 2));
	int kind = -1;
	const Deformation* sender = nullptr;
	auto connection = d.notifyListeners.connect([&](DeformationEvent e) {
		kind = e.kind;
		sender = e.deformation;
	});
	d.setIdentity();
	EXPECT_EQ(kind, 1);
	EXPECT_EQ(sender, &d);
	EXPECT_TRUE(d.isIdentity());
	// A clone keeps the model, not the listeners.
	d.offset = Eigen::Vector3d(4, 0, 0);
	auto copy = d.clone();
	// Reset to a value the event does not use, so a call from the copy reaching this listener
	// would show.
	kind = -1;
	copy->setIdentity();
	EXPECT_EQ(kind, -1);
}

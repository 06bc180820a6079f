/*
 * Saves image sets with deformations on single frames into a memory buffer, loads them again and
 * compares. Loading goes through the deformation factory, which builds each object from its stored
 * id, so what is registered at that moment decides what comes back. A known id restores the whole
 * configuration, while an unknown one costs the frame its deformation but not its image.
 */
#include "us/deformation/GlProbeDeformation.h"

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

std::unique_ptr<SharedImageSet> smallVolumes(int count)
{
	auto set = std::make_unique<SharedImageSet>();
	ImageDescriptor desc(5126, 8, 8, 8, 1);
	desc.setSpacing(Eigen::Vector3d(2, 2, 2), true);
	for (int i = 0; i < count; ++i)
		set->add(std::make_shared<SharedImage>(std::make_shared<TypedImage<float>>(desc)));
	return set;
}

// A deformation only this test knows, to stand for one of an unloaded library.
class ShiftDeformation : public Deformation
{
public:
	std::unique_ptr<Deformation> clone() const override { return std::make_unique<ShiftDeformation>(); }
	using Deformation::displacement;
	Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return Eigen::Vector3d(1, 0, 0); }
	bool isIdentity() const override { return false; }
	void setIdentity() override {}
	int dimension() const override { return 3; }
	// This string links the test's steps: it is the key to unregister and the text looked for in
	// the warning.
	std::string id() const override { return "TestShiftDeformation"; }
};

}    // namespace

TEST(ProbeDeformationFile, FramesKeepTheirDeformationThroughTheNativeFile)
{
	DeformationFactory::get().registerDeformation<GlProbeDeformation>();
	auto set = smallVolumes(3);
	auto deformation = std::make_shared<GlProbeDeformation>();
	deformation->setMode(4);
	deformation->setProbeParameters(Eigen::Vector3d(1, -50, 2), 12, 80);
	deformation->deformationAmplitude = 0.15;
	deformation->bulgeAmp = 0.05;
	deformation->bulgeOutOfPlaneFactor = 0.3;
	set->setDeformation(deformation, 0);
	// Frame 1 is left without a deformation between two that have one, so an index that slips
	// during saving or loading is noticed. The second deformation is a default one, which must
	// come back as an identity object and not as null.
	set->setDeformation(std::make_shared<GlProbeDeformation>(), 2);

	ByteBuffer buffer;
	TalvorenFile out(buffer);
	ASSERT_TRUE(out.save(*set)) << out.error();
	TalvorenFile in(buffer);
	auto loaded = in.load();
	ASSERT_TRUE(loaded) << in.error();
	auto* back = dynamic_cast<SharedImageSet*>(loaded->at(0));
	ASSERT_NE(back, nullptr);
	auto restored = back->deformation(0);
	ASSERT_NE(restored, nullptr);
	EXPECT_EQ(restored->id(), "GlProbeDeformation");
	EXPECT_EQ(restored->configurationProperties(), deformation->configurationProperties());
	EXPECT_EQ(back->deformation(1), nullptr);
	ASSERT_NE(back->deformation(2), nullptr);
	EXPECT_TRUE(back->deformation(2)->isIdentity());
	const Eigen::Vector3d x(20, -10, 0);
	// Exact equality is intended: the parameters must pass through the file without rounding.
	EXPECT_EQ(restored->displacement(x), deformation->displacement(x));
}

TEST(ProbeDeformationFile, AnUnknownDeformationLeavesTheFrameWithoutOne)
{
	DeformationFactory::get().registerDeformation<ShiftDeformation>();
	auto set = smallVolumes(2);
	set->setDeformation(std::make_shared<ShiftDeformation>(), 1);
	ByteBuffer buffer;
	TalvorenFile out(buffer);
	ASSERT_TRUE(out.save(*set)) << out.error();
	// Has to come after the save and before the load, so that the file holds an id the factory can
	// no longer build.
	DeformationFactory::get().unregister("TestShiftDeformation");

	Log::CaptureSink log;
	TalvorenFile in(buffer);
	auto loaded = in.load();
	ASSERT_TRUE(loaded) << in.error();
	auto* back = dynamic_cast<SharedImageSet*>(loaded->at(0));
	ASSERT_NE(back, nullptr);
	// The load succeeds and keeps both frames; the loss shows in the null deformation and the
	// warning that names the id.
	EXPECT_EQ(back->size(), 2);
	EXPECT_EQ(back->deformation(1), nullptr);
	EXPECT_TRUE(log.contains(Log::Warning, "TestShiftDeformation"));
}

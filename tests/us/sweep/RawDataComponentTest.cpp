/*
 * Tests the component that carries raw image sets beside other data: adding and finding sets,
 * comparing, copying, and writing to and reading from Properties. Most tests fill a component with
 * small constant sets from bytes or rawSet, write it with configuration, read it into a fresh one
 * with configure and compare the two. Failure cases feed it damaged entries or frames that exist
 * only on a pretended GPU, and count the log messages. The tests that swap the GPU backend put the
 * previous one back themselves, since that setting is shared by the whole process.
 */
#include "us/sweep/RawDataComponent.h"

#include "sdk/core/Base64.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// A set of `frames` 6 x 4 frames of the pixel type, every value `value`.
template <typename T>
std::unique_ptr<SharedImageSet> rawSet(const std::string& name, int frames, T value, int pixelType)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setName(name);
	for (int i = 0; i < frames; ++i)
	{
		auto image = std::make_shared<TypedImage<T>>(ImageDescriptor(pixelType, 6, 4, 1, 2));
		for (auto& v : *image)
			v = value;
		set->add(std::static_pointer_cast<MemImage>(image));
	}
	return set;
}

std::unique_ptr<SharedImageSet> bytes(const std::string& name, uint8_t value = 3, int frames = 2)
{
	return rawSet<uint8_t>(name, frames, value, 5121);
}

/// Stands in for the GPU so that a frame can exist without memory pixels:
/// such a frame cannot be written.
class NoDownloadBackend : public SharedImage::GpuBackend
{
public:
	std::shared_ptr<GlImage> upload(const MemImage&) override { return nullptr; }
	bool update(GlImage&, const MemImage&) override { return false; }
	std::unique_ptr<MemImage> download(const GlImage&) override { return nullptr; }
	ImageDescriptor descriptor(const GlImage&) override { return ImageDescriptor(5121, 4, 4, 1, 1); }
	void setSpacing(GlImage&, const Eigen::Vector3d&, bool) override {}
};

}    // namespace

TEST(RawDataComponent, EmptyComponentWritesAndReadsNothing)
{
	RawDataComponent raw;
	EXPECT_EQ(raw.id(), "RawDataComponent");
	Properties p;
	raw.configuration(&p);
	EXPECT_TRUE(p.isEmpty());
	raw.configure(&p);
	EXPECT_EQ(raw.size(), 0u);
	// Null is accepted in both directions and does nothing.
	raw.configure(nullptr);
	raw.configuration(nullptr);
}

TEST(RawDataComponent, SetsAreFoundByExactNameAndMarkedTopDown)
{
	RawDataComponent raw;
	auto first = bytes("IQ", 1);
	// Set to the opposite on purpose: adding the set has to overwrite the value, not just fill in
	// a missing one.
	first->properties().setParam("topDown", false);
	SharedImageSet* firstPtr = first.get();
	raw.addRawData(std::move(first), RawDataComponent::IQ);
	raw.addRawData(bytes("IQ", 2), RawDataComponent::IQ);
	raw.addRawData(bytes("Tissue", 3), RawDataComponent::Tissue);

	// Of two sets with the same name, the one added first is returned.
	EXPECT_EQ(raw.getImage("IQ"), firstPtr);
	EXPECT_EQ(raw.getImage("iq"), nullptr);
	EXPECT_EQ(raw.getNames(), (std::vector<std::string>{"IQ", "IQ", "Tissue"}));
	// The fallback is false, so true can only come from a stored value.
	EXPECT_TRUE(firstPtr->properties().param<bool>("topDown", false));
	EXPECT_EQ(raw.type(2), RawDataComponent::Tissue);

	Properties p;
	raw.configuration(&p);
	// Sets that share a name each get their own block, so neither replaces the other.
	EXPECT_EQ(p.subPropertiesList("IQ").size(), 2u);
	EXPECT_EQ(p.subPropertiesList("Tissue").size(), 1u);
	EXPECT_EQ(p.subProperties("Tissue")->param<int>("type", 0), 1);
}

TEST(RawDataComponent, RoundTripKeepsSetsAndKinds)
{
	RawDataComponent raw;
	raw.addRawData(bytes("Tissue", 9), RawDataComponent::Tissue);
	// Differs from the first set in pixel type, frame count and kind, so a mix-up of the two would
	// show.
	raw.addRawData(rawSet<float>("IQ", 3, 0.25f, 5126), RawDataComponent::IQ);
	Properties p;
	raw.configuration(&p);

	RawDataComponent read;
	read.configure(&p);
	ASSERT_EQ(read.size(), 2u);
	EXPECT_EQ(read.type(0), RawDataComponent::Tissue);
	EXPECT_EQ(read.type(1), RawDataComponent::IQ);
	EXPECT_EQ(read.getNames(), raw.getNames());
	EXPECT_TRUE(read == raw);
	EXPECT_TRUE(read.equals(raw));

	// Reading appends.
	read.configure(&p);
	// A second read of the same two sets gives 2 + 2 = 4; configure does not clear what is there.
	EXPECT_EQ(read.size(), 4u);
}

TEST(RawDataComponent, EqualityLooksAtFramesNotKindsOrNames)
{
	RawDataComponent a;
	RawDataComponent b;
	a.addRawData(bytes("one"), RawDataComponent::IQ);
	b.addRawData(bytes("other"), RawDataComponent::IQPhase);
	EXPECT_TRUE(a == b);

	// One byte of the second frame goes from 3 to 4, which is enough to make the sets differ.
	static_cast<uint8_t*>(b[0].mem(1)->data())[5] = 4;
	EXPECT_FALSE(a == b);

	RawDataComponent c;
	// Same pixels but three frames against two, so the count alone decides.
	c.addRawData(bytes("one", 3, 3), RawDataComponent::IQ);
	EXPECT_FALSE(a == c);
}

TEST(RawDataComponent, EqualityGoesOnPastFramesHeldOnlyOnTheGpu)
{
	// Frame 0 of each set lives on the GPU alone, so its pixels cannot be
	// compared; frame 1 still has to be.
	auto previous = SharedImage::gpuBackend();
	SharedImage::setGpuBackend(std::make_shared<NoDownloadBackend>());
	// Its address serves as a GlImage pointer that is never followed. The empty deleter keeps
	// shared_ptr from freeing a stack variable, and the variable is declared before the sets so
	// that it outlives them.
	int token = 0;
	auto set = [&token](uint8_t value) {
		auto s = std::make_unique<SharedImageSet>();
		s->add(std::make_shared<SharedImage>(std::shared_ptr<GlImage>(reinterpret_cast<GlImage*>(&token), [](GlImage*) {})));
		auto frame = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, 4, 4, 1, 1));
		for (auto& v : *frame)
			v = value;
		s->add(std::static_pointer_cast<MemImage>(frame));
		return s;
	};
	RawDataComponent a, b, c;
	a.addRawData(set(3), RawDataComponent::IQ);
	b.addRawData(set(7), RawDataComponent::IQ);
	c.addRawData(set(3), RawDataComponent::IQ);
	const bool differentEqual = a == b;
	const bool sameEqual = a == c;
	SharedImage::setGpuBackend(previous);
	EXPECT_FALSE(differentEqual);
	EXPECT_TRUE(sameEqual);
}

TEST(RawDataComponent, CopiesAreDeepAndSelfAssignmentKeepsTheSets)
{
	RawDataComponent raw;
	raw.addRawData(bytes("IQ"), RawDataComponent::IQ);
	RawDataComponent& alias = raw;
	// Assignment to itself must not clear the sets before copying from them.
	raw = alias;
	ASSERT_EQ(raw.size(), 1u);
	EXPECT_EQ(raw[0].size(), 2);
	EXPECT_TRUE(raw.assign(raw));
	EXPECT_EQ(raw.size(), 1u);

	auto copy = raw.clone();
	auto& typed = static_cast<RawDataComponent&>(*copy);
	// The clone holds a set object of its own, at another address but with equal content.
	EXPECT_NE(&typed[0], &raw[0]);
	EXPECT_TRUE(copy->equals(raw));

	RawDataComponent moved(std::move(typed));
	EXPECT_EQ(moved.size(), 1u);
	// Moving takes the sets out and leaves the source empty but usable.
	EXPECT_EQ(typed.size(), 0u);
}

TEST(RawDataComponent, ASetThatCannotBeWrittenIsSkipped)
{
	auto previous = SharedImage::gpuBackend();
	SharedImage::setGpuBackend(std::make_shared<NoDownloadBackend>());
	int token = 0;
	auto unreadable = std::make_unique<SharedImageSet>();
	unreadable->setName("Broken");
	unreadable->add(std::make_shared<SharedImage>(std::shared_ptr<GlImage>(reinterpret_cast<GlImage*>(&token), [](GlImage*) {})));

	RawDataComponent raw;
	raw.addRawData(bytes("Before"), RawDataComponent::Tissue);
	raw.addRawData(std::move(unreadable), RawDataComponent::IQ);
	raw.addRawData(bytes("After"), RawDataComponent::IQLogMagnitude);
	Log::CaptureSink log;
	Properties p;
	raw.configuration(&p);
	SharedImage::setGpuBackend(previous);

	EXPECT_TRUE(log.contains(4, "Serialization of raw images failed."));
	EXPECT_EQ(log.entries(4, "UltrasoundRawDataComponent").size(), 1u);
	// Three sets went in and the middle one left no block behind, not even an empty one.
	EXPECT_EQ(p.numSubProperties(), 2u);
	EXPECT_EQ(p.subProperties("Broken"), nullptr);
	RawDataComponent read;
	read.configure(&p);
	EXPECT_EQ(read.getNames(), (std::vector<std::string>{"Before", "After"}));
	EXPECT_EQ(read.type(1), RawDataComponent::IQLogMagnitude);
}

TEST(RawDataComponent, DamagedEntriesAreSkippedWithAMessage)
{
	RawDataComponent raw;
	raw.addRawData(bytes("Good"), RawDataComponent::IQ);
	Properties good;
	raw.configuration(&good);
	const std::string text = good.subProperties("Good")->param<std::string>("imageSerialization", "");
	auto decoded = Encoding::base64Decode(text);
	ASSERT_TRUE(decoded.has_value());

	struct Case
	{
		const char* name;
		std::string serialization;
	};
	// Ten bytes are cut from the decoded file and the rest is encoded again, so the base64 text is
	// valid and only the file inside it is short.
	ByteBuffer truncated(ByteBufferView(decoded->data(), decoded->size() - 10));
	const std::vector<Case> cases = {
		{"missing", ""},
		{"not base64", "%%%%"},
		{"truncated file", Encoding::base64Encode(truncated.view())},
		{"not a data file", Encoding::base64Encode(ByteBuffer::fromString("hello world, this is text").view())},
	};
	Properties block;
	for (const auto& c : cases)
	{
		Properties* sub = block.addSubProperties(c.name);
		if (!c.serialization.empty())
			sub->setParam("imageSerialization", c.serialization);
		sub->setParam("type", 3);
	}
	block.addSubProperties(*good.subProperties("Good"));
	// A stored type is optional: the set is kept as tissue data.
	Properties* untyped = block.addSubProperties("Untyped");
	untyped->setParam("imageSerialization", text);

	Log::CaptureSink log;
	RawDataComponent read;
	read.configure(&block);
	// The second set comes from the block called "Untyped", yet is named "Good": the name is read
	// from the serialized set, not from the block.
	EXPECT_EQ(read.getNames(), (std::vector<std::string>{"Good", "Good"}));
	EXPECT_EQ(read.type(1), RawDataComponent::Tissue);
	// One message for each of the four damaged entries and one for the missing type, five in all.
	EXPECT_EQ(log.entries(3, "UltrasoundRawDataComponent").size(), cases.size() + 1);
}

TEST(RawDataComponent, RawDataInsideRawDataIsNotUnfolded)
{
	// With the type registered, the null below cannot be put down to a factory that does not know
	// the component.
	DataComponentFactory::get().registerComponent<RawDataComponent>();
	auto inner = bytes("Inner");
	auto nested = std::make_unique<RawDataComponent>();
	nested->addRawData(bytes("Deeper"), RawDataComponent::IQ);
	inner->components().add(std::move(nested));

	RawDataComponent raw;
	raw.addRawData(std::move(inner), RawDataComponent::IQ);
	Properties p;
	raw.configuration(&p);

	Log::CaptureSink log;
	RawDataComponent read;
	read.configure(&p);
	ASSERT_EQ(read.size(), 1u);
	EXPECT_EQ(read[0].components().get<RawDataComponent>(), nullptr);
	// The inner component is dropped with a message, while the set that held it is kept.
	EXPECT_TRUE(log.contains(3, "Raw data stored inside raw data is ignored."));
}

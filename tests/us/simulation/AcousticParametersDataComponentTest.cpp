/*
 * Checks the table of acoustic constants that hangs on a label map, with one entry per label
 * value. Labels propose the entries by name, setters and assignment change them, and a
 * configuration or a native file carries them on. Names belong to the labels and are not written
 * to the configuration, so a component read back needs updateLabels before it equals its source.
 * Where signals matter, a counter is connected to parameterChanged, because listeners should hear
 * of real changes only.
 */
#include "tests/support/TestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/SimulationDataComponents.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

LabelDataComponent labelsOf(std::initializer_list<std::pair<int, const char*>> entries)
{
	LabelDataComponent labels;
	// Each label gets the same colour, since the tests tell labels apart by value and name.
	for (const auto& [value, name] : entries)
		labels.setLabel(value, {name, Eigen::Vector4d(1, 0, 0, 1)});
	return labels;
}

// The medium's own constants under the label's spelling, which is what the component is expected
// to propose for a label it recognises.
AcousticTissueParameters named(Medium medium, const std::string& name)
{
	AcousticTissueParameters entry(medium);
	entry.name = name;
	return entry;
}

// The slot captures this, so a counter must not be copied or moved, and it is declared after its
// component so that it goes away first.
struct SignalCounter
{
	explicit SignalCounter(AcousticParametersDataComponent& component)
	{
		connection = component.parameterChanged.connect([this](ParameterBase*) { ++count; });
	}
	int count = 0;
	std::shared_ptr<SignalConnection> connection;
};

}    // namespace

// A label proposes a medium when its whole name matches, whatever the case, and its spelling is
// kept. A name that merely contains one, such as "liver lesion", gives Background, and so does the
// name of the undefined medium.
TEST(AcousticParametersDataComponent, UpdateLabelsProposesKeepsAndDrops)
{
	const struct
	{
		const char* label;
		AcousticTissueParameters expected;
	} cases[] = {
		{"liver", named(Liver, "liver")},
		{"LIVER", named(Liver, "LIVER")},
		{"LiVeR", named(Liver, "LiVeR")},
		{"liver lesion", named(Background, "liver lesion")},
		{"Undefined Medium", named(Background, "Undefined Medium")},
		{"brain tumor", named(BrainTumor, "brain tumor")},
		{"", named(Background, "")},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.label);
		// The label value 5 plays no part in the choice: "liver" gives Liver whatever number the
		// label has.
		AcousticParametersDataComponent component(labelsOf({{5, c.label}}));
		ASSERT_EQ(component.acousticParameters().size(), 1u);
		EXPECT_EQ(component.acousticParameters(5), c.expected);
	}

	AcousticParametersDataComponent component(labelsOf({{1, "Fat"}, {2, "muscle"}, {-2, "Air"}}));
	SignalCounter signals(component);
	component.setAcousticParameters(1, AcousticTissueParameters(Bone, "Fat", 1, 2, 3));
	EXPECT_EQ(signals.count, 1);
	// One call shows all three outcomes: label 1 stays and keeps its edited constants under the
	// new name, label 2 is gone and loses its entry, and label 4 is new and gets the proposal for
	// water.
	component.updateLabels(labelsOf({{1, "renamed"}, {-2, "Air"}, {4, "water"}}));
	EXPECT_EQ(signals.count, 1);    // updateLabels never signals
	EXPECT_EQ(component.acousticParameters(1), AcousticTissueParameters(Bone, "renamed", 1, 2, 3));
	EXPECT_FALSE(component.acousticParameters(2));
	EXPECT_EQ(component.acousticParameters(-2), named(Air, "Air"));
	EXPECT_EQ(component.acousticParameters(4), named(Water, "water"));
}

TEST(AcousticParametersDataComponent, SettersAndAssignmentSignalOnlyOnChange)
{
	AcousticParametersDataComponent component;
	SignalCounter signals(component);
	component.setAcousticParameters(7, AcousticTissueParameters());
	EXPECT_EQ(signals.count, 1);    // a new entry signals though it equals the default
	component.setAcousticParameters(7, AcousticTissueParameters());
	EXPECT_EQ(signals.count, 1);

	// Taken after the entry was set, so the assignment that follows brings equal content and must
	// stay silent.
	AcousticParametersDataComponent other = component;
	component = other;
	const AcousticParametersDataComponent& itself = component;
	component = itself;    // assigning itself changes nothing
	EXPECT_EQ(signals.count, 1);
	other.setAcousticParameters(7, AcousticTissueParameters(Liver));
	component = other;
	EXPECT_EQ(signals.count, 2);
	// The overload for the whole table compares as well: it already equals the other's, so the
	// count stays at 2.
	component.setAcousticParameters(other.acousticParameters());
	EXPECT_EQ(signals.count, 2);

	// assign refuses another class and changes nothing.
	LabelDataComponent labels = labelsOf({{1, "x"}});
	EXPECT_FALSE(component.assign(labels));
	EXPECT_EQ(component, other);
	AcousticParametersDataComponent empty;
	EXPECT_TRUE(component.assign(empty));
	EXPECT_TRUE(component.acousticParameters().empty());
	// Emptying a filled component is a change like any other; the refused assign before it added
	// nothing.
	EXPECT_EQ(signals.count, 3);
	EXPECT_TRUE(component.equals(empty));
}

TEST(AcousticParametersDataComponent, ConfigureReadsOnlyKnownLabelsAndRefusesBadConstants)
{
	AcousticParametersDataComponent component(labelsOf({{3, "liver"}, {-2, "fat"}}));
	SignalCounter signals(component);
	const AcousticParametersDataComponent before = component;

	// Reading back what the component has just written changes no entry, so no signal may follow.
	Properties equal;
	component.configuration(&equal);
	component.configure(&equal);
	EXPECT_EQ(signals.count, 0);

	// Three blocks: label 9 is unknown and ignored, and the other two change an entry each. Still
	// only one signal is expected, since it belongs to the whole call and not to each entry.
	Properties p;
	p.addSubProperties("Label_9")->setParam("SoundSpeed_m_s", 1.0f);
	p.addSubProperties("Label_3")->setParam("SoundSpeed_m_s", 1600.0f);
	Properties* minus = p.addSubProperties("Label_-2");
	// No known medium has this number, but configure keeps it so that a file loses nothing. The
	// name beside it is ignored, because names come from the labels.
	minus->setParam("ultrasoundMedium", 42);
	minus->setParam("name", std::string("ignored"));
	component.configure(&p);
	EXPECT_EQ(signals.count, 1);
	EXPECT_FALSE(component.acousticParameters(9));
	AcousticTissueParameters liver = named(Liver, "liver");
	liver.speedOfSound = 1600.0f;
	EXPECT_EQ(component.acousticParameters(3), liver);
	EXPECT_EQ(component.acousticParameters(-2)->medium, 42);
	EXPECT_EQ(component.acousticParameters(-2)->name, "fat");

	Properties written;
	component.configuration(&written);
	ASSERT_NE(written.subProperties("Label_-2"), nullptr);
	EXPECT_EQ(written.subProperties("Label_-2")->param<int>("ultrasoundMedium", 0), 42);
	EXPECT_EQ(written.subProperties("Label_3")->paramType("ultrasoundMedium"), 8);
	EXPECT_EQ(written.subProperties("Label_3")->paramAttribute("ultrasoundMedium", "keys"), "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17");
	// rfind with position 0 looks only at the start, so this checks the prefix of the list.
	EXPECT_EQ(written.subProperties("Label_3")->paramAttribute("ultrasoundMedium", "values").rfind("Undefined Medium, Background, Lung, ", 0), 0u);
	EXPECT_FALSE(written.subProperties("Label_3")->hasParam("name"));
	// Given the same labels first, because a component that has labels reads only their blocks and
	// the names are not in the configuration.
	AcousticParametersDataComponent copy(labelsOf({{3, "liver"}, {-2, "fat"}}));
	copy.configure(&written);
	EXPECT_EQ(copy, component);

	// Constants that are not finite, negative or beyond a float stay as they
	// were, with a warning naming the block's path.
	for (const char* bad : {"nan", "inf", "-1", "abc", "1e308"})
	{
		SCOPED_TRACE(bad);
		Log::CaptureSink capture;
		Properties q;
		q.addSubProperties("Label_3")->setParamText("AcousticImpedance_g_cm2s", bad);
		// A fresh copy for each text, so equality with the component shows that the refused value
		// left the entry untouched.
		AcousticParametersDataComponent target = component;
		target.configure(&q);
		EXPECT_EQ(target, component);
		EXPECT_TRUE(capture.contains(Log::Warning, "of 'Label_3/AcousticImpedance_g_cm2s' was refused"));
	}
	EXPECT_TRUE([&] {
		Log::CaptureSink capture;
		Properties q;
		// 1e308 is a valid double but beyond the float maximum of about 3.4e38, so the message has
		// to speak of the range and not of unreadable text.
		q.addSubProperties("Label_3")->setParamText("AcousticImpedance_g_cm2s", "1e308");
		AcousticParametersDataComponent target = component;
		target.configure(&q);
		return capture.contains(Log::Warning, "it is out of range");
	}()) << "a number too large is no number that failed to read";

	// As a user's settings, only the media the simulation has constants for
	// are taken; a file keeps whatever number it carries (42 above).
	for (const char* medium : {"18", "999", "-1"})
	{
		// 18 is the first number past air and -1 the first below undefined, so both ends of the
		// range are tried.
		SCOPED_TRACE(medium);
		Log::CaptureSink capture;
		Properties q;
		q.addSubProperties("Label_3")->setParamText("ultrasoundMedium", medium);
		AcousticParametersDataComponent target = component;
		target.configureEntries(&q);
		EXPECT_EQ(target, component);
		EXPECT_TRUE(capture.contains(Log::Warning, "it must be between 0 (undefined) and 17 (air)"));
	}

	// An empty component (as a file reader makes it) takes every label block.
	AcousticParametersDataComponent fromFile;
	fromFile.configure(&written);
	ASSERT_EQ(fromFile.acousticParameters().size(), 2u);
	EXPECT_EQ(fromFile.acousticParameters(3)->impedance, AcousticTissueParameters(Liver).impedance);
	EXPECT_EQ(fromFile.acousticParameters(-2)->medium, 42);
	// Supplies the names the configuration lacks; the media and constants read from it are kept,
	// so only now are the two equal.
	fromFile.updateLabels(labelsOf({{3, "liver"}, {-2, "fat"}}));
	EXPECT_EQ(fromFile, component);
}

TEST(AcousticParametersDataComponent, LabelMapRoundTripsThroughNativeFile)
{
	// The factory has to know the component's class before the file is read back.
	registerSimulationDataComponents(DataComponentFactory::get());
	Talvoren::Test::TemporaryDirectory dir;
	SharedImageSet set;
	set.setModality(Data::Label);
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 4, 4)))));
	auto* labels = set.components().add(std::make_unique<LabelDataComponent>(labelsOf({{1, "Liver"}, {-2, "gel"}})));
	auto* acoustic = set.components().add(std::make_unique<AcousticParametersDataComponent>(*labels));
	// The impedance needs more than six significant digits: rounded to six it would come back as
	// 163240 and the comparison at the end would fail.
	acoustic->setAcousticParameters(-2, AcousticTissueParameters(Water, "gel", 1492.5f, 163239.984375f, 0.02f));

	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{&set}, dir / "labels.tvf", &error)) << error;
	auto loaded = DataIO::load(dir / "labels.tvf", &error);
	ASSERT_TRUE(loaded) << error;
	auto* back = loaded->getImage();
	ASSERT_NE(back, nullptr);
	auto* backLabels = back->components().get<LabelDataComponent>();
	auto* backAcoustic = back->components().get<AcousticParametersDataComponent>();
	ASSERT_NE(backLabels, nullptr);
	ASSERT_NE(backAcoustic, nullptr);
	EXPECT_EQ(*backLabels, *labels);
	backAcoustic->updateLabels(*backLabels);
	EXPECT_EQ(*backAcoustic, *acoustic);
}

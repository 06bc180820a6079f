/*
 * Checks how acoustic tissue parameters travel between a label map, a working copy inside the
 * algorithm and the panel that edits that copy. The algorithm fills its copy from the label names,
 * configuration and panel edits change only the copy, and compute() or the assign button writes it
 * to the label map as a component. Until that first write the label map has no such component;
 * afterwards, changes made to it elsewhere flow back into the copy. The tests therefore watch both
 * ends and count change signals.
 */
#include "tests/sdk/gui/GuiTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/SetAcousticParameterController.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Builds a label map without images: the modality and the label component are all that these tests
// need. Every label gets the same opaque white, as colour plays no part.
std::unique_ptr<SharedImageSet> setAcousticParametersLabelMap(std::initializer_list<std::pair<int, const char*>> entries)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Label);
	auto labels = std::make_unique<LabelDataComponent>();
	for (const auto& [value, name] : entries)
		labels->setLabel(value, {name, Eigen::Vector4d(1, 1, 1, 1)});
	set->components().add(std::move(labels));
	return set;
}

// Gives null as long as nothing has been assigned, which the tests use as proof that an edit has
// not leaked into the label map.
AcousticParametersDataComponent* componentOf(SharedImageSet& set)
{
	return set.components().get<AcousticParametersDataComponent>();
}

template <typename W>
W* child(QWidget& panel, const char* name)
{
	// EXPECT, because a fatal assertion cannot be used in a function that returns a value. The
	// test goes on with a null pointer, so callers must assert before they use the widget more
	// than in passing.
	W* widget = panel.findChild<W*>(name);
	EXPECT_TRUE(widget) << name;
	return widget;
}

}    // namespace

TEST(SetAcousticParametersAlgorithm, CopyFollowsTheLabelMapAndFirstAssignAddsIt)
{
	auto set = setAcousticParametersLabelMap({{3, "Liver"}, {5, "fat"}});
	// Exactly one label map with a label component is accepted. The label modality alone is not
	// enough, and the same map twice is refused.
	EXPECT_TRUE(SetAcousticParametersAlgorithm::createCompatible(DataList{set.get()}));
	SharedImageSet plain;
	plain.setModality(Data::Label);
	EXPECT_FALSE(SetAcousticParametersAlgorithm::createCompatible(DataList{&plain}));
	EXPECT_FALSE(SetAcousticParametersAlgorithm::createCompatible(DataList{set.get(), set.get()}));

	// Label 3 gets its medium from the name "Liver". The constructor only reads the label map, so
	// the component is still missing on the next check.
	SetAcousticParametersAlgorithm algorithm(*set);
	EXPECT_EQ(algorithm.acousticParametersDataComponent().acousticParameters(3)->medium, Liver);
	EXPECT_EQ(componentOf(*set), nullptr);

	// Sub-properties are addressed by label value, not by position. Medium 8 turns label 3 into
	// Muscle, while label 9, unknown to the label map, is ignored and not created.
	Properties p;
	p.addSubProperties("Label_3")->setParam("ultrasoundMedium", 8);
	p.addSubProperties("Label_9")->setParam("ultrasoundMedium", 8);
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.acousticParametersDataComponent().acousticParameters(3)->medium, Muscle);
	EXPECT_FALSE(algorithm.acousticParametersDataComponent().acousticParameters(9));

	int outputs = 0;
	auto outputConnection = algorithm.outputChanged.connect([&] { ++outputs; });
	algorithm.compute();
	ASSERT_NE(componentOf(*set), nullptr);
	EXPECT_EQ(*componentOf(*set), algorithm.acousticParametersDataComponent());
	EXPECT_EQ(outputs, 1);

	// The label map's component changing elsewhere replaces the copy.
	componentOf(*set)->setAcousticParameters(5, AcousticTissueParameters(Bone));
	// This works only after compute(), once the label map has a component to change.
	EXPECT_EQ(algorithm.acousticParametersDataComponent().acousticParameters(5), AcousticTissueParameters(Bone));

	// Without a label component the algorithm still comes up, with an error.
	Log::CaptureSink capture(Log::Error);
	// The same set that createCompatible refused above can still be passed to the constructor
	// directly.
	SetAcousticParametersAlgorithm orphan(plain);
	EXPECT_TRUE(capture.contains(Log::Error, "sharedImageSet doe not contain LabelDataComponent."));
}

TEST(SetAcousticParameterController, EditsReachTheCopyAndAssignWritesThem)
{
	// Qt needs an application object before the first widget is created.
	Talvoren::Test::guiApplication();
	// Rows are ordered by label value: row 0 is -2, row 1 is Liver (3) and row 2 is Air (4). The
	// row numbers used below rely on this.
	auto set = setAcousticParametersLabelMap({{-2, "gel"}, {3, "Liver"}, {4, "Air"}});
	SetAcousticParametersAlgorithm algorithm(*set);
	SetAcousticParameterController panel(&algorithm);
	panel.init();
	auto& copy = algorithm.acousticParametersDataComponent();
	int copyChanges = 0;
	auto copyConnection = copy.parameterChanged.connect([&](ParameterBase*) { ++copyChanges; });

	auto* labels = child<QComboBox>(panel, "labelIndexSelector");
	auto* media = child<QComboBox>(panel, "mediumEnumSelector");
	auto* impedance = child<QDoubleSpinBox>(panel, "impedanceValueEdit");
	ASSERT_TRUE(labels && media && impedance);
	ASSERT_EQ(labels->count(), 3);
	EXPECT_EQ(labels->itemText(0), "-2: gel");
	EXPECT_EQ(media->count(), 18);
	EXPECT_EQ(media->itemText(17), "Air");

	// Looking at labels stores nothing: Liver keeps its exact impedance.
	labels->setCurrentIndex(1);
	labels->setCurrentIndex(2);
	labels->setCurrentIndex(1);
	EXPECT_EQ(copyChanges, 0);
	EXPECT_EQ(impedance->value(), 163240.0);
	// The stored float is one step of 1/64 below 163240, and the spin box shows it rounded. Had
	// the box written its value back, the copy would now hold 163240 exactly.
	EXPECT_EQ(copy.acousticParameters(3)->impedance, 163239.984375f);

	// Another medium changes only the medium.
	media->setCurrentIndex(Bone);
	AcousticTissueParameters expected(Liver);
	expected.medium = Bone;
	EXPECT_EQ(copy.acousticParameters(3), expected);
	// One user action gives one change signal, although the panel refreshes itself as well.
	EXPECT_EQ(copyChanges, 1);

	// The table's constants and name.
	child<QPushButton>(panel, "defaultValuesButton")->pressed();
	// The button works on the medium chosen before it: label 3 was Bone with Liver's constants and
	// now has Bone's own.
	EXPECT_EQ(copy.acousticParameters(3), AcousticTissueParameters(Bone));
	EXPECT_EQ(impedance->value(), 612000.0);

	// A negative label is shown and edited like the others.
	labels->setCurrentIndex(0);
	impedance->setValue(100000.0);
	EXPECT_EQ(copy.acousticParameters(-2)->impedance, 100000.0f);
	// All edits so far have stayed in the copy.
	EXPECT_EQ(componentOf(*set), nullptr);

	int outputs = 0;
	auto outputConnection = algorithm.outputChanged.connect([&] { ++outputs; });
	child<QPushButton>(panel, "assigPushButton")->pressed();
	ASSERT_NE(componentOf(*set), nullptr);
	EXPECT_EQ(*componentOf(*set), copy);

	// An assign without edits changes nothing but still reports its output.
	int imageChanges = 0;
	// Can be connected only now, because the component came into being with the first assign.
	auto imageConnection = componentOf(*set)->parameterChanged.connect([&](ParameterBase*) { ++imageChanges; });
	const int before = copyChanges;
	child<QPushButton>(panel, "assigPushButton")->pressed();
	EXPECT_EQ(imageChanges, 0);
	EXPECT_EQ(copyChanges, before);
	// Both assigns are counted, the second one without any change in the data.
	EXPECT_EQ(outputs, 2);
}

TEST(SetAcousticParameterController, NullAlgorithmLeavesTheFormUnbuilt)
{
	Talvoren::Test::guiApplication();
	// Set up before the panel, so that a message from the constructor is caught too.
	Log::CaptureSink capture(Log::Error);
	SetAcousticParameterController panel(nullptr);
	panel.init();
	// The panel survives a null algorithm: it logs the error, and init() then leaves the widgets
	// out.
	EXPECT_TRUE(capture.contains(Log::Error, "Error in SetAcousticParameterController: calling constructor with nullptr argument"));
	EXPECT_EQ(panel.findChild<QComboBox*>("labelIndexSelector"), nullptr);
}

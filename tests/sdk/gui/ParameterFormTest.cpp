/*
 * Checks the form that turns a Configurable's parameters into Qt editors: which editor a parameter
 * gets, how values travel between the two, and how labels and numbers read. The first three tests
 * build a form over the fixture's Settings object, which is created anew for each test with known
 * defaults. They change values through the Qt setters or through the parameters and compare the
 * other side. The last test builds small Configurables of its own, one per table row.
 */
#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/gui/ParameterForm.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <Eigen/Core>

#include <string>
#include <utility>

using namespace Talvoren;

namespace {

// The order matches the "values" list given to the shape parameter, because the combo box index is
// compared with the enumerator: index 2 is Sector in both.
enum class Shape
{
	Linear,
	Convex,
	Sector
};

struct Settings : Configurable
{
	// The member initialisers below have already constructed the parameters when this body runs,
	// so labels and attributes can be set on them here.
	Settings()
	{
		depth.setLabel("Depth [mm]");
		depth.setAttribute("min", "1");
		depth.setAttribute("max", "300");
		// The type asks for a choice, and the "values" attribute names its entries in the order of
		// the enumerators.
		shape.setParamType(PropertiesDetail::Enumeration);
		shape.setAttribute("values", "Linear, Convex, Sector");
		// A hidden parameter gets no row: seven are declared here, and the form is expected to
		// have six rows.
		secret.setAttribute("hidden", "true");
	}
	Parameter<bool> flip{"flip", false, this};
	Parameter<int> frames{"frames", 20, this};
	Parameter<double> depth{"depth", 60.0, this};
	Parameter<Shape> shape{"shape", Shape::Convex, this};
	Parameter<std::string> name{"name", "probe", this};
	Parameter<Eigen::Vector3d> spacing{"spacing", Eigen::Vector3d(0.5, 0.5, 1.0), this};
	Parameter<int> secret{"secret", 7, this};
};

class ParameterFormTest : public ::testing::Test
{
protected:
	// Qt needs its application object before the first widget, so it is set up ahead of the test
	// body that builds the form.
	void SetUp() override { Talvoren::Test::guiApplication(); }
	Settings settings;
};

TEST_F(ParameterFormTest, EachVisibleParameterGetsTheEditorOfItsKind)
{
	ParameterForm form(settings);
	EXPECT_EQ(form.rowCount(), 6);
	EXPECT_EQ(form.editor("secret"), nullptr);

	auto* flip = qobject_cast<QCheckBox*>(form.editor("flip"));
	auto* frames = qobject_cast<QSpinBox*>(form.editor("frames"));
	auto* depth = qobject_cast<QDoubleSpinBox*>(form.editor("depth"));
	auto* shape = qobject_cast<QComboBox*>(form.editor("shape"));
	auto* name = qobject_cast<QLineEdit*>(form.editor("name"));
	auto* spacing = qobject_cast<QLineEdit*>(form.editor("spacing"));
	// The casts give null for a missing editor as well as for one of another class, so this single
	// check covers both before the pointers are used.
	ASSERT_TRUE(flip && frames && depth && shape && name && spacing);

	EXPECT_FALSE(flip->isChecked());
	EXPECT_EQ(frames->value(), 20);
	EXPECT_DOUBLE_EQ(depth->value(), 60.0);
	EXPECT_DOUBLE_EQ(depth->minimum(), 1.0);
	EXPECT_DOUBLE_EQ(depth->maximum(), 300.0);
	ASSERT_EQ(shape->count(), 3);
	EXPECT_EQ(shape->itemText(2), "Sector");
	// The default, Convex, is the second enumerator, hence index 1.
	EXPECT_EQ(shape->currentIndex(), 1);
	EXPECT_EQ(name->text(), "probe");
	// The vector is one line of text: components separated by blanks, with 1.0 written as "1".
	EXPECT_EQ(spacing->text(), "0.5 0.5 1");
}

TEST_F(ParameterFormTest, EditsReachTheParametersAndOutsideChangesReachTheEditors)
{
	ParameterForm form(settings);
	qobject_cast<QCheckBox*>(form.editor("flip"))->setChecked(true);
	qobject_cast<QSpinBox*>(form.editor("frames"))->setValue(42);
	qobject_cast<QDoubleSpinBox*>(form.editor("depth"))->setValue(80.5);
	qobject_cast<QComboBox*>(form.editor("shape"))->setCurrentIndex(2);
	auto* spacing = qobject_cast<QLineEdit*>(form.editor("spacing"));
	spacing->setText("0.2 0.3 2");
	// setText() does not emit editingFinished by itself, so the signal is sent by hand, as Return
	// or a loss of focus would.
	emit spacing->editingFinished();

	EXPECT_TRUE(settings.flip.value());
	EXPECT_EQ(settings.frames.value(), 42);
	EXPECT_DOUBLE_EQ(settings.depth.value(), 80.5);
	EXPECT_EQ(settings.shape.value(), Shape::Sector);
	EXPECT_EQ(settings.spacing.value(), Eigen::Vector3d(0.2, 0.3, 2.0));

	// Text the parameter cannot read changes nothing and the editor shows the value again.
	spacing->setText("0.2 wide");
	emit spacing->editingFinished();
	EXPECT_EQ(settings.spacing.value(), Eigen::Vector3d(0.2, 0.3, 2.0));
	EXPECT_EQ(spacing->text(), "0.2 0.3 2");

	// Assigned to the parameters, not the editors: the open form has to show the new values at
	// once, without a turn of the event loop.
	settings.frames = 7;
	settings.name = "convex probe";
	EXPECT_EQ(qobject_cast<QSpinBox*>(form.editor("frames"))->value(), 7);
	EXPECT_EQ(qobject_cast<QLineEdit*>(form.editor("name"))->text(), "convex probe");
}

TEST_F(ParameterFormTest, HeldEditsWaitForApplyAndRevertDropsThem)
{
	// With false as second argument the form holds edits back until apply() is called.
	ParameterForm form(settings, false);
	qobject_cast<QSpinBox*>(form.editor("frames"))->setValue(33);
	qobject_cast<QCheckBox*>(form.editor("flip"))->setChecked(true);
	EXPECT_EQ(settings.frames.value(), 20);
	EXPECT_TRUE(form.hasPendingEdits());

	// The return value counts the held edits that were written, here frames and flip.
	EXPECT_EQ(form.apply(), 2);
	EXPECT_EQ(settings.frames.value(), 33);
	EXPECT_TRUE(settings.flip.value());
	EXPECT_FALSE(form.hasPendingEdits());

	// Reverting goes back to the applied value 33, not to the default of 20.
	qobject_cast<QSpinBox*>(form.editor("frames"))->setValue(50);
	form.revert();
	EXPECT_EQ(settings.frames.value(), 33);
	EXPECT_EQ(qobject_cast<QSpinBox*>(form.editor("frames"))->value(), 33);
}

}    // namespace

// A row without a label reads as words, not as the key a program uses; a
// number shows the digits it needs with its unit, so that a spacing of 1 mm
// reads "1.0 mm" and not "1.000000", and showing a value never rounds it.
TEST_F(ParameterFormTest, RowsReadAsWordsAndNumbersShowWhatTheyNeedWithTheirUnit)
{
	struct LabelCase
	{
		const char* key;
		const char* label;    // given, or empty
		const char* shown;
	};
	// Without a label the key is split at capitals and underscores, the first word gets a capital
	// and later ones are lower case, while a run such as LC2 stays together: "LC2PatchSize" reads
	// "LC2 patch size". A given label is shown as it stands.
	const LabelCase labels[] = {
	    {"spacing", "", "Spacing"},
	    {"considerPointCorrespondences", "", "Consider point correspondences"},
	    {"LC2PatchSize", "", "LC2 patch size"},
	    {"max_distance", "", "Max distance"},
	    {"probeDeformation", "Probe deformation", "Probe deformation"},
	    {"depth", "Depth [mm]", "Depth [mm]"},
	};
	for (const LabelCase& c : labels)
	{
		SCOPED_TRACE(c.key);
		// The parameter takes the address of the target and the form is built over both, so this
		// order of declaration makes the form go first and the target last.
		Configurable target;
		Parameter<double> parameter{c.key, 1.0, &target};
		if (*c.label)
			parameter.setLabel(c.label);
		ParameterForm form(target);
		auto* layout = form.findChild<QFormLayout*>();
		ASSERT_TRUE(layout);
		auto* label = qobject_cast<QLabel*>(layout->labelForField(form.editor(c.key)));
		ASSERT_TRUE(label);
		EXPECT_EQ(label->text().toStdString(), c.shown);
	}

	struct NumberCase
	{
		const char* name;
		double value;
		const char* step;
		const char* decimals;
		const char* suffix;
		const char* text;
	};
	// The value's own digits win over a smaller request: 0.25 with a step of 0.1 keeps two
	// decimals, while 3.0 with "decimals" 2 is padded to "3.00". A blank is put before "mm", but "
	// px" brings its own and gets no second one.
	const NumberCase numbers[] = {
	    {"a step of 0.1 shows one decimal at least", 1.0, "0.1", "", "mm", "1.0 mm"},
	    {"more digits where the value has them", 0.25, "0.1", "", "mm", "0.25 mm"},
	    {"a unit that brings its blank", 2.0, "", "", " px", "2 px"},
	    {"no step, no unit", 1.0, "", "", "", "1"},
	    {"decimals asked for", 3.0, "", "2", "", "3.00"},
	    {"fewer decimals asked for do not round", 2.25, "", "1", "", "2.25"},
	};
	for (const NumberCase& c : numbers)
	{
		SCOPED_TRACE(c.name);
		Configurable target;
		Parameter<double> parameter{"value", c.value, &target};
		for (const auto& [name, text] : {std::pair{"step", c.step}, std::pair{"decimals", c.decimals}, std::pair{"suffix", c.suffix}})
			if (*text)
				parameter.setAttribute(name, text);
		ParameterForm form(target);
		auto* spin = qobject_cast<QDoubleSpinBox*>(form.editor("value"));
		ASSERT_TRUE(spin);
		EXPECT_EQ(spin->text().toStdString(), c.text);
		// QDoubleSpinBox rounds its value to its decimals, so a form that obeyed "decimals" 1 for
		// 2.25 would fail here as well as in the text.
		EXPECT_DOUBLE_EQ(spin->value(), c.value);
		if (*c.step)
			EXPECT_DOUBLE_EQ(spin->singleStep(), std::stod(c.step));
	}
}

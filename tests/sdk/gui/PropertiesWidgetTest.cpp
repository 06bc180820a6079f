// The form over a property tree: editors chosen by kind and text, values
// written back as the same tree, edits announced by path.
#include "sdk/gui/PropertiesWidget.h"

#include "sdk/core/PropertiesDetail.h"
#include "tests/sdk/gui/GuiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace Talvoren {
namespace {

// Gives eight rows: seven at the top and one in the group "inner". The name "radius" occurs on
// both levels with different values, 3 and 7, so that mixing up the paths would show.
Properties sampleTree()
{
	Properties p("advanced");
	p.setParamText("radius", "3");
	p.setParamText("useMask", "false");
	p.setParamText("spacing", "1.5");
	p.setParamText("name", "liver model");
	p.setParamText("flagAsNumber", "1");
	// The text "1" alone looks like a number; the type set here has to win and give a check box.
	p.setParamType("flagAsNumber", PropertiesDetail::Checkbox);
	p.setParamText("method", "1");
	// The parameter holds the index into this list, so "1" stands for "Accurate".
	p.setParamAttribute("method", "values", "Fast|Accurate|Slow");
	p.setParamText("bounded", "250");
	p.setParamAttribute("bounded", "max", "100");
	Properties* sub = p.addSubProperties("inner");
	sub->setParamText("radius", "7");
	return p;
}

TEST(PropertiesWidget, EditorsFollowTheKindThenTheText)
{
	Talvoren::Test::guiApplication();
	PropertiesWidget form;
	const Properties tree = sampleTree();
	form.configure(&tree);
	EXPECT_EQ(form.rowCount(), 8);

	struct Case
	{
		const char* path;
		const char* editorClass;
	};
	const Case cases[] = {
		{"radius", "QSpinBox"},          {"useMask", "QCheckBox"}, {"spacing", "QDoubleSpinBox"}, {"name", "QLineEdit"},
		{"flagAsNumber", "QCheckBox"},   {"method", "QComboBox"}, {"bounded", "QSpinBox"},         {"inner/radius", "QSpinBox"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.path);
		QWidget* editor = form.editor(c.path);
		ASSERT_TRUE(editor);
		// className() names the exact class, so an editor of a derived class with its own
		// meta-object would not match.
		EXPECT_STREQ(editor->metaObject()->className(), c.editorClass);
	}
	EXPECT_FALSE(form.editor("missing"));
	EXPECT_TRUE(static_cast<QCheckBox*>(form.editor("flagAsNumber"))->isChecked());
	EXPECT_EQ(static_cast<QComboBox*>(form.editor("method"))->currentText(), "Accurate");
	// A value beyond the "max" attribute is shown at the bound.
	EXPECT_EQ(static_cast<QSpinBox*>(form.editor("bounded"))->value(), 100);
}

TEST(PropertiesWidget, ConfigurationGivesBackTheTreeWithTheEditedValues)
{
	Talvoren::Test::guiApplication();
	PropertiesWidget form;
	const Properties tree = sampleTree();
	form.configure(&tree);
	// Connected after configure(), so the spy sees only the four edits below and not the filling
	// of the form.
	QSignalSpy changed(&form, &PropertiesWidget::parameterChanged);

	static_cast<QSpinBox*>(form.editor("inner/radius"))->setValue(9);
	static_cast<QCheckBox*>(form.editor("useMask"))->setChecked(true);
	static_cast<QComboBox*>(form.editor("method"))->setCurrentIndex(2);
	static_cast<QDoubleSpinBox*>(form.editor("spacing"))->setValue(0.25);
	// Must stop the test on a mismatch, because the entries are indexed next.
	ASSERT_EQ(changed.size(), 4);
	EXPECT_EQ(changed[0][0].toString(), "inner/radius");
	EXPECT_EQ(changed[1][0].toString(), "useMask");

	Properties out;
	// The target starts out empty, so all that is read below came out of the form: edited and
	// untouched values, the "values" attribute, the type and the group.
	form.configuration(&out);
	EXPECT_EQ(out.param<int>("radius", -1), 3);
	EXPECT_EQ(out.param<bool>("useMask", false), true);
	EXPECT_DOUBLE_EQ(out.param<double>("spacing", 0.0), 0.25);
	EXPECT_EQ(out.param<std::string>("name", ""), "liver model");
	// A choice is written back as its index, 2, and not as the text "Slow".
	EXPECT_EQ(out.param<int>("method", -1), 2);
	EXPECT_EQ(out.paramAttribute("method", "values"), "Fast|Accurate|Slow");
	EXPECT_EQ(out.paramType("flagAsNumber"), int(PropertiesDetail::Checkbox));
	ASSERT_TRUE(out.subProperties("inner"));
	// Only the inner radius was edited: it is 9 now, while the outer one is still 3.
	EXPECT_EQ(out.subProperties("inner")->param<int>("radius", -1), 9);

	// A new tree replaces every row; an empty one leaves nothing to write.
	form.configure(nullptr);
	EXPECT_EQ(form.rowCount(), 0);
	EXPECT_FALSE(form.editor("radius"));
	Properties empty;
	form.configuration(&empty);
	EXPECT_TRUE(empty.isEmpty());
}

}    // namespace
}    // namespace Talvoren

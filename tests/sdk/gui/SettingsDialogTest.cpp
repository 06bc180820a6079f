/*
 * Checks the way of a settings page through the dialog: registered once, filled from the stored
 * group of the same name, edited in its form and written back. The settings directory is pointed
 * at a temporary one before anything is stored, and the variable is put back at the end.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/gui/SettingsDialog.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QTabWidget>

#include <cstdlib>

using namespace Talvoren;

TEST(SettingsDialog, PagesAreAddedOnceShownWithTheirLabelAndStoredUnderTheirKey)
{
	Talvoren::Test::guiApplication();
	Talvoren::Test::TemporaryDirectory dir;
	const char* previous = std::getenv("TALVOREN_SETTINGS_DIR");
	// Copied before setenv() runs, since that may invalidate the text getenv() points to.
	// Afterwards `previous` only tells whether the variable was set.
	const std::string saved = previous ? previous : "";
	::setenv("TALVOREN_SETTINGS_DIR", dir.path().c_str(), 1);

	auto page = std::make_unique<Properties>("Test::DisplaySettings");
	page->setAttributes({{"label", "Display"}});
	page->setParam("mode", 0, 0);
	page->setParamType("mode", PropertiesDetail::Enumeration);
	page->setParamAttribute("mode", "values", "Plain, Masked");
	page->setParam("ruler", false, false);
	page->setParamType("ruler", PropertiesDetail::Checkbox);
	// A copy is registered so that the same page can be offered again; the second is refused for
	// its repeated name, and a page without a name is refused too.
	EXPECT_TRUE(SettingsDialog::addCustomSettings(std::make_unique<Properties>(*page)));
	EXPECT_FALSE(SettingsDialog::addCustomSettings(std::move(page)));
	EXPECT_FALSE(SettingsDialog::addCustomSettings(std::make_unique<Properties>()));

	Properties stored("Test::DisplaySettings");
	stored.setParam("mode", 1);
	// No parameter of the page has this key; it has to survive the dialog's writing.
	stored.setParam("other", 5);
	GlobalSettings::setGroup("Test::DisplaySettings", stored);

	{
		SettingsDialog dialog;
		ASSERT_GE(dialog.pageCount(), 1);
		auto* tabs = dialog.findChild<QTabWidget*>();
		int index = -1;
		for (int i = 0; i < tabs->count(); ++i)
			if (tabs->tabText(i) == "Display")
				index = i;
		ASSERT_GE(index, 0);
		auto* form = qobject_cast<ParameterForm*>(tabs->widget(index));
		ASSERT_NE(form, nullptr);
		auto* mode = qobject_cast<QComboBox*>(form->editor("mode"));
		ASSERT_NE(mode, nullptr);
		// The stored 1 takes precedence over the page's own 0.
		EXPECT_EQ(mode->currentIndex(), 1);
		qobject_cast<QCheckBox*>(form->editor("ruler"))->setChecked(true);
		EXPECT_TRUE(dialog.storeAll());
	}
	auto after = GlobalSettings::group("Test::DisplaySettings");
	ASSERT_TRUE(after);
	bool ruler = false;
	int mode = 0, other = 0;
	EXPECT_TRUE(after->param("ruler", ruler) && ruler);
	EXPECT_TRUE(after->param("mode", mode));
	EXPECT_EQ(mode, 1);
	EXPECT_TRUE(after->param("other", other));
	EXPECT_EQ(other, 5);

	if (previous)
		::setenv("TALVOREN_SETTINGS_DIR", saved.c_str(), 1);
	else
		::unsetenv("TALVOREN_SETTINGS_DIR");
}

/*
 * Collects settings pages in a static schema and shows them as tabs for editing. The constructor
 * reads the schema once, so pages must be added before a dialog is made to appear in it. For each
 * page it lays the stored values over the schema's, wraps the result in text parameters and gives
 * these to a form. Storing reads the same parameters back and merges them into the group kept
 * under the page's key.
 */
#include "sdk/gui/SettingsDialog.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Parameter.h"
#include "sdk/gui/ParameterForm.h"

#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace Talvoren {

Properties SettingsDialog::m_customSettingsSchema;

namespace {

/// A page's parameters as text parameters, so that any stored type can be
/// shown and edited without knowing the settings class that wrote it.
class PageValues : public Configurable
{
public:
	explicit PageValues(const Properties& page)
	{
		for (const std::string& key : page.paramKeys())
		{
			auto parameter = std::make_unique<Parameter<std::string>>(key, page.paramText(key).value_or(""), this);
			parameter->setAttributes(page.paramAttributes(key));
			parameter->setParamType(page.paramType(key));
			if (auto def = page.paramDefaultText(key))
				parameter->setDefaultValue(*def);
			m_parameters.push_back(std::move(parameter));
		}
	}

private:
	// As a member, this is destroyed before the Configurable base, so the parameters go while the
	// object they were given still exists.
	std::vector<std::unique_ptr<Parameter<std::string>>> m_parameters;
};

}    // namespace

struct SettingsDialog::Page
{
	std::string key;
	std::unique_ptr<PageValues> values;
};

bool SettingsDialog::addCustomSettings(std::unique_ptr<Properties> page)
{
	if (!page || page->name().empty() || m_customSettingsSchema.subProperties(page->name()) != nullptr)
		return false;
	// The checks come first because the move gives up the block. A refused page is destroyed with
	// the argument.
	m_customSettingsSchema.addSubProperties(std::move(page));
	return true;
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent)
{
	auto* layout = new QVBoxLayout(this);
	m_tabs = new QTabWidget(this);
	layout->addWidget(m_tabs);
	for (const Properties* schema : std::as_const(m_customSettingsSchema).subPropertiesList())
	{
		// The stored values win over those the schema was made with.
		Properties shown = *schema;
		// Only keys the schema knows are taken over; kinds, defaults and attributes stay the
		// schema's. With a=1, b=2 in the schema and b=5, c=9 stored, the page shows a=1 and b=5,
		// and storing it leaves c=9 in place.
		if (auto stored = GlobalSettings::group(schema->name()))
			for (const std::string& key : stored->paramKeys())
				if (shown.hasParam(key))
					shown.setParamText(key, stored->paramText(key).value_or(""));
		auto page = std::make_unique<Page>();
		page->key = schema->name();
		page->values = std::make_unique<PageValues>(shown);
		// A page without a "label" attribute shows its settings key as the tab title.
		std::string label = schema->name();
		for (const auto& [name, value] : schema->attributes())
			if (name == "label")
				label = value;
		m_tabs->addTab(new ParameterForm(*page->values, true, m_tabs), QString::fromStdString(label));
		m_pages.push_back(std::move(page));
	}
	auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
	layout->addWidget(buttons);
	connect(buttons, &QDialogButtonBox::accepted, this, [this]() {
		storeAll();
		accept();
	});
	connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

SettingsDialog::~SettingsDialog() = default;

int SettingsDialog::pageCount() const
{
	return m_tabs->count();
}

bool SettingsDialog::storeAll()
{
	bool all = true;
	for (const auto& page : m_pages)
	{
		// Only the shown keys change; whatever else is stored under the key stays.
		Properties stored = GlobalSettings::group(page->key).value_or(Properties(page->key));
		// The cast relies on PageValues creating nothing but string parameters; another parameter
		// type there would make it invalid.
		for (const ParameterBase* parameter : page->values->parameters())
			stored.setParamText(parameter->key(), static_cast<const Parameter<std::string>*>(parameter)->value());
		// setGroup stands before "&& all" so that it runs for each page; the other way round, one
		// failure would skip the pages after it.
		all = GlobalSettings::setGroup(page->key, stored) && all;
	}
	return all;
}

}    // namespace Talvoren

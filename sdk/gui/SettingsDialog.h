#pragma once

#include "sdk/core/Properties.h"

#include <QDialog>

#include <memory>
#include <mutex>

class QTabWidget;

namespace Talvoren {

/// The host's settings dialog. Plug-ins add pages to it through the schema of
/// custom settings: one block per page, named by the settings key under which
/// the page's values are stored (`GlobalSettings`), labelled by the block's
/// "label" attribute, with the parameters the page shows (value, default,
/// kind and attributes, as a settings object's `configuration` writes them).
///
/// The dialog shows one tab per page with a form of its parameters; "OK"
/// stores the edited values under each page's key.
class SettingsDialog : public QDialog
{
	Q_OBJECT

public:
	/// The pages registered so far; a plug-in looks for its key before adding one.
	static Properties m_customSettingsSchema;

	/// Adds a page; the schema takes the block. A block without a name, or
	/// one whose name is already a page, is refused (false).
	static bool addCustomSettings(std::unique_ptr<Properties> page);

	explicit SettingsDialog(QWidget* parent = nullptr);
	~SettingsDialog() override;

	/// Number of pages shown.
	int pageCount() const;
	/// Stores every page's shown values; returns whether all were stored.
	bool storeAll();

private:
	struct Page;
	QTabWidget* m_tabs = nullptr;
	std::vector<std::unique_ptr<Page>> m_pages;
};

}    // namespace Talvoren

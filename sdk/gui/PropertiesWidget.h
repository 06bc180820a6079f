#pragma once

#include "sdk/core/Properties.h"
#include "sdk/gui/ParameterEditorKind.h"

#include <QWidget>

#include <string>
#include <vector>

class QFormLayout;

namespace Talvoren {

/// A form over a property tree, for settings that exist only as a tree (a
/// sub-block an algorithm writes out) rather than as a configurable object:
/// `configure` builds one row per parameter, and a titled group per
/// sub-block, with an editor chosen by the parameter's kind, else by its
/// text (a check box for "true"/"false", spin boxes for numbers, a
/// drop-down for enumerations with a "values" attribute, a text field for
/// the rest); `configuration` writes the edited values back as the same tree.
/// Every edit emits `parameterChanged` with the key's path ("sub/key").
///
/// Unlike `ParameterForm`, which edits a live object, this form only holds a
/// copy: nothing reaches an object until its owner reads `configuration`.
class PropertiesWidget : public QWidget
{
	Q_OBJECT

public:
	explicit PropertiesWidget(QWidget* parent = nullptr);
	~PropertiesWidget() override;

	/// Replaces the rows by those of `p` (null empties the form).
	void configure(const Properties* p);
	/// Writes the parameters and sub-blocks with their current values into
	/// `p`, in the order `configure` saw them; kinds and attributes are kept.
	void configuration(Properties* p) const;

	/// The editor of a parameter, by its path ("key" or "sub/key"); null when unknown.
	QWidget* editor(const std::string& path) const;
	int rowCount() const { return int(m_rows.size()); }

signals:
	/// A value was edited in the form (path as for `editor`).
	void parameterChanged(const QString& path);

private:
	using EditorKind = ParameterEditorKind;
	struct Row
	{
		std::string path;
		EditorKind kind = EditorKind::Text;
		QWidget* editor = nullptr;
	};

	void addBlock(const Properties& block, const std::string& prefix, QFormLayout* layout);
	void addRow(const Properties& block, const std::string& key, const std::string& path, QFormLayout* layout);
	std::string valueText(const Row& row) const;
	static void writeBlock(const Properties& source, Properties& target, const std::string& prefix, const PropertiesWidget& form);
	const Row* row(const std::string& path) const;

	Properties m_tree;
	std::vector<Row> m_rows;
	QWidget* m_content = nullptr;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/Properties.h"
#include "sdk/gui/ParameterEditorKind.h"
#include "sdk/core/Signal.h"

#include <QWidget>

#include <string>
#include <vector>

class QFormLayout;

namespace Talvoren {

class Configurable;
class ParameterBase;

/// A form generated from the parameters of a configurable object (an
/// algorithm, a settings class): one row per visible parameter, labelled with
/// its "label" attribute (else its key), with an editor chosen by its kind and
/// value type: a check box for flags, spin boxes for numbers (bounded by the
/// "min" and "max" attributes), a drop-down list for enumerations (the
/// "values" attribute) and a text field for everything else, which takes the
/// parameter's text form (vectors as numbers separated by blanks).
///
/// Edits go to the parameter at once, or, when the form is told to wait, are
/// held until `apply`. Parameters changed elsewhere show their new value. An
/// edit the parameter cannot take (text that is no number) leaves the
/// parameter as it was and shows its value again.
class ParameterForm : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	/// The form keeps a reference to `target`, which must outlive it.
	explicit ParameterForm(Configurable& target, bool applyImmediately = true, QWidget* parent = nullptr);
	~ParameterForm() override;

	bool appliesImmediately() const { return m_applyImmediately; }
	void setApplyImmediately(bool on);

	/// Hands the held edits to their parameters; returns how many were applied.
	int apply();
	/// Drops the held edits and shows the parameters' values again.
	void revert();
	/// Whether edits are waiting for `apply`.
	bool hasPendingEdits() const { return m_pending.numParams() > 0; }

	/// The editor of a parameter key, or null (hidden or unknown parameters).
	QWidget* editor(const std::string& key) const;
	/// Number of rows shown.
	int rowCount() const { return int(m_rows.size()); }

signals:
	/// A parameter received a value from this form.
	void parameterApplied(const QString& key);

private:
	using EditorKind = ParameterEditorKind;
	struct Row
	{
		ParameterBase* parameter = nullptr;
		QWidget* editor = nullptr;
		EditorKind kind = EditorKind::Text;
	};

	void addRow(ParameterBase* parameter);
	static EditorKind editorKind(const ParameterBase& parameter, const std::string& text);
	std::string valueText(const ParameterBase& parameter) const;
	void showValue(const Row& row);
	void edited(const Row& row, const std::string& text);
	bool applyText(ParameterBase& parameter, const std::string& text);

	Configurable& m_target;
	bool m_applyImmediately;
	QFormLayout* m_layout = nullptr;
	std::vector<Row> m_rows;
	Properties m_pending;
	bool m_applying = false;
};

}    // namespace Talvoren

/*
 * Builds one editor per visible parameter and carries values between the two as text. On the way
 * in, a parameter's text is parsed into its editor; on the way out, an edit is written to the
 * parameter at once or held in `m_pending` until it is applied. Editor callbacks find their row by
 * its index in `m_rows`. Two guards keep the directions apart: editor signals are blocked while a
 * value is shown, and `m_applying` mutes the parameters' change signals while the form writes.
 */
#include "sdk/gui/ParameterForm.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/gui/ParameterEditors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>

#include <climits>
#include <limits>

namespace Talvoren {

namespace {

template <typename... T>
bool isParameterOf(const ParameterBase& parameter)
{
	return (... || (dynamic_cast<const Parameter<T>*>(&parameter) != nullptr));
}

// An attribute that is missing or does not parse as a number yields `fallback`.
double numberAttribute(const ParameterBase& parameter, const char* name, double fallback)
{
	double value = 0.0;
	const std::string text = parameter.attribute(name);
	if (!text.empty() && PropertiesDetail::parseDouble(text, value))
		return value;
	return fallback;
}

QString labelOf(const ParameterBase& parameter) { return ParameterEditors::rowLabel(parameter.label(), parameter.key()); }

}    // namespace

ParameterForm::ParameterForm(Configurable& target, bool applyImmediately, QWidget* parent)
	: QWidget(parent), m_target(target), m_applyImmediately(applyImmediately)
{
	m_layout = new QFormLayout(this);
	m_layout->setContentsMargins(0, 0, 0, 0);
	for (ParameterBase* parameter : m_target.parameters())
		if (!parameter->isHidden())
			addRow(parameter);
}

ParameterForm::~ParameterForm()
{
	// The target outlives the form, so its parameters' `changed` signals are cut here, while the
	// rows their slots read still exist.
	disconnectAll();
}

void ParameterForm::setApplyImmediately(bool on)
{
	m_applyImmediately = on;
	// Edits held so far are handed over now, since later ones go straight to their parameters and
	// would leave these waiting.
	if (on)
		apply();
}

QWidget* ParameterForm::editor(const std::string& key) const
{
	for (const Row& row : m_rows)
		if (row.parameter->key() == key)
			return row.editor;
	return nullptr;
}

std::string ParameterForm::valueText(const ParameterBase& parameter) const
{
	Properties block;
	parameter.configuration(&block);
	return block.paramText(parameter.key()).value_or(std::string());
}

ParameterForm::EditorKind ParameterForm::editorKind(const ParameterBase& parameter, const std::string& text)
{
	using namespace PropertiesDetail;
	const int kind = parameter.paramType();
	// A drop-down works with indices, so the current text must be an integer: "2" gives a Choice,
	// while a string parameter holding "linear" falls through to the type tests and ends as Text.
	if (kind == Enumeration || (!parameter.attribute("values").empty() && kind == None))
	{
		long long index = 0;
		if (parseInteger(text, index))
			return EditorKind::Choice;
	}
	if (kind == Checkbox || isParameterOf<bool>(parameter))
		return EditorKind::Flag;
	if (kind == Integer || isParameterOf<int, unsigned, long, unsigned long, long long, unsigned long long, short, unsigned short>(parameter))
		return EditorKind::Integer;
	if (kind == Real || isParameterOf<double, float>(parameter))
		return EditorKind::Real;
	return EditorKind::Text;
}

void ParameterForm::addRow(ParameterBase* parameter)
{
	Row row;
	row.parameter = parameter;
	const std::string text = valueText(*parameter);
	row.kind = editorKind(*parameter, text);
	const size_t index = m_rows.size();
	// Looks the row up by index at each call: a reference would dangle once a later push_back
	// reallocates `m_rows`. The row itself is only added after the switch, so no callback may fire
	// before then.
	auto rowAt = [this, index]() -> const Row& { return m_rows[index]; };

	switch (row.kind)
	{
		case EditorKind::Flag:
		{
			auto* box = new QCheckBox(this);
			connect(box, &QCheckBox::toggled, this, [this, rowAt](bool on) { edited(rowAt(), on ? "1" : "0"); });
			row.editor = box;
			break;
		}
		case EditorKind::Integer:
		{
			auto* spin = new QSpinBox(this);
			const bool isUnsigned = isParameterOf<unsigned, unsigned long, unsigned long long, unsigned short>(*parameter);
			// Set before a value is shown, because a QSpinBox starts with the range 0 to 99 and
			// clamps what lies outside. Unsigned types start at 0 unless "min" says otherwise.
			spin->setRange(int(numberAttribute(*parameter, "min", isUnsigned ? 0 : INT_MIN)), int(numberAttribute(*parameter, "max", INT_MAX)));
			connect(spin, qOverload<int>(&QSpinBox::valueChanged), this,
				[this, rowAt](int value) { edited(rowAt(), PropertiesDetail::formatInteger(value)); });
			row.editor = spin;
			break;
		}
		case EditorKind::Real:
		{
			QDoubleSpinBox* spin = ParameterEditors::realSpinBox([parameter](const char* name) { return parameter->attribute(name); }, this);
			connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
				[this, rowAt](double value) { edited(rowAt(), PropertiesDetail::formatDouble(value)); });
			row.editor = spin;
			break;
		}
		case EditorKind::Choice:
		{
			auto* combo = new QComboBox(this);
			for (const std::string& label : parameter->valueLabels())
				combo->addItem(QString::fromStdString(label));
			// Connected after the items are added: the first addItem selects index 0, which would
			// otherwise count as an edit of a row not yet in `m_rows`.
			connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, rowAt](int value) {
				if (value >= 0)
					edited(rowAt(), PropertiesDetail::formatInteger(value));
			});
			row.editor = combo;
			break;
		}
		case EditorKind::Text:
		{
			auto* line = new QLineEdit(this);
			// Fires on Return or when the focus leaves, so half-typed text is never handed to the
			// parameter.
			connect(line, &QLineEdit::editingFinished, this, [this, rowAt, line]() { edited(rowAt(), line->text().toStdString()); });
			row.editor = line;
			break;
		}
	}
	row.editor->setObjectName(QString::fromStdString(parameter->key()));
	row.editor->setToolTip(QString::fromStdString(parameter->attribute("tooltip")));
	m_layout->addRow(labelOf(*parameter), row.editor);
	m_rows.push_back(row);
	showValue(m_rows.back());
	// Follows changes made elsewhere. During the form's own write it stays quiet, as `edited` and
	// `apply` show the row again themselves once the write is done.
	parameter->changed.connect(this, [this, rowAt]() {
		if (!m_applying)
			showValue(rowAt());
	});
}

void ParameterForm::showValue(const Row& row)
{
	// A held edit takes precedence over the parameter's value, so a change made elsewhere does not
	// wipe what the user has entered but not applied.
	const std::string text = m_pending.paramText(row.parameter->key()).value_or(valueText(*row.parameter));
	// Without the blocker, setting the editor would come back through `edited` as if the user had
	// typed it.
	const QSignalBlocker blocker(row.editor);
	switch (row.kind)
	{
		case EditorKind::Flag:
		{
			bool on = false;
			PropertiesDetail::parseBool(text, on);
			static_cast<QCheckBox*>(row.editor)->setChecked(on);
			break;
		}
		case EditorKind::Integer:
		{
			long long value = 0;
			PropertiesDetail::parseInteger(text, value);
			static_cast<QSpinBox*>(row.editor)->setValue(int(value));
			break;
		}
		case EditorKind::Real:
		{
			double value = 0.0;
			PropertiesDetail::parseDouble(text, value);
			static_cast<QDoubleSpinBox*>(row.editor)->setValue(value);
			break;
		}
		case EditorKind::Choice:
		{
			long long value = -1;
			PropertiesDetail::parseInteger(text, value);
			auto* combo = static_cast<QComboBox*>(row.editor);
			// An index outside the list clears the selection: with three labels, 0 to 2 are
			// selected and 3 gives -1.
			combo->setCurrentIndex(value >= 0 && value < combo->count() ? int(value) : -1);
			break;
		}
		case EditorKind::Text: static_cast<QLineEdit*>(row.editor)->setText(QString::fromStdString(text)); break;
	}
}

bool ParameterForm::applyText(ParameterBase& parameter, const std::string& text)
{
	// Going through the parameter's own reading keeps its conversion rules:
	// text it cannot read leaves the value untouched.
	Properties block;
	block.setParamText(parameter.key(), text);
	const std::string before = valueText(parameter);
	m_applying = true;
	parameter.configure(&block);
	m_applying = false;
	const std::string after = valueText(parameter);
	if (after != before)
		emit parameterApplied(QString::fromStdString(parameter.key()));
	// Text equal to the current value counts as taken although no signal is emitted. For a number
	// at 5, "5" and "7" return true; "abc" leaves 5, which matches neither test, and returns
	// false.
	return after == text || after != before;
}

void ParameterForm::edited(const Row& row, const std::string& text)
{
	if (!m_applyImmediately)
	{
		m_pending.setParamText(row.parameter->key(), text);
		return;
	}
	applyText(*row.parameter, text);
	// Shows what the parameter really holds now, which replaces refused text with the old value.
	showValue(row);
}

int ParameterForm::apply()
{
	int applied = 0;
	// The held edits are moved out first because `showValue` prefers them: left in place, a
	// refused "abc" would stay in the editor instead of giving way to the parameter's value.
	const Properties pending = m_pending;
	m_pending = Properties();
	for (const Row& row : m_rows)
		if (auto text = pending.paramText(row.parameter->key()))
		{
			if (applyText(*row.parameter, *text))
				++applied;
			showValue(row);
		}
	return applied;
}

void ParameterForm::revert()
{
	// Must come before the loop, or each row would show its held edit again.
	m_pending = Properties();
	for (const Row& row : m_rows)
		showValue(row);
}

}    // namespace Talvoren

/*
 * Turns a property tree into a form and the form back into a tree. Configuring copies the tree and
 * walks it recursively, making a row with a path, an editor kind and an editor widget for each
 * key. Reading back walks the same copy and finds each row by its path, so both walks must build
 * paths in the same way. Edits stay in the widgets: the copied tree keeps its original texts and
 * serves as the template for output.
 */
#include "sdk/gui/PropertiesWidget.h"

#include "sdk/core/PropertiesDetail.h"
#include "sdk/gui/ParameterEditors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>
#include <cmath>
#include <limits>

namespace Talvoren {

namespace {

double numberAttribute(const Properties& block, const std::string& key, const char* name, double fallback)
{
	double value = 0.0;
	const std::string text = block.paramAttribute(key, name);
	// Text that doesn't parse, and infinite or NaN values, count as absent, so a "max" of "abc" on
	// an integer row gives INT_MAX.
	if (!text.empty() && PropertiesDetail::parseDouble(text, value) && std::isfinite(value))
		return value;
	return fallback;
}

/// The entries of a "values" attribute: texts separated by '|' or ','.
QStringList choices(const std::string& values)
{
	const QString text = QString::fromStdString(values);
	// A '|' anywhere takes precedence, which lets entries contain commas: "a, b|c" gives "a, b"
	// and "c", while "a, b" alone gives "a" and "b".
	QStringList list = text.split(text.contains('|') ? '|' : ',', Qt::SkipEmptyParts);
	for (QString& entry : list)
		entry = entry.trimmed();
	return list;
}

}    // namespace

PropertiesWidget::PropertiesWidget(QWidget* parent) : QWidget(parent)
{
	auto* layout = new QVBoxLayout(this);
	layout->setContentsMargins(0, 0, 0, 0);
}

PropertiesWidget::~PropertiesWidget() = default;

void PropertiesWidget::configure(const Properties* p)
{
	// Rows are rebuilt from scratch: a new tree may have other keys, and an
	// editor left from the old one would write a key the owner never gave.
	m_rows.clear();
	// The editors are children of m_content, so this deletes them all. The rows hold plain
	// pointers to them and are therefore cleared first.
	delete m_content;
	m_content = new QWidget(this);
	layout()->addWidget(m_content);
	m_tree = p ? *p : Properties();
	auto* form = new QFormLayout(m_content);
	form->setContentsMargins(0, 0, 0, 0);
	addBlock(m_tree, {}, form);
}

void PropertiesWidget::addBlock(const Properties& block, const std::string& prefix, QFormLayout* layout)
{
	// A block's own keys come before its sub-blocks. The prefix grows by one name per level, so
	// key "k" in block "b" inside block "a" gets the path "a/b/k".
	for (const std::string& key : block.paramKeys())
		addRow(block, key, prefix + key, layout);
	for (const Properties* sub : block.subPropertiesList())
	{
		auto* group = new QGroupBox(QString::fromStdString(sub->name()), m_content);
		auto* inner = new QFormLayout(group);
		layout->addRow(group);
		addBlock(*sub, prefix + sub->name() + "/", inner);
	}
}

void PropertiesWidget::addRow(const Properties& block, const std::string& key, const std::string& path, QFormLayout* layout)
{
	using namespace PropertiesDetail;
	const std::string text = block.paramText(key).value_or(std::string());
	const int type = block.paramType(key);
	const std::string values = block.paramAttribute(key, "values");
	long long integer = 0;
	double real = 0.0;
	bool flag = false;
	const bool isInteger = parseInteger(text, integer);
	const bool isReal = parseDouble(text, real);

	Row row;
	row.path = path;
	// A declared type decides first; untyped parameters are judged by their text. With no
	// "values", "3" becomes an integer row, "0.5" a real one and "true" a check box. The test on
	// isReal keeps numeric texts such as "1" from turning into check boxes. An Enumeration whose
	// text is not an integer has no usable index and ends up as a text field.
	if ((type == Enumeration || (type == None && !values.empty())) && isInteger)
		row.kind = EditorKind::Choice;
	else if (type == Checkbox || (type == None && !isReal && parseBool(text, flag)))
		row.kind = EditorKind::Flag;
	else if (type == Integer || (type == None && isInteger))
		row.kind = EditorKind::Integer;
	else if (type == Real || (type == None && isReal))
		row.kind = EditorKind::Real;
	else
		row.kind = EditorKind::Text;

	const QString label = ParameterEditors::rowLabel(block.paramAttribute(key, "label"), key);
	const QString signalPath = QString::fromStdString(path);
	switch (row.kind)
	{
		case EditorKind::Flag:
		{
			auto* box = new QCheckBox(m_content);
			// For a declared Checkbox the condition above stops before parseBool, so the flag has
			// to be read here.
			parseBool(text, flag);
			box->setChecked(flag);
			// Here as in the other cases, the signal is connected after the initial value is set,
			// so filling the form doesn't report an edit.
			connect(box, &QCheckBox::toggled, this, [this, signalPath] { emit parameterChanged(signalPath); });
			row.editor = box;
			break;
		}
		case EditorKind::Integer:
		{
			auto* box = new QSpinBox(m_content);
			// The range must come before the value: a new QSpinBox spans 0 to 99 and would cut 250
			// down to 99. A value outside "min" and "max" is likewise pulled to the nearer limit,
			// and that is what gets written back.
			box->setRange(int(numberAttribute(block, key, "min", INT_MIN)), int(numberAttribute(block, key, "max", INT_MAX)));
			box->setValue(int(std::clamp<long long>(integer, INT_MIN, INT_MAX)));
			connect(box, qOverload<int>(&QSpinBox::valueChanged), this, [this, signalPath] { emit parameterChanged(signalPath); });
			row.editor = box;
			break;
		}
		case EditorKind::Real:
		{
			QDoubleSpinBox* box = ParameterEditors::realSpinBox([&block, &key](const char* name) { return block.paramAttribute(key, name); }, m_content);
			box->setValue(std::isfinite(real) ? real : 0.0);
			connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, signalPath] { emit parameterChanged(signalPath); });
			row.editor = box;
			break;
		}
		case EditorKind::Choice:
		{
			auto* box = new QComboBox(m_content);
			box->addItems(choices(values));
			// An index outside the list moves to its nearest end: with three entries, 7 selects
			// index 2. The inner max keeps the upper bound at 0 for an empty list, since
			// std::clamp needs bounds in order.
			box->setCurrentIndex(int(std::clamp<long long>(integer, 0, std::max(0, box->count() - 1))));
			connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, signalPath] { emit parameterChanged(signalPath); });
			row.editor = box;
			break;
		}
		case EditorKind::Text:
		{
			auto* edit = new QLineEdit(QString::fromStdString(text), m_content);
			// A text field reports when editing ends, by Return or loss of focus, rather than at
			// each keystroke.
			connect(edit, &QLineEdit::editingFinished, this, [this, signalPath] { emit parameterChanged(signalPath); });
			row.editor = edit;
			break;
		}
	}
	row.editor->setObjectName(signalPath);
	layout->addRow(label, row.editor);
	m_rows.push_back(row);
}

std::string PropertiesWidget::valueText(const Row& row) const
{
	using Text = PropertiesDetail::Converter<double>;
	switch (row.kind)
	{
		// Flags are written as digits whatever the original spelling, so "true" comes back as "1".
		case EditorKind::Flag: return static_cast<QCheckBox*>(row.editor)->isChecked() ? "1" : "0";
		case EditorKind::Integer: return std::to_string(static_cast<QSpinBox*>(row.editor)->value());
		case EditorKind::Real: return Text::toText(static_cast<QDoubleSpinBox*>(row.editor)->value());
		case EditorKind::Choice: return std::to_string(static_cast<QComboBox*>(row.editor)->currentIndex());
		case EditorKind::Text: return static_cast<QLineEdit*>(row.editor)->text().toStdString();
	}
	return {};
}

const PropertiesWidget::Row* PropertiesWidget::row(const std::string& path) const
{
	// The result points into m_rows, so it is valid only until the next configure.
	for (const Row& r : m_rows)
		if (r.path == path)
			return &r;
	return nullptr;
}

QWidget* PropertiesWidget::editor(const std::string& path) const
{
	const Row* r = row(path);
	return r ? r->editor : nullptr;
}

void PropertiesWidget::writeBlock(const Properties& source, Properties& target, const std::string& prefix, const PropertiesWidget& form)
{
	for (const std::string& key : source.paramKeys())
	{
		const Row* r = form.row(prefix + key);
		target.setParamText(key, r ? form.valueText(*r) : source.paramText(key).value_or(std::string()));
		// Type zero, an absent default and empty attributes are not written, so the target gains
		// no entries the source lacked.
		if (const int type = source.paramType(key))
			target.setParamType(key, type);
		if (const auto attributes = source.paramAttributes(key); !attributes.empty())
			target.setParamAttributes(key, attributes);
		if (const auto fallback = source.paramDefaultText(key))
			target.setParamDefaultText(key, *fallback);
	}
	for (const Properties* sub : source.subPropertiesList())
		writeBlock(*sub, *target.addSubProperties(sub->name()), prefix + sub->name() + "/", form);
}

void PropertiesWidget::configuration(Properties* p) const
{
	if (p)
		writeBlock(m_tree, *p, {}, *this);
}

}    // namespace Talvoren

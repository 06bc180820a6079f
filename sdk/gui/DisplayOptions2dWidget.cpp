/*
 * Edits a set of 2D display options through a form that works in both directions. A change in a
 * control runs apply(), which writes the whole form into the options and refreshes the display if
 * there is one; a change signalled by the options runs updateGUI(), which sets the controls
 * silently so that it does not start another apply(). Both do nothing while no options are set.
 */
#include "sdk/gui/DisplayOptions2dWidget.h"

#include "sdk/display/DisplayBase.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/gui/QtHelpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>

#include <limits>

namespace Talvoren {

namespace {

QDoubleSpinBox* valueBox(QWidget* parent, double low, double high, int decimals, const char* name)
{
	auto* box = new QDoubleSpinBox(parent);
	box->setObjectName(name);
	box->setRange(low, high);
	box->setDecimals(decimals);
	// Without keyboard tracking the box reports a typed value when the edit is finished, not at
	// each key: typing 150 does not apply 1 and 15 on the way.
	box->setKeyboardTracking(false);
	return box;
}

}    // namespace

DisplayOptions2dWidget::DisplayOptions2dWidget(DisplayOptions2d* options, GUI::DisplayBase* display, QWidget* parent)
    : QWidget(parent)
    , m_display(display)
{
	constexpr double big = 1e12;
	auto* form = new QFormLayout(this);
	m_window = valueBox(this, 1e-9, big, 4, "window");
	m_level = valueBox(this, -big, big, 4, "level");
	m_invert = new QCheckBox(this);
	m_invert->setObjectName("invert");
	m_gamma = valueBox(this, 0.01, 100.0, 2, "gamma");
	m_gamma->setSingleStep(0.1);
	m_alpha = valueBox(this, 0.0, 1.0, 2, "alpha");
	m_alpha->setSingleStep(0.05);
	m_interpolation = new QComboBox(this);
	m_interpolation->setObjectName("interpolation");
	// The position in this list is the value stored in the options, so the order must match their
	// interpolation values: 0 is nearest, 1 is linear.
	m_interpolation->addItems({tr("Nearest"), tr("Linear")});
	m_lookup = new QComboBox(this);
	m_lookup->setObjectName("lookup");
	m_lookup->addItem(tr("Grey"), QString());
	// Each preset's name is stored as item data too, since updateGUI finds the entry by its data
	// and apply() writes that data back.
	for (const std::string& preset : TransferFunction::presets())
		m_lookup->addItem(QString::fromStdString(preset), QString::fromStdString(preset));
	form->addRow(tr("Window"), m_window);
	form->addRow(tr("Level"), m_level);
	form->addRow(tr("Invert"), m_invert);
	form->addRow(tr("Gamma"), m_gamma);
	form->addRow(tr("Opacity"), m_alpha);
	form->addRow(tr("Interpolation"), m_interpolation);
	form->addRow(tr("Lookup"), m_lookup);
	for (QDoubleSpinBox* box : {m_window, m_level, m_gamma, m_alpha})
		connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { apply(); });
	connect(m_invert, &QCheckBox::toggled, this, [this] { apply(); });
	connect(m_interpolation, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { apply(); });
	connect(m_lookup, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { apply(); });
	// This comes last because showing the options needs every control to exist.
	setOptions(options);
}

DisplayOptions2dWidget::~DisplayOptions2dWidget() = default;

void DisplayOptions2dWidget::setOptions(DisplayOptions2d* options)
{
	m_options = options;
	// The stored connection is handed over along with the new options, so that the form follows
	// these and no longer the previous ones.
	QtHelpers::watchSettings(this, this, m_options, m_connection, [this] { updateGUI(); });
}

void DisplayOptions2dWidget::updateGUI()
{
	if (!m_options)
		return;
	QtHelpers::setSilent(m_window, m_options->window());
	QtHelpers::setSilent(m_level, m_options->level());
	QtHelpers::setSilent(m_invert, m_options->invert());
	QtHelpers::setSilent(m_gamma, m_options->gamma());
	QtHelpers::setSilent(m_alpha, m_options->alpha());
	QtHelpers::setSilent(m_interpolation, m_options->interpolation());
	// A custom lookup has no entry: the box then shows none.
	QtHelpers::setSilent(m_lookup, m_lookup->findData(QString::fromStdString(m_options->lookup())));
}

void DisplayOptions2dWidget::apply()
{
	if (!m_options)
		return;
	// Each setter signals only a real change; views fold the requests into one drawing.
	m_options->setWindowLevel(m_window->value(), m_level->value());
	m_options->setInvert(m_invert->isChecked());
	m_options->setGamma(m_gamma->value());
	m_options->setAlpha(m_alpha->value());
	m_options->setInterpolation(m_interpolation->currentIndex());
	// Without a selected entry the options hold a custom lookup, which must survive an edit of
	// another control, such as gamma, so it is not written.
	if (m_lookup->currentIndex() >= 0)
		m_options->setLookup(m_lookup->currentData().toString().toStdString());
	if (m_display)
		m_display->refresh();
}

}    // namespace Talvoren

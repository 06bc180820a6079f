/*
 * Edits a set of 3D display options, with two number boxes that stand either for window and level
 * or for the lowest and highest value. The options hold window and level in both modes;
 * updateGUI() converts them for display and apply() converts them back. Switching the mode
 * therefore changes only the labels and the numbers shown.
 */
#include "sdk/gui/DisplayOptions3dWidget.h"

#include "sdk/display/DisplayBase.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/gui/QtHelpers.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>

namespace Talvoren {

DisplayOptions3dWidget::DisplayOptions3dWidget(GUI::DisplayBase* display, QWidget* parent)
    : QWidget(parent)
    , m_display(display)
{
	constexpr double big = 1e12;
	auto* form = new QFormLayout(this);
	m_firstLabel = new QLabel(this);
	m_secondLabel = new QLabel(this);
	m_first = new QDoubleSpinBox(this);
	m_second = new QDoubleSpinBox(this);
	for (QDoubleSpinBox* box : {m_first, m_second})
	{
		box->setRange(-big, big);
		box->setDecimals(4);
		// A half-typed number must not reach apply(): with a minimum of 100, the 2 of a maximum of
		// 240 would be refused and overwritten.
		box->setKeyboardTracking(false);
		connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { apply(); });
	}
	m_first->setObjectName("first");
	m_second->setObjectName("second");
	m_invert = new QCheckBox(this);
	m_invert->setObjectName("invert");
	connect(m_invert, &QCheckBox::toggled, this, [this] { apply(); });
	m_alpha = new QDoubleSpinBox(this);
	m_alpha->setObjectName("alpha");
	m_alpha->setRange(0.0, 1.0);
	m_alpha->setSingleStep(0.05);
	m_alpha->setKeyboardTracking(false);
	connect(m_alpha, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { apply(); });
	form->addRow(m_firstLabel, m_first);
	form->addRow(m_secondLabel, m_second);
	form->addRow(tr("Invert"), m_invert);
	form->addRow(tr("Opacity"), m_alpha);
	// Sets the label texts; no options are set yet, so the values stay untouched.
	setShowMinMax(false);
	setDataOptions(nullptr);
}

DisplayOptions3dWidget::~DisplayOptions3dWidget() = default;

void DisplayOptions3dWidget::setDataOptions(DisplayOptions3d* options)
{
	m_options = options;
	QtHelpers::watchSettings(this, this, m_options, m_connection, [this] { updateGUI(); });
}

void DisplayOptions3dWidget::setShowMinMax(bool show)
{
	m_showMinMax = show;
	m_firstLabel->setText(show ? tr("Minimum") : tr("Window"));
	m_secondLabel->setText(show ? tr("Maximum") : tr("Level"));
	updateGUI();
}

void DisplayOptions3dWidget::updateGUI()
{
	if (!m_options)
		return;
	const double window = m_options->window(), level = m_options->level();
	// The range lies evenly around the level: window 400 and level 40 give a minimum of -160 and a
	// maximum of 240.
	QtHelpers::setSilent(m_first, m_showMinMax ? level - 0.5 * window : window);
	QtHelpers::setSilent(m_second, m_showMinMax ? level + 0.5 * window : level);
	QtHelpers::setSilent(m_invert, m_options->invert());
	QtHelpers::setSilent(m_alpha, m_options->alpha());
}

void DisplayOptions3dWidget::apply()
{
	if (!m_options)
		return;
	// Both boxes are read before the first setter, because a change signal may run updateGUI and
	// rewrite them halfway through.
	const double a = m_first->value(), b = m_second->value();
	if (m_showMinMax)
	{
		// An empty or reversed range would be no window: it is refused, and the form shows the options again.
		if (b > a)
		{
			// The reverse of updateGUI: -160 and 240 give window 400 and level 40.
			m_options->setWindow(b - a);
			m_options->setLevel(0.5 * (a + b));
		}
	}
	else
	{
		m_options->setWindow(a);
		m_options->setLevel(b);
	}
	m_options->setInvert(m_invert->isChecked());
	m_options->setAlpha(m_alpha->value());
	// A refused range changes nothing in the options and so brings no signal; this call puts the
	// old numbers back.
	updateGUI();
	if (m_display)
		m_display->refresh();
}

}    // namespace Talvoren

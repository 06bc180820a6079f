/*
 * Lets the user pick a sweep's 3D render mode and edit its 3D options below. The constructor fills
 * both controls from the sweep and connects the combo box only afterwards, so the initial
 * selection does not run onModeChosen. Later choices go through that method, which stores the mode
 * in the sweep's SweepDisplayOptions, switches the options editor on or off and refreshes the
 * display.
 */
#include "us/display/SweepDisplayOptions3dWidget.h"

#include "sdk/display/DisplayBase.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>

namespace Talvoren::US {

namespace {

QString translated(const char* text) { return QCoreApplication::translate("SweepDisplayOptions3dWidget", text); }

}    // namespace

SweepDisplayOptions3dWidget::SweepDisplayOptions3dWidget(UltrasoundSweep& sweep, GUI::DisplayBase& display, QWidget* parent)
    : QWidget(parent)
    , m_sweep(sweep)
    , m_display(display)
    , m_mode(new QComboBox(this))
    , m_options3d(new DisplayOptions3dWidget(&display, nullptr))
{
	auto* grid = new QGridLayout(this);
	grid->addWidget(new QLabel(translated("Render Mode:"), this), 0, 0);
	m_mode->addItems({translated("Original"), translated("Mask Zero Image Pixels"), translated("Transfer Function")});
	grid->addWidget(m_mode, 0, 1);
	grid->addWidget(m_options3d, 1, 0, 1, 2);
	m_options3d->setDataOptions(&LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(sweep));
	// The platform keeps no setting for showing the 3D window as its bounds.
	m_options3d->setShowMinMax(false);

	const auto& options = sweep.components().getOrCreate<SweepDisplayOptions>();
	const int mode = static_cast<int>(options.renderMode3d.value());
	// The box index doubles as the enumeration's number, so the item order must follow it. A
	// stored value of 7 shows as entry 0 but stays stored until the selection changes.
	m_mode->setCurrentIndex(mode >= 0 && mode <= 2 ? mode : 0);
	m_options3d->setEnabled(options.renderMode3d.value() == SweepDisplayOptions::RenderMode3d::Fancy);
	connect(m_mode, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) { onModeChosen(index); });
}

SweepDisplayOptions3dWidget::~SweepDisplayOptions3dWidget() = default;

void SweepDisplayOptions3dWidget::onModeChosen(int index)
{
	// Qt reports index -1 when a box loses its selection; that must not be cast into a render
	// mode.
	if (index >= 0 && index <= 2)
		m_sweep.components().getOrCreate<SweepDisplayOptions>().renderMode3d = static_cast<SweepDisplayOptions::RenderMode3d>(index);
	m_options3d->setEnabled(index == 2);
	m_display.refresh();
}

}    // namespace Talvoren::US

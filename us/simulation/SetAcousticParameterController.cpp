/*
 * Lets the user edit the acoustic parameters of one label at a time and then run the algorithm on
 * them. The constructor builds the widgets; init must follow to fill the selectors, connect the
 * slots and subscribe to parameter changes. From then on each edit goes straight into the
 * algorithm's data component through a shared read, change and write step, and labelChanged brings
 * the stored entry back into the boxes. The label selected in the first combo box decides which
 * entry both directions use.
 */
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/SetAcousticParameterController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Signal.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Talvoren::US {

namespace {


}    // namespace

SetAcousticParameterController::SetAcousticParameterController(SetAcousticParametersAlgorithm* algorithm)
	: QWidget(nullptr), AlgorithmController(algorithm), m_form(std::make_unique<Form>()), m_algorithm(algorithm)
{
	if (!algorithm)
	{
		// Without an algorithm no widgets are built. The null m_algorithm then makes init,
		// currentLabel and the slots return before they touch the form.
		Log::log(Log::Error, "", "Error in SetAcousticParameterController: calling constructor with nullptr argument");
		return;
	}
	buildForm();
}

SetAcousticParameterController::~SetAcousticParameterController()
{
	// The subscribed lambda holds `this`, so it must be cut before the widget goes, or a later
	// parameter change would call into a destroyed object. It is unset when init never got as far
	// as subscribing.
	if (m_subscription)
		m_subscription->disconnect();
}

void SetAcousticParameterController::buildForm()
{
	if (objectName().isEmpty())
		setObjectName("SetAcousticParameterController");
	resize(611, 302);
	setWindowTitle(tr("Form"));

	// Widgets get this panel as parent and nested layouts are adopted by the one they are added
	// to, so Qt deletes them all; the form's pointers serve only for access.
	auto* grid = new QGridLayout(this);
	grid->setObjectName("gridLayout_2");

	auto* top = new QHBoxLayout();
	top->setObjectName("horizontalLayout");
	auto* labelText = new QLabel(tr("Label"), this);
	labelText->setObjectName("labelText");
	m_form->labelIndexSelector = new QComboBox(this);
	m_form->labelIndexSelector->setObjectName("labelIndexSelector");
	top->addWidget(labelText);
	top->addWidget(m_form->labelIndexSelector, 1);
	grid->addLayout(top, 0, 0);

	auto* wrapper = new QVBoxLayout();
	wrapper->setObjectName("wrapper");
	wrapper->setContentsMargins(9, 9, 9, 9);
	auto* mediumRow = new QHBoxLayout();
	mediumRow->setObjectName("horizontalLayout_2");
	auto* mediumLabel = new QLabel(tr("Medium"), this);
	mediumLabel->setObjectName("mediumLabel");
	m_form->mediumEnumSelector = new QComboBox(this);
	m_form->mediumEnumSelector->setObjectName("mediumEnumSelector");
	mediumRow->addWidget(mediumLabel);
	mediumRow->addWidget(m_form->mediumEnumSelector, 1);
	wrapper->addLayout(mediumRow);

	auto* values = new QGridLayout();
	values->setObjectName("gridLayout");
	// The box is taken as a reference to the form's pointer, so that the new spin box ends up in
	// the form as well as in the grid.
	const auto addRow = [&](int row, const char* captionName, const char* caption, QDoubleSpinBox*& box, const char* boxName, const char* unitName, const char* unit) {
		auto* captionLabel = new QLabel(tr(caption), this);
		captionLabel->setObjectName(captionName);
		box = new QDoubleSpinBox(this);
		box->setObjectName(boxName);
		auto* unitLabel = new QLabel(tr(unit), this);
		unitLabel->setObjectName(unitName);
		values->addWidget(captionLabel, row, 0);
		values->addWidget(box, row, 1);
		values->addWidget(unitLabel, row, 2);
	};
	addRow(0, "speedOfSoundLabel", "Speed of Sound", m_form->speedOfSoundValueEdit, "speedOfSoundValueEdit", "speedOfSoundUnitLabel", "m/s");
	addRow(1, "ImpedanceLabel", "Impedance", m_form->impedanceValueEdit, "impedanceValueEdit", "impedanceUinitLabel", "g/(cm^2 s)");
	addRow(2, "attenuationLabel", "Attenuation", m_form->attenuationValueEdit, "attenuationValueEdit", "attenuationUnitLabel", "dB/(MHz cm) ");
	// Qt's spin boxes start with two decimals and a maximum of 99.99, so a speed of 1540 would
	// show as 99.99 without the wider range. Decimals come first because the limits are rounded to
	// them. Attenuation keeps the default maximum.
	m_form->speedOfSoundValueEdit->setDecimals(1);
	m_form->speedOfSoundValueEdit->setMaximum(10000);
	m_form->speedOfSoundValueEdit->setSingleStep(10);
	m_form->impedanceValueEdit->setDecimals(0);
	m_form->impedanceValueEdit->setMaximum(1000000);
	m_form->impedanceValueEdit->setSingleStep(1000);
	m_form->attenuationValueEdit->setDecimals(3);
	m_form->attenuationValueEdit->setSingleStep(0.1);
	m_form->defaultValuesButton = new QPushButton(tr("use default values"), this);
	m_form->defaultValuesButton->setObjectName("defaultValuesButton");
	values->addWidget(m_form->defaultValuesButton, 3, 2);
	wrapper->addLayout(values);
	wrapper->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
	grid->addLayout(wrapper, 1, 0);

	m_form->assigPushButton = new QPushButton(tr("Assign to Image"), this);
	m_form->assigPushButton->setObjectName("assigPushButton");
	grid->addWidget(m_form->assigPushButton, 2, 0);
}

void SetAcousticParameterController::init()
{
	if (!m_algorithm)
		return;
	const auto entries = m_algorithm->acousticParametersDataComponent().acousticParameters();
	// The label travels as item data, since its position says nothing about it: with labels 2 and
	// 5, index 1 carries 5.
	for (const auto& [label, entry] : entries)
		m_form->labelIndexSelector->addItem(QString("%1: %2").arg(label).arg(QString::fromUtf8(entry.name.c_str())), label);
	// Media are added in enum order without gaps, because labelChanged and mediumChanged convert
	// directly between combo index and Medium value.
	for (int medium = 0; medium <= lastMedium; ++medium)
		m_form->mediumEnumSelector->addItem(QString::fromStdString(AcousticTissueParameters(static_cast<Medium>(medium)).name));

	// Connected only after both selectors are filled: the first item added to an empty combo box
	// changes its index, and mediumChanged would then store medium 0 in the first label's entry.
	// These string-based connections are matched at run time, so a renamed slot still compiles but
	// no longer connects.
	connect(m_form->labelIndexSelector, SIGNAL(currentIndexChanged(int)), this, SLOT(labelChanged()));
	connect(m_form->mediumEnumSelector, SIGNAL(currentIndexChanged(int)), this, SLOT(mediumChanged()));
	connect(m_form->speedOfSoundValueEdit, SIGNAL(valueChanged(double)), this, SLOT(speedOfSoundChanged()));
	connect(m_form->impedanceValueEdit, SIGNAL(valueChanged(double)), this, SLOT(impedanceChanged()));
	connect(m_form->attenuationValueEdit, SIGNAL(valueChanged(double)), this, SLOT(attenuationChanged()));
	connect(m_form->defaultValuesButton, SIGNAL(pressed()), this, SLOT(useDefaultValuedClicked()));
	connect(m_form->assigPushButton, SIGNAL(pressed()), this, SLOT(assignToImageClicked()));

	// The first label was selected before its signal was connected, so its entry has to be shown
	// by hand.
	labelChanged();
	m_subscription = m_algorithm->acousticParametersDataComponent().parameterChanged.connect([this](ParameterBase*) { labelChanged(); });
}

// Gives a label only if the component holds an entry for it, which is why labelChanged and edit
// may dereference their lookup unchecked. An empty selector has invalid item data and gives
// nothing.
std::optional<int> SetAcousticParameterController::currentLabel() const
{
	if (!m_algorithm || m_form->labelIndexSelector == nullptr)
		return std::nullopt;
	const QVariant data = m_form->labelIndexSelector->currentData();
	bool ok = false;
	const int label = data.toInt(&ok);
	if (!data.isValid() || !ok || !m_algorithm->acousticParametersDataComponent().acousticParameters(label))
		return std::nullopt;
	return label;
}

void SetAcousticParameterController::labelChanged()
{
	const auto label = currentLabel();
	if (!label)
		return;
	const AcousticTissueParameters entry = *m_algorithm->acousticParametersDataComponent().acousticParameters(*label);
	// Showing an entry must not store it: the boxes round and clamp what they show.
	const QSignalBlocker blockMedium(m_form->mediumEnumSelector);
	// The blockers last until the function returns and cover all four editors, since each one's
	// slot would write to the entry being shown.
	const QSignalBlocker blockSpeed(m_form->speedOfSoundValueEdit);
	const QSignalBlocker blockImpedance(m_form->impedanceValueEdit);
	const QSignalBlocker blockAttenuation(m_form->attenuationValueEdit);
	m_form->mediumEnumSelector->setCurrentIndex(static_cast<int>(entry.medium));
	m_form->speedOfSoundValueEdit->setValue(entry.speedOfSound);
	m_form->impedanceValueEdit->setValue(entry.impedance);
	m_form->attenuationValueEdit->setValue(entry.attenuation);
}

// Changes one part of the selected entry and keeps the rest: the entry is copied out, altered by
// `change` and stored whole. Does nothing when no valid label is selected.
template <typename Change>
void SetAcousticParameterController::edit(Change change)
{
	const auto label = currentLabel();
	if (!label)
		return;
	// A reference in spite of its name, so the edit reaches the algorithm's own component at once,
	// before anything is assigned to the image.
	AcousticParametersDataComponent& copy = m_algorithm->acousticParametersDataComponent();
	AcousticTissueParameters entry = *copy.acousticParameters(*label);
	change(entry);
	copy.setAcousticParameters(*label, std::move(entry));
}

void SetAcousticParameterController::mediumChanged()
{
	// Only the medium changes here; speed, impedance and attenuation keep their values until the
	// defaults are asked for.
	edit([this](AcousticTissueParameters& entry) { entry.medium = static_cast<Medium>(m_form->mediumEnumSelector->currentIndex()); });
}

void SetAcousticParameterController::speedOfSoundChanged()
{
	edit([this](AcousticTissueParameters& entry) { entry.speedOfSound = static_cast<float>(m_form->speedOfSoundValueEdit->value()); });
}

void SetAcousticParameterController::impedanceChanged()
{
	edit([this](AcousticTissueParameters& entry) { entry.impedance = static_cast<float>(m_form->impedanceValueEdit->value()); });
}

void SetAcousticParameterController::attenuationChanged()
{
	edit([this](AcousticTissueParameters& entry) { entry.attenuation = static_cast<float>(m_form->attenuationValueEdit->value()); });
}

void SetAcousticParameterController::useDefaultValuedClicked()
{
	// The whole entry is rebuilt from its medium, so its name is replaced along with the three
	// numbers.
	edit([](AcousticTissueParameters& entry) { entry = AcousticTissueParameters(entry.medium); });
}

void SetAcousticParameterController::assignToImageClicked()
{
	if (!m_algorithm)
		return;
	// Cleared before the run, so that a message from an earlier failure does not outlast a run
	// that succeeds.
	clearPanelFailure(this);
	if (const PanelRun run = computeFromPanel(*m_algorithm); run.failed())
		showPanelFailure(this, mainWindowBase(), "Could not assign the parameters: " + run.reason);
}

}    // namespace Talvoren::US

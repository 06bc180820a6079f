/*
 * Drives the panel for registering an ultrasound sweep or image set to a volume. The form is built
 * in the constructor and filled from the algorithm in init, which has to run before the other
 * slots are useful. Some edits go straight to the algorithm through their slots; the rest wait
 * until updatePars copies them, just before a run or an advanced preparation. Advanced mode
 * prepares one sub-algorithm and shows it either through the optimiser dialog or as an embedded
 * panel, and the members m_advancedRegistration and m_advancedController decide what Compute may
 * run. A successful run ends in a status line and, if a results list is open, an entry there.
 */
#include "us/registration/UltrasoundRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/RegistrationResults.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SweepRegPenaltyWidget.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace Talvoren::US {

namespace {

constexpr const char* kCategory = "US.UltrasoundRegistrationController";

// Looks the text up under one fixed context name, so translations for this panel must be filed
// under exactly that name; text without a translation comes back as given.
QString panelText(const char* text)
{
	return QCoreApplication::translate("UltrasoundRegistrationController", text);
}

// Finds the tab by its displayed text and stops at the first match. The names passed in must
// therefore equal the untranslated labels that init gives to addTab. A missing tab is logged only
// when it should be shown, because hiding a tab that was never added is normal, for example
// "Landmarks" when the algorithm has none.
void setTabVisibleByName(QTabWidget* tabs, const std::string& name, bool visible)
{
	for (int i = 0; i < tabs->count(); ++i)
		if (tabs->tabText(i) == QString::fromStdString(name))
		{
			tabs->setTabVisible(i, visible);
			return;
		}
	if (visible)
		Log::log(3, kCategory, "Tab '" + name + "' not found");
}

// Counts only annotations whose object is a GlPoint, so other kinds of annotation on the same data
// do not disturb the comparison of counts in startPointCorrespondences.
int pointCount(MainWindowBase& window, const Data* data)
{
	int n = 0;
	for (InteractiveObject* annotation : window.annotationModel().getAnnotations(data))
		if (dynamic_cast<GlPoint*>(annotation->object()))
			++n;
	return n;
}

}    // namespace

// Plain pointers to the widgets of the panel. Widgets belong to their Qt parents, up to the panel
// itself, so this struct deletes nothing and must not be used once the panel's children are gone.
struct UltrasoundRegistrationController::Form
{
	QVBoxLayout* verticalLayout_2 = nullptr;
	QGroupBox* groupBox_2 = nullptr;
	QDoubleSpinBox* doubleSpinBoxVolSpacing = nullptr;
	QSpinBox* spinBoxSweepSpacing = nullptr;
	QGroupBox* groupBox = nullptr;
	// One checkable row per pass. Row order carries meaning: updatePars turns row i into bit 1 <<
	// i.
	QListWidget* listWidget = nullptr;
	QCheckBox* checkBoxUsMoving = nullptr;
	QCheckBox* checkBoxSliceBased = nullptr;
	QCheckBox* checkBoxProbeComp = nullptr;
	QCheckBox* checkBoxOutput = nullptr;
	QCheckBox* checkBoxOptimGatingOffset = nullptr;
	QComboBox* initializationCombobox = nullptr;
	QLabel* weightingLabel = nullptr;
	// Rows are added by init, each holding its weighting bit under Qt::UserRole; the list stays
	// empty and hidden when there is no sweep.
	QListWidget* weightingModeList = nullptr;
	QGroupBox* groupBoxWeight = nullptr;
	// Holds one settings editor per weight type, added by init and shown or hidden by
	// onWeightingModeChanged.
	QTabWidget* tabWidget = nullptr;
	QLabel* weightingCombinationModeLabel = nullptr;
	QComboBox* weightingCombinationModeCombobox = nullptr;
	QGroupBox* groupBoxProbeComp = nullptr;
	QSlider* horizontalSliderAmp = nullptr;
	QLabel* labelAmp = nullptr;
	QCheckBox* checkBoxPropagation = nullptr;
	QSlider* horizontalSliderProp = nullptr;
	QLabel* labelProp = nullptr;
	QHBoxLayout* horizontalLayout_3 = nullptr;
	QCheckBox* checkBoxAdvanced = nullptr;
	QPushButton* pushButtonCompute = nullptr;
	// Stays hidden until onAdvanced prepares an ImageRegistration, and leaveAdvanced hides it
	// again.
	QWidget* advancedWidget = nullptr;
	PropertiesWidget* advancedProperties = nullptr;
	QCheckBox* showOptimizerSettingsCheckbox = nullptr;

	// Creates the widgets from top to bottom and adds six entries to verticalLayout_2: resolution,
	// mode, weighting, probe compression, the button row and the advanced block. init counts back
	// from the end of this layout, so adding or moving entries after the button row shifts where
	// the penalties appear.
	void build(QWidget* panel)
	{
		// A name set on the panel beforehand is kept.
		if (panel->objectName().isEmpty())
			panel->setObjectName("UltrasoundRegistrationController");
		panel->setWindowTitle(panelText("UltrasoundRegistrationController"));
		panel->resize(433, 629);
		// Sets the object name and hands the same pointer back with its own type, so creation and
		// naming fit in one expression.
		auto named = [](auto* w, const char* name) {
			w->setObjectName(name);
			return w;
		};
		auto rightLabel = [&](const char* name, const char* text, QWidget* parent) {
			auto* l = named(new QLabel(panelText(text), parent), name);
			l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
			return l;
		};
		verticalLayout_2 = named(new QVBoxLayout(panel), "verticalLayout_2");

		groupBox_2 = named(new QGroupBox(panelText("Resolution"), panel), "groupBox_2");
		auto* resolution = named(new QHBoxLayout(groupBox_2), "horizontalLayout");
		resolution->addWidget(rightLabel("label", "Volume Spacing:", groupBox_2));
		doubleSpinBoxVolSpacing = named(new QDoubleSpinBox(groupBox_2), "doubleSpinBoxVolSpacing");
		doubleSpinBoxVolSpacing->setDecimals(2);
		doubleSpinBoxVolSpacing->setRange(0.01, 9.99);
		doubleSpinBoxVolSpacing->setSingleStep(0.1);
		doubleSpinBoxVolSpacing->setValue(1.0);
		doubleSpinBoxVolSpacing->setSuffix(panelText(" mm"));
		resolution->addWidget(doubleSpinBoxVolSpacing);
		resolution->addWidget(rightLabel("label_2", "Ultrasound:", groupBox_2));
		spinBoxSweepSpacing = named(new QSpinBox(groupBox_2), "spinBoxSweepSpacing");
		// The range has to come before the value: a QSpinBox stops at 99 by default, so setting
		// 100 first would leave 99 in the box.
		spinBoxSweepSpacing->setRange(10, 100);
		spinBoxSweepSpacing->setSingleStep(5);
		spinBoxSweepSpacing->setValue(100);
		spinBoxSweepSpacing->setSuffix(panelText(" %"));
		resolution->addWidget(spinBoxSweepSpacing);
		verticalLayout_2->addWidget(groupBox_2);

		groupBox = named(new QGroupBox(panelText("Mode"), panel), "groupBox");
		auto* modeRows = named(new QVBoxLayout(groupBox), "vboxLayout");
		auto* passes = named(new QHBoxLayout(), "horizontalLayout_2");
		modeRows->addLayout(passes);
		listWidget = named(new QListWidget(groupBox), "listWidget");
		listWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
		passes->addWidget(listWidget);
		auto* checks = named(new QVBoxLayout(), "verticalLayout");
		passes->addLayout(checks);
		checkBoxUsMoving = named(new QCheckBox(panelText("Ultrasound is Moving"), groupBox), "checkBoxUsMoving");
		checkBoxSliceBased = named(new QCheckBox(panelText("Slice-based"), groupBox), "checkBoxSliceBased");
		checkBoxProbeComp = named(new QCheckBox(panelText("Probe Compression"), groupBox), "checkBoxProbeComp");
		checkBoxOutput = named(new QCheckBox(panelText("Output Pre-processed Volumes"), groupBox), "checkBoxOutput");
		checkBoxOptimGatingOffset = named(new QCheckBox(panelText("Optimize Gating Phase Offset"), groupBox), "checkBoxOptimGatingOffset");
		for (QCheckBox* c : {checkBoxUsMoving, checkBoxSliceBased, checkBoxProbeComp, checkBoxOutput, checkBoxOptimGatingOffset})
			checks->addWidget(c);
		auto* initRow = named(new QHBoxLayout(), "hboxLayout");
		modeRows->addLayout(initRow);
		initRow->addWidget(named(new QLabel(panelText("Initialization"), groupBox), "label_4"));
		initializationCombobox = named(new QComboBox(groupBox), "initializationCombobox");
		initRow->addWidget(initializationCombobox);
		auto* weightRow = named(new QHBoxLayout(), "horizontalLayout_4");
		modeRows->addLayout(weightRow);
		weightingLabel = named(new QLabel(panelText("Weight Type"), groupBox), "weightingLabel");
		weightRow->addWidget(weightingLabel);
		weightingModeList = named(new QListWidget(groupBox), "weightingModeList");
		weightingModeList->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
		// These height limits hold only while the list is empty; init sets an exact height as soon
		// as there are rows.
		weightingModeList->setMinimumSize(0, 25);
		weightingModeList->setMaximumSize(16777215, 100);
		weightRow->addWidget(weightingModeList);
		verticalLayout_2->addWidget(groupBox);

		groupBoxWeight = named(new QGroupBox(panelText("Weighting"), panel), "groupBoxWeight");
		auto* weightLayout = named(new QVBoxLayout(groupBoxWeight), "gridLayout");
		tabWidget = named(new QTabWidget(groupBoxWeight), "tabWidget");
		weightLayout->addWidget(tabWidget);
		auto* combination = named(new QHBoxLayout(), "weightingCombinationModeLayout");
		weightLayout->addLayout(combination);
		weightingCombinationModeLabel = named(new QLabel(panelText("Combination Mode"), groupBoxWeight), "weightingCombinationModeLabel");
		combination->addWidget(weightingCombinationModeLabel);
		weightingCombinationModeCombobox = named(new QComboBox(groupBoxWeight), "weightingCombinationModeCombobox");
		combination->addWidget(weightingCombinationModeCombobox);
		verticalLayout_2->addWidget(groupBoxWeight);

		groupBoxProbeComp = named(new QGroupBox(panelText("Probe Compression"), panel), "groupBoxProbeComp");
		auto* grid = named(new QGridLayout(groupBoxProbeComp), "gridLayout1");
		grid->addWidget(rightLabel("label_3", "Amplitude", groupBoxProbeComp), 0, 0);
		horizontalSliderAmp = named(new QSlider(Qt::Horizontal, groupBoxProbeComp), "horizontalSliderAmp");
		horizontalSliderAmp->setRange(0, 100);
		horizontalSliderAmp->setValue(10);
		grid->addWidget(horizontalSliderAmp, 0, 1);
		// The text repeats the slider's start value by hand, because the connection that keeps the
		// label in step is made later, in the constructor.
		labelAmp = named(new QLabel("10", groupBoxProbeComp), "labelAmp");
		grid->addWidget(labelAmp, 0, 2);
		checkBoxPropagation = named(new QCheckBox(panelText("Propagation"), groupBoxProbeComp), "checkBoxPropagation");
		checkBoxPropagation->setChecked(true);
		grid->addWidget(checkBoxPropagation, 1, 0);
		horizontalSliderProp = named(new QSlider(Qt::Horizontal, groupBoxProbeComp), "horizontalSliderProp");
		horizontalSliderProp->setRange(-50, 50);
		horizontalSliderProp->setValue(0);
		grid->addWidget(horizontalSliderProp, 1, 1);
		labelProp = named(new QLabel("0", groupBoxProbeComp), "labelProp");
		grid->addWidget(labelProp, 1, 2);
		verticalLayout_2->addWidget(groupBoxProbeComp);

		horizontalLayout_3 = named(new QHBoxLayout(), "horizontalLayout_3");
		checkBoxAdvanced = named(new QCheckBox(panelText("Advanced"), panel), "checkBoxAdvanced");
		pushButtonCompute = named(new QPushButton(panelText("Compute"), panel), "pushButtonCompute");
		horizontalLayout_3->addWidget(checkBoxAdvanced);
		horizontalLayout_3->addWidget(pushButtonCompute);
		verticalLayout_2->addLayout(horizontalLayout_3);

		advancedWidget = named(new QWidget(panel), "advancedWidget");
		auto* advancedLayout = named(new QVBoxLayout(advancedWidget), "verticalLayout_3");
		advancedLayout->setContentsMargins(0, 0, 0, 0);
		advancedProperties = named(new PropertiesWidget(advancedWidget), "advancedProperties");
		advancedLayout->addWidget(advancedProperties);
		showOptimizerSettingsCheckbox = named(new QCheckBox(panelText("Show Optimizer Settings"), advancedWidget), "showOptimizerSettingsCheckbox");
		advancedLayout->addWidget(showOptimizerSettingsCheckbox);
		verticalLayout_2->addWidget(advancedWidget);

		// Made after the box was checked, so nothing fires here; slider and label start enabled,
		// which already agrees with the checked box.
		QObject::connect(checkBoxPropagation, &QCheckBox::toggled, horizontalSliderProp, &QWidget::setEnabled);
		QObject::connect(checkBoxPropagation, &QCheckBox::toggled, labelProp, &QWidget::setEnabled);
	}
};

// Does only what needs neither the main window nor the algorithm's settings; those are read in
// init. The algorithm pointer is kept a second time with its concrete type, since the code here
// calls members of the registration itself.
UltrasoundRegistrationController::UltrasoundRegistrationController(UltrasoundRegistrationAlgorithm* algorithm)
	: AlgorithmController(algorithm), m_ui(std::make_unique<Form>()), m_alg(algorithm)
{
	m_ui->build(this);
	// The numbers stored with the entries are the values written to p_initializationMode, so the
	// order of entries may change but their data may not. Entry 0 is also what init falls back to
	// when the algorithm holds a value that is not listed.
	m_ui->initializationCombobox->addItem("None", 0);
	m_ui->initializationCombobox->addItem("Prediction Maps", 1);
	m_ui->initializationCombobox->addItem("DISA Global", 2);
	m_ui->weightingCombinationModeCombobox->addItem("Multiplication", 0);
	m_ui->weightingCombinationModeCombobox->addItem("Weighted Geometric Mean", 1);
	m_ui->weightingCombinationModeCombobox->addItem("Weighted Arithmetic Mean", 2);
	m_ui->advancedWidget->hide();
	connect(m_ui->horizontalSliderAmp, &QSlider::valueChanged, m_ui->labelAmp, qOverload<int>(&QLabel::setNum));
	connect(m_ui->horizontalSliderProp, &QSlider::valueChanged, m_ui->labelProp, qOverload<int>(&QLabel::setNum));
	connect(m_ui->checkBoxOutput, &QCheckBox::toggled, this, &UltrasoundRegistrationController::onAlgorithmModeChanged);
	connect(m_ui->listWidget, &QListWidget::itemChanged, this, &UltrasoundRegistrationController::onAlgorithmModeChanged);
}

// Tears down in order: the dialog, then the embedded panel, then the penalties, all while the form
// and the algorithm pointer can still be used.
UltrasoundRegistrationController::~UltrasoundRegistrationController()
{
	delete m_optimizationDialog;
	if (m_advancedController)
	{
		// The embedded panel works on a sub-algorithm of this registration:
		// it goes with this panel, out of the window's panel area first.
		MainWindowBase* window = mainWindowBase();
		// removeController returning false means the window did not take the panel out, so it is
		// deleted here instead; with true it must not be deleted a second time.
		if (!window || !window->removeController(m_advancedController))
			delete m_advancedController;
		m_advancedController = nullptr;
	}
	// The penalties let go of their providers while the registration exists.
	m_penaltyWidget.reset();
}

// Prefers the title shown on the surrounding frame, which may have been overridden, and uses the
// algorithm's factory name when there is no frame.
QString UltrasoundRegistrationController::panelTitle() const
{
	if (DefaultControllerDecorator* frame = getDecorator())
		return frame->title();
	return QString::fromStdString(m_alg->factoryInfo().name);
}

void UltrasoundRegistrationController::redraw()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

// Loads the form first and connects most slots afterwards, so that filling in the widgets does not
// write half-loaded values back to the algorithm. The last steps then bring up point
// correspondences, the deformation listener and the state of the Compute button, which depend on
// everything before them.
void UltrasoundRegistrationController::init()
{
	Form& ui = *m_ui;
	// 1. Penalties, above the row with "Advanced" and "Compute".
	m_penaltyWidget.reset();
	m_penaltyWidget = std::make_unique<SweepRegPenaltyWidget>(mainWindowBase(), m_alg);
	// The layout holds six entries at this point, so 6 - 2 = 4 puts the penalties before the
	// button row at index 4. The earlier reset matters for a repeated call, since an old penalty
	// widget still in the layout would raise the count.
	ui.verticalLayout_2->insertWidget(ui.verticalLayout_2->count() - 2, m_penaltyWidget.get());

	// 2. The form from the algorithm, without running any slot.
	ui.doubleSpinBoxVolSpacing->setValue(m_alg->targetVolumeSpacing());
	ui.spinBoxSweepSpacing->setValue(m_alg->relativeSweepSpacing());
	ui.checkBoxUsMoving->setChecked(m_alg->ultrasoundIsMoving());
	ui.checkBoxSliceBased->setChecked(m_alg->sliceBased());
	ui.checkBoxProbeComp->setChecked(m_alg->probeCompression());
	ui.groupBoxProbeComp->setVisible(m_alg->probeCompression());
	ui.checkBoxOptimGatingOffset->setVisible(m_alg->inputSupportsGatingOffsetOptimization());
	ui.checkBoxOptimGatingOffset->setChecked(m_alg->optimizeGatingOffset());
	// Both lists show what the algorithm holds: an entry left at its first
	// item would be written back over a configured initialisation by Compute.
	auto loadCombo = [](QComboBox* box, int value) {
		// findData gives -1 for a value that is not in the list, and the box then shows its first
		// entry.
		const int index = box->findData(value);
		QtHelpers::setSilent(box, index >= 0 ? index : 0);
	};
	loadCombo(ui.initializationCombobox, m_alg->p_initializationMode);
	loadCombo(ui.weightingCombinationModeCombobox, m_alg->p_weightingCombinationMode);

	// 3./4. Weight types exist only for sweeps.
	if (!m_alg->sweep())
		ui.checkBoxSliceBased->setEnabled(false);
	else
	{
		// Adds a checkable row and an editor tab under the same label. The row keeps the weighting
		// bit as user data, and the tab is later found again by that label. The editor pointer is
		// passed by reference so that the matching member is filled; it stays null for a type that
		// is not offered.
		auto addWeightType = [&](const char* name, int bit, PropertiesWidget*& editor) {
			auto* item = new QListWidgetItem(name, ui.weightingModeList);
			item->setData(Qt::UserRole, bit);
			item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
			item->setCheckState(Qt::Unchecked);
			editor = new PropertiesWidget(this);
			if (QLayout* layout = editor->layout())
				layout->setContentsMargins(10, 10, 10, 10);
			ui.tabWidget->addTab(editor, name);
		};
		addWeightType("Segmentation", UltrasoundRegistrationAlgorithm::SegmentationWeighting, m_segmentationWidget);
		// Weights on one structure leave only what that structure fixes: a
		// bone that is nearly a plane holds the depth and two tilts, not the
		// slide along it nor the turn about its normal.
		ui.weightingModeList->item(ui.weightingModeList->count() - 1)
		    ->setToolTip(panelText("Weights the voxels near what the model segments (the plug-in's bone labels: the bone). It helps "
		                           "where that structure alone holds the pose, a bone with relief; on a bone that is nearly a plane, "
		                           "keep the rest in play (Strength below 1 or a larger Max distance), or it slides along the bone."));
		if (m_alg->hasLandmarks())
			addWeightType("Landmarks", UltrasoundRegistrationAlgorithm::LandmarkWeighting, m_landmarkWidget);
	}
	ui.tabWidget->setCurrentIndex(-1);

	// 5.-8. The weight types the algorithm uses.
	connect(ui.weightingModeList, &QListWidget::itemChanged, this, &UltrasoundRegistrationController::onWeightingModeChanged);
	{
		// Without the blocker, each check change would run onWeightingModeChanged, which rebuilds
		// p_weightingMode from the boxes. With both bits stored, checking the first row would
		// store only the first bit, and the second row would then be loaded as unchecked.
		const QSignalBlocker blocker(ui.weightingModeList);
		for (int i = 0; i < ui.weightingModeList->count(); ++i)
		{
			QListWidgetItem* item = ui.weightingModeList->item(i);
			item->setCheckState((item->data(Qt::UserRole).toInt() & m_alg->p_weightingMode) ? Qt::Checked : Qt::Unchecked);
		}
	}
	if (const int n = ui.weightingModeList->count(); n > 0)
	{
		// Sizes the list to show all rows without scrolling: with a row hint of 18 pixels and two
		// rows the height is 18 * 2 + 3 = 39. The hint is read from row 0, hence the check that a
		// row exists.
		ui.weightingModeList->setFixedHeight(ui.weightingModeList->sizeHintForRow(0) * n + 3);
		ui.weightingModeList->verticalScrollBar()->setEnabled(false);
		ui.weightingModeList->verticalScrollBar()->hide();
		ui.weightingModeList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
	}
	// With no weighting in use the group is only hidden; otherwise the slot is called by hand,
	// because the blocked loading above skipped it and the editors are still empty.
	if (m_alg->p_weightingMode < 1)
		ui.groupBoxWeight->hide();
	else
		onWeightingModeChanged();
	if (ui.weightingModeList->count() == 0)
	{
		ui.weightingModeList->hide();
		ui.weightingLabel->hide();
	}

	// 9. Connections.
	connect(ui.initializationCombobox, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { onInitializationChanged(); });
	connect(ui.weightingCombinationModeCombobox, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
		const QVariant data = m_ui->weightingCombinationModeCombobox->itemData(index, Qt::UserRole);
		if (data.isValid())
			m_alg->p_weightingCombinationMode = data.toInt();
	});
	connect(ui.checkBoxProbeComp, &QCheckBox::toggled, this, &UltrasoundRegistrationController::onProbeComp);
	connect(ui.pushButtonCompute, &QPushButton::clicked, this, &UltrasoundRegistrationController::onCompute);
	connect(ui.checkBoxAdvanced, &QCheckBox::toggled, this, &UltrasoundRegistrationController::onAdvanced);
	connect(ui.horizontalSliderAmp, &QSlider::valueChanged, this, &UltrasoundRegistrationController::onProbeCompParChanged);
	connect(ui.horizontalSliderProp, &QSlider::valueChanged, this, &UltrasoundRegistrationController::onProbeCompParChanged);
	connect(ui.checkBoxPropagation, &QCheckBox::toggled, this, &UltrasoundRegistrationController::onPropagation);

	// 10./11. The optimiser dialog and the advanced editor.
	delete m_optimizationDialog;
	m_optimizationDialog = new OptimizationDialog(mainWindowBase());
	// The box is checked while the dialog is open, so closing the dialog toggles it off, and the
	// box's own handler then releases the Compute button.
	connect(m_optimizationDialog, &QDialog::finished, ui.showOptimizerSettingsCheckbox, &QCheckBox::toggle);
	connect(m_optimizationDialog, &OptimizationDialog::run, this, &UltrasoundRegistrationController::onCompute);
	ui.advancedProperties->setContentsMargins(0, 0, 0, 0);
	connect(ui.advancedProperties, &PropertiesWidget::parameterChanged, this, [this] {
		Properties tree;
		// The values are nested under "advanced" because p_advanced is configured from the
		// enclosing tree; onAdvanced looks for the same key when it fills this editor.
		m_ui->advancedProperties->configuration(tree.addSubProperties("advanced"));
		m_alg->p_advanced.configure(&tree);
	});
	connect(ui.showOptimizerSettingsCheckbox, &QCheckBox::toggled, this, [this](bool checked) {
		if (m_optimizationDialog)
			m_optimizationDialog->setVisible(checked);
		// An embedded panel runs the sub-algorithm itself: no full computation meanwhile.
		m_ui->pushButtonCompute->setEnabled(!checked && !m_advancedController);
	});

	// 12. Passes.
	{
		const QSignalBlocker blocker(ui.listWidget);
		const int mode = int(m_alg->mode().value());
		// The bits must stay 1, 2, 4 in row order, since updatePars recomputes them from the row
		// number. A stored mode of 5 checks rows 0 and 2, and reading those back gives 1 + 4 = 5.
		const std::pair<const char*, int> passes[] = {{"Translation Search", 1}, {"Local Rigid", 2}, {"Local Affine", 4}};
		for (const auto& [name, bit] : passes)
		{
			auto* item = new QListWidgetItem(name, ui.listWidget);
			item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
			item->setCheckState((mode & bit) ? Qt::Checked : Qt::Unchecked);
		}
	}

	// 13./14.
	startPointCorrespondences();
	connectDeformation();
	if (ParametricDeformation* deformation = m_alg->deformation())
		onDeformationEvent(DeformationEvent{deformation, DeformationEvent::ValuesChanged});

	// 15.
	onAlgorithmModeChanged();
}

// Opens a point correspondence algorithm when the volume carries points and an ultrasound volume
// with the same number of points can be found or made. Each early return leaves the registration
// as it was: no window, no points on the volume, no matching partner, or no compounded volume.
void UltrasoundRegistrationController::startPointCorrespondences()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	const int n = pointCount(*window, m_alg->volume());
	if (n == 0)
		return;
	Data* partner = nullptr;
	// Takes the first match in the order of the data model; only single ultrasound volumes whose
	// number of points equals that on the registration volume qualify.
	for (Data* d : window->dataModel().data())
		if (dynamic_cast<SharedImageSet*>(d) && d->kind() == Data::SingleVolume && d->modality() == Data::Ultrasound && pointCount(*window, d) == n)
		{
			partner = d;
			break;
		}
	if (!partner)
	{
		// Second chance: the points may be filed under no data set. If their number also fits, the
		// sweep is compounded into a volume, that volume joins the data model, and the points are
		// moved onto it.
		if (pointCount(*window, nullptr) != n)
			return;
		std::unique_ptr<SharedImageSet> compounded = m_alg->compoundSweep();
		if (!compounded)
			return;
		// The data model takes ownership here; partner is a plain pointer to the volume it now
		// holds.
		partner = window->dataModel().add(std::move(compounded));
		AnnotationModel& annotations = window->annotationModel();
		for (InteractiveObject* annotation : annotations.getAnnotations(nullptr))
			if (annotations.remove(annotation, false))
				annotations.add(annotation, partner);
	}
	// The order is fixed as ultrasound first and registration volume second, and the same pair is
	// stored in the factory info below.
	DataList pair;
	pair.add(partner);
	pair.add(m_alg->volume());
	if (std::unique_ptr<Algorithm> correspondences = FactoryRegistry::get().instantiateAlgorithm("GL.PointCorr", pair))
	{
		correspondences->setFactoryInfo({"GL.PointCorr", correspondences->factoryInfo().name, pair});
		window->addAlgorithm(std::move(correspondences));
	}
	window->selectData(m_alg->factoryInfo().data);
}

// Registers this panel for changes made to the deformation elsewhere. Disconnecting first leaves
// one listener per deformation however often init and onProbeComp come through here.
void UltrasoundRegistrationController::connectDeformation()
{
	auto* deformation = dynamic_cast<Deformation*>(m_alg->deformation());
	if (!deformation)
		return;
	deformation->notifyListeners.disconnect(this);
	deformation->notifyListeners.connect(this, [this](DeformationEvent event) { onDeformationEvent(event); });
}

// Carries values from the deformation to the form, the opposite way to onProbeCompParChanged.
// Events from anything but a ParametricDeformation, and deformations without parameters, are
// ignored; with a single parameter the propagation slider shows 0.
void UltrasoundRegistrationController::onDeformationEvent(const DeformationEvent& event)
{
	const auto* deformation = dynamic_cast<const ParametricDeformation*>(event.deformation);
	if (!deformation)
		return;
	std::vector<double> values;
	deformation->parameters(values);
	if (values.empty())
		return;
	const int a = int(values[0] + 0.5);
	const int p = values.size() >= 2 ? int(values[1] + 0.5) : 0;
	// The sliders are set silently, since their change signal would push the values straight back
	// into the deformation. The labels listen to that same signal, which is why they are set by
	// hand below.
	QtHelpers::setSilent(m_ui->horizontalSliderAmp, a);
	QtHelpers::setSilent(m_ui->horizontalSliderProp, p);
	m_ui->labelAmp->setNum(a);
	m_ui->labelProp->setNum(p);
}

// Order matters when switching off: the listener is removed while the algorithm still gives access
// to the deformation. When switching on, the restriction to the amplitude comes first, then the
// slider values are applied, and only then is the listener connected, so this first update does
// not come back as an event.
void UltrasoundRegistrationController::onProbeComp(bool flag)
{
	if (!flag)
		if (auto* deformation = dynamic_cast<Deformation*>(m_alg->deformation()))
			deformation->notifyListeners.disconnect(this);
	// The kind of deformation made next depends on slice-based mode.
	m_alg->setSliceBased(m_ui->checkBoxSliceBased->isChecked());
	m_alg->setProbeCompression(flag);
	m_ui->groupBoxProbeComp->setVisible(flag);
	if (!flag)
	{
		redraw();
		return;
	}
	if (!m_ui->checkBoxPropagation->isChecked())
		if (auto* probe = dynamic_cast<GlProbeDeformation*>(m_alg->deformation()))
			probe->setUsedParameters({"Radial amplitude"});
	onProbeCompParChanged();
	connectDeformation();
}

// Passes amplitude and propagation in this order, the same order onDeformationEvent reads them in.
// Without a deformation nothing happens, so the sliders may be moved at any time.
void UltrasoundRegistrationController::onProbeCompParChanged()
{
	if (ParametricDeformation* deformation = m_alg->deformation())
	{
		deformation->setParameters({double(m_ui->horizontalSliderAmp->value()), double(m_ui->horizontalSliderProp->value())});
		redraw();
	}
}

// Only a GlProbeDeformation can be limited to named parameters; for another kind, or for none, the
// check box changes just the form. The name used here has to match the one in onProbeComp.
void UltrasoundRegistrationController::onPropagation(bool checked)
{
	auto* probe = dynamic_cast<GlProbeDeformation*>(m_alg->deformation());
	if (!probe)
		return;
	if (checked)
		probe->setUsedParameters({});
	else
	{
		probe->setParameters({double(m_ui->horizontalSliderAmp->value())});
		probe->setUsedParameters({"Radial amplitude"});
		redraw();
	}
}

// Decides whether Compute can be pressed: at least one pass is checked or pre-processed output is
// requested, and no advanced session is running. Output alone is enough, so a run without any pass
// is allowed.
void UltrasoundRegistrationController::onAlgorithmModeChanged() const
{
	bool anyPass = false;
	for (int i = 0; i < m_ui->listWidget->count(); ++i)
		anyPass = anyPass || m_ui->listWidget->item(i)->checkState() == Qt::Checked;
	// While a panel is embedded it runs the sub-algorithm; a full
	// computation then would rebuild what that panel shows.
	const bool busy = m_advancedController || m_ui->showOptimizerSettingsCheckbox->isChecked();
	m_ui->pushButtonCompute->setEnabled((anyPass || m_ui->checkBoxOutput->isChecked()) && !busy);
}

// Rebuilds the weighting bits from the checked rows, stores them at once, and then fits tabs,
// combination mode and group box to them. init also calls it directly to fill the editors for the
// first time.
void UltrasoundRegistrationController::onWeightingModeChanged()
{
	int mode = 0;
	for (int i = 0; i < m_ui->weightingModeList->count(); ++i)
		if (QListWidgetItem* item = m_ui->weightingModeList->item(i); item->checkState() == Qt::Checked)
			mode |= item->data(Qt::UserRole).toInt();
	m_alg->p_weightingMode = mode;

	auto showEditor = [&](int bit, PropertiesWidget* editor, const ParameterBase& settings, const char* tab) {
		const bool shown = (mode & bit) && editor;
		if (shown)
		{
			Properties tree;
			settings.configuration(&tree);
			// The settings may write themselves as a named block inside the tree. The editor gets
			// the contents of that block, or the tree itself if there is none. The const view
			// selects the overload that returns const pointers.
			const std::vector<const Properties*> blocks = std::as_const(tree).subPropertiesList();
			editor->configure(blocks.empty() ? &tree : blocks.front());
		}
		setTabVisibleByName(m_ui->tabWidget, tab, shown);
		return shown;
	};
	const bool segmentation = showEditor(UltrasoundRegistrationAlgorithm::SegmentationWeighting, m_segmentationWidget, m_alg->p_segmentationWeighting, "Segmentation");
	const bool landmarks = showEditor(UltrasoundRegistrationAlgorithm::LandmarkWeighting, m_landmarkWidget, m_alg->p_landmarkWeighting, "Landmarks");
	// Clearing the lowest set bit leaves something only if two or more bits are set: 6 & 5 = 4,
	// but 4 & 3 = 0. A way to combine weights matters only in the first case.
	const bool combined = (mode & (mode - 1)) != 0;
	m_ui->weightingCombinationModeCombobox->setVisible(combined);
	m_ui->weightingCombinationModeLabel->setVisible(combined);
	m_ui->groupBoxWeight->setVisible(segmentation || landmarks);
}

// Copies to the algorithm the form values that have no slot of their own to do so. Weighting bits,
// combination mode and advanced values are not handled here because their slots have already
// stored them. It must run before data are prepared or computed, or the run would use the previous
// settings.
void UltrasoundRegistrationController::updatePars()
{
	Form& ui = *m_ui;
	m_alg->setTargetVolumeSpacing(ui.doubleSpinBoxVolSpacing->value());
	m_alg->setRelativeSweepSpacing(ui.spinBoxSweepSpacing->value());
	m_alg->setUltrasoundIsMoving(ui.checkBoxUsMoving->isChecked());
	m_alg->setSliceBased(ui.checkBoxSliceBased->isChecked());
	bool converted = false;
	// An entry without a usable number, or no current entry, leaves converted false, and the mode
	// becomes 0, the value of "None".
	const int initialization = ui.initializationCombobox->currentData(Qt::UserRole).toInt(&converted);
	m_alg->p_initializationMode = converted ? initialization : 0;
	m_alg->setOptimizeGatingOffset(ui.checkBoxOptimGatingOffset->isChecked());
	int mode = 0;
	for (int i = 0; i < ui.listWidget->count(); ++i)
		if (ui.listWidget->item(i)->checkState() == Qt::Checked)
			mode |= 1 << i;
	m_alg->setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(mode));
	// Writes an editor back only if its weight type is in use, so the stored settings of an
	// unchecked type survive untouched. The name wraps the values in a block, since configure
	// receives the enclosing tree.
	auto writeEditor = [&](int bit, PropertiesWidget* editor, ParameterBase& settings, const std::string& name) {
		if (!(m_alg->p_weightingMode & bit) || !editor)
			return;
		Properties tree;
		editor->configuration(tree.addSubProperties(name));
		settings.configure(&tree);
	};
	writeEditor(UltrasoundRegistrationAlgorithm::SegmentationWeighting, m_segmentationWidget, m_alg->p_segmentationWeighting, "segmentationWeighting");
	writeEditor(UltrasoundRegistrationAlgorithm::LandmarkWeighting, m_landmarkWidget, m_alg->p_landmarkWeighting, "landmarkWeighting");
}

// Ends an advanced session of either kind and brings the panel back to normal. It can be called
// when no session is active, as onAdvanced does on every change.
void UltrasoundRegistrationController::leaveAdvanced()
{
	// Only the pointer is dropped. The registration was prepared by m_alg and is not deleted here.
	m_advancedRegistration = nullptr;
	m_ui->advancedWidget->hide();
	if (m_advancedController)
	{
		AlgorithmController* embedded = m_advancedController;
		// Cleared before the panel goes away, so the destroyed handler set in onAdvanced finds
		// nothing left to reset.
		m_advancedController = nullptr;
		MainWindowBase* window = mainWindowBase();
		if (!window || !window->removeController(embedded))
			delete embedded;
	}
	// Unchecked silently, so the dialog has to be hidden by hand on the next lines. It also has to
	// happen before onAlgorithmModeChanged, which treats a checked box as a running session and
	// would keep Compute disabled.
	QtHelpers::setSilent(m_ui->showOptimizerSettingsCheckbox, false);
	if (m_optimizationDialog)
		m_optimizationDialog->hide();
	m_ui->pushButtonCompute->setEnabled(true);
	onAlgorithmModeChanged();
}

// Prepares one sub-algorithm for manual work. With prediction maps selected it is the global
// initialisation, otherwise the registration after its data are prepared. An ImageRegistration
// gets the built-in editor and the optimiser dialog; anything else gets its own panel from the
// factory. If a step fails, the session simply does not start and Compute remains governed by the
// normal rules.
void UltrasoundRegistrationController::onAdvanced(bool flag)
{
	// A new preparation replaces the registration objects: nothing may keep
	// showing the ones it is about to delete.
	leaveAdvanced();
	if (!flag)
		return;
	updatePars();
	Algorithm* target = nullptr;
	const bool initialization = m_alg->p_initializationMode == UltrasoundRegistrationAlgorithm::PredictionMaps;
	if (initialization)
		target = m_alg->globalInitAlgorithm();
	else
	{
		if (!m_alg->prepareData())
		{
			m_ui->showOptimizerSettingsCheckbox->setChecked(false);
			return;
		}
		target = m_alg->prepareRegAlgorithm(1);
	}
	if (!target)
	{
		m_ui->showOptimizerSettingsCheckbox->setChecked(false);
		return;
	}
	if (auto* registration = dynamic_cast<ImageRegistration*>(target))
	{
		// From here on onCompute runs this registration instead of the complete algorithm, until
		// leaveAdvanced clears the pointer.
		m_advancedRegistration = registration;
		Properties tree;
		m_alg->p_advanced.configuration(&tree);
		const Properties* advanced = tree.subProperties("advanced");
		m_ui->advancedProperties->configure(advanced ? advanced : &tree);
		m_ui->advancedWidget->show();
		// The dialog is reused between sessions, so parameters of an earlier registration are
		// removed first. The names are requested with the same argument, 1, as the prepared
		// registration.
		m_optimizationDialog->clearParameters();
		for (const std::string& name : m_alg->registrationParameterNames(1))
			m_optimizationDialog->addParameter(name, false, true);
		// leaveAdvanced left the box unchecked, so this is a real change: its handler opens the
		// dialog and disables Compute.
		m_ui->showOptimizerSettingsCheckbox->setChecked(true);
		m_ui->pushButtonCompute->setEnabled(false);
		return;
	}
	std::unique_ptr<AlgorithmController> panel = FactoryRegistry::get().createAlgorithmController(target);
	MainWindowBase* window = mainWindowBase();
	// Without a window there is no place to embed the panel; a panel that was created is freed by
	// its unique_ptr on return.
	if (!panel || !window)
	{
		m_ui->showOptimizerSettingsCheckbox->setChecked(false);
		return;
	}
	// Ownership leaves the unique_ptr here. From now on leaveAdvanced or the destructor asks the
	// window to remove the panel and deletes it if the window does not.
	m_advancedController = panel.release();
	window->addController(m_advancedController);
	if (auto* widget = dynamic_cast<QWidget*>(m_advancedController))
		connect(widget, &QObject::destroyed, this, [this, gone = m_advancedController] {
			if (m_advancedController == gone)
				m_advancedController = nullptr;
		});
	m_advancedController->init();
	if (DefaultControllerDecorator* frame = m_advancedController->getDecorator())
		frame->setTitleOverride(panelText("Advanced ") + (initialization ? panelText("Initialization") : panelText("Registration")) + panelText(" Settings"));
	m_ui->pushButtonCompute->setEnabled(false);
	QtHelpers::setSilent(m_ui->showOptimizerSettingsCheckbox, false);
}

// In advanced mode the choice decides which sub-algorithm is prepared, so the session is started
// again; onAdvanced closes the old one and reads the new value through updatePars. Otherwise the
// choice waits for the next Compute.
void UltrasoundRegistrationController::onInitializationChanged()
{
	if (!m_ui->checkBoxAdvanced->isChecked())
		return;
	onAdvanced(true);
}

// Serves both the Compute button and the dialog's run signal. It stores the form, picks the
// target, runs it, and then reports. Status 0 means success; only then are volumes handed over and
// a result recorded.
void UltrasoundRegistrationController::onCompute()
{
	updatePars();
	Algorithm* target = m_alg;
	if (m_advancedRegistration)
	{
		// Taken from the dialog again for each run, so changes made there between two runs take
		// effect.
		m_advancedRegistration->setOptimizer(m_optimizationDialog->createOptimizer(true));
		target = m_advancedRegistration;
	}
	else if (m_advancedController)
	{
		// A full computation rebuilds the sub-algorithm the embedded panel shows.
		QtHelpers::setSilent(m_ui->checkBoxAdvanced, false);
		leaveAdvanced();
	}
	// Removes the message of an earlier failure before the new run, so an old reason does not
	// stand beside a new result.
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(*target);
	const int status = run.status;

	// A failed run hands nothing over: volumes prepared for it may be half
	// made, and data the user did not get a result for would look like one.
	if (status == 0 && m_ui->checkBoxOutput->isChecked())
	{
		// The host takes the reduced volumes over; the prepared registration
		// that refers to them must not be run again from the dialog.
		if (m_advancedRegistration)
		{
			QtHelpers::setSilent(m_ui->checkBoxAdvanced, false);
			leaveAdvanced();
		}
		if (MainWindowBase* window = mainWindowBase())
			window->addData(m_alg->outputPreProcessed(), "", "");
	}
	const std::string line = finalLine(status, run.reason);
	if (status != 0)
	{
		// Why it failed stays in the panel and on the status bar once the box is closed.
		if (!m_alg->progress() || !m_alg->progress()->wasCanceled())
			showPanelFailure(this, mainWindowBase(), line);
		else if (MainWindowBase* window = mainWindowBase())
			window->showStatusMessage(line, 0);
		QMessageBox box(QMessageBox::Warning, panelTitle(), panelText("Could not compute registration!"), QMessageBox::Ok, this);
		box.setObjectName("registrationFailedBox");
		box.setInformativeText(QString::fromStdString(run.reason));
		box.exec();
		return;
	}
	if (MainWindowBase* window = mainWindowBase())
		window->showStatusMessage(line, 0);
	recordResult();
	redraw();
}

// Builds the closing sentence for the status bar and the panel. Cancelling does not always mean
// failure: with status 0 the result stands and the text reads, for example, "Registration done
// (cancelled): CT moved by 3.10 mm and 1.25 degrees."
std::string UltrasoundRegistrationController::finalLine(int status, const std::string& reason) const
{
	const bool canceled = m_alg->progress() && m_alg->progress()->wasCanceled();
	if (status != 0)
		return canceled ? "Registration cancelled; the data stay where the last finished step left them."
		                : "Registration failed: " + reason;
	const SharedImageSet* moving = m_alg->volume();
	// The name reported is that of the data set that moved: the sweep if there is one, else the
	// ultrasound image set, else the volume. The cast gives both branches a common type. An
	// unnamed or missing set gets a general description.
	if (m_alg->ultrasoundIsMoving())
		moving = m_alg->sweep() ? static_cast<const SharedImageSet*>(m_alg->sweep()) : m_alg->ultrasoundImageSet();
	std::string name = moving ? moving->name() : std::string();
	if (name.empty())
		name = m_alg->ultrasoundIsMoving() ? "the ultrasound" : "the volume";
	return fmt::format("Registration done{}: {} moved by {:.2f} mm and {:.2f} degrees.", canceled ? " (cancelled)" : "", name,
		m_alg->lastTranslation(), m_alg->lastRotation());
}

// Adds the pose to a results list that is already open in the window; none is opened for this
// purpose. An empty suggested name also means that nothing is recorded.
void UltrasoundRegistrationController::recordResult()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	RegistrationResultsAlgorithm* results = nullptr;
	// The assignment inside the condition leaves results null when no algorithm matches, because
	// each failed cast overwrites it.
	for (Algorithm* open : window->algorithms())
		if ((results = dynamic_cast<RegistrationResultsAlgorithm*>(open)))
			break;
	if (!results)
		return;
	const std::string name = results->suggestedName(m_alg->optimizer());
	if (name.empty())
		return;
	DataList data;
	if (m_alg->sweep())
		data.add(m_alg->sweep());
	data.add(m_alg->volume());
	Properties settings;
	// The algorithm's complete configuration is stored with the entry, so the result carries the
	// settings it was computed with.
	m_alg->configuration(&settings);
	results->results().add(data, name, false, settings);
}

// Offers a newly opened algorithm and its controller to the penalty widget of each registration
// panel on the same sweep. Registrations without a panel are skipped, as are panels whose penalty
// widget does not exist yet, since it is created only in init.
void UltrasoundRegistrationController::addRelatedController(MainWindowBase* mainWindow, UltrasoundSweep* sweep, AlgorithmController* controller, Algorithm* algorithm)
{
	if (!mainWindow || !sweep)
		return;
	for (Algorithm* open : mainWindow->algorithmsOn(*sweep))
		if (dynamic_cast<UltrasoundRegistrationAlgorithm*>(open))
			if (auto* panel = dynamic_cast<UltrasoundRegistrationController*>(mainWindow->controllerOf(open)); panel && panel->penaltyWidget())
				panel->penaltyWidget()->connectPenaltyAlgorithm(controller, algorithm);
}

}    // namespace Talvoren::US

/*
 * Runs the panel for clip processing: buttons define the fan, an embedded frame processing panel
 * edits the clip's own processor, and "Process Clip" computes the output. The constructor only
 * builds widgets; init() connects them, and the main window has to be set before it because it is
 * passed on to the embedded panel there. The geometry buttons act on the algorithm at once,
 * whereas the three output options are copied from their check boxes only in onCompute().
 * Selection changes and computing switch the fan outline in the embedded panel.
 */
#include "us/display/ProcessUltrasoundClipController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/ProcessUltrasoundController.h"
#include "us/processing/ProcessUltrasoundClip.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

// The panel's widgets as plain pointers. Their Qt parents own them, so destroying the Form deletes
// none of them.
struct ProcessUltrasoundClipController::Form
{
	QGroupBox* geometryDefinition = nullptr;
	QGridLayout* geometryLayout = nullptr;
	QPushButton* detect = nullptr;
	QPushButton* wholeImage = nullptr;
	QPushButton* initGeometry = nullptr;
	QGroupBox* processing = nullptr;
	QCheckBox* createNewImage = nullptr;
	QCheckBox* convertSweep = nullptr;
	QCheckBox* frameGeometryOffset = nullptr;
	QPushButton* apply = nullptr;

	explicit Form(QWidget* panel)
	{
		panel->setWindowTitle("Form");
		auto* layout = new QVBoxLayout(panel);
		geometryDefinition = new QGroupBox("Ultrasound geometry definition", panel);
		geometryDefinition->setObjectName("groupBox_geometryDefinition");
		geometryLayout = new QGridLayout(geometryDefinition);
		detect = button(geometryDefinition, "pushButton_detectGeometry", "Detect");
		wholeImage = button(geometryDefinition, "pushButton_wholeImageGeometry", "Whole image");
		initGeometry = button(geometryDefinition, "pushButton_initGeometry", "Default value");
		geometryLayout->addWidget(detect, 0, 0);
		geometryLayout->addWidget(wholeImage, 1, 0);
		geometryLayout->addWidget(initGeometry, 2, 0);
		layout->addWidget(geometryDefinition);

		processing = new QGroupBox("Image Processing", panel);
		processing->setObjectName("groupBox_processing");
		auto* processingLayout = new QVBoxLayout(processing);
		createNewImage = check(processing, "checkBox_createNewImage", "Create new image");
		convertSweep = check(processing, "checkBox_convertSweep", "Convert to sweep");
		frameGeometryOffset = check(processing, "checkBox_frameGeometryOffset", "Frame geometry calibration correction");
		processingLayout->addWidget(createNewImage);
		processingLayout->addWidget(convertSweep);
		processingLayout->addWidget(frameGeometryOffset);
		layout->addWidget(processing);
		apply = button(panel, "pushButton_apply", "Process Clip");
		layout->addWidget(apply);
	}

	static QPushButton* button(QWidget* parent, const char* name, const char* text)
	{
		auto* b = new QPushButton(text, parent);
		b->setObjectName(name);
		return b;
	}
	static QCheckBox* check(QWidget* parent, const char* name, const char* text)
	{
		auto* b = new QCheckBox(text, parent);
		b->setObjectName(name);
		return b;
	}
};

ProcessUltrasoundClipController::ProcessUltrasoundClipController(ProcessUltrasoundClip& algorithm, QWidget* parent)
    : QWidget(parent)
    , AlgorithmController(&algorithm)
    , m_form(std::make_unique<Form>(this))
    , m_algorithm(algorithm)
{
	// Created in the body because it needs the group box that the Form has built; it takes grid
	// row 3, below the three buttons in rows 0 to 2.
	m_embedded = new ProcessUltrasoundController(&algorithm.processor(), m_form->geometryDefinition);
	m_form->geometryLayout->addWidget(m_embedded, 3, 0);
	m_embedded->setVisualization(ProcessUltrasoundController::InputGeometry);
}

ProcessUltrasoundClipController::~ProcessUltrasoundClipController()
{
	// The embedded panel goes first, while the processor and the views it
	// draws in still exist.
	delete m_embedded;
	// The deleted widget has already left its parent's child list, so the QWidget destructor does
	// not delete it a second time.
	m_embedded = nullptr;
}

void ProcessUltrasoundClipController::init()
{
	// The embedded panel stays inside this panel's geometry group; it reaches
	// the application through this panel's window.
	m_embedded->setMainWindowBase(mainWindowBase());
	// Comes after the window is handed over: with a window the duplicate remover's panel is added
	// there, without one it is placed below its check box.
	m_embedded->init();
	m_embedded->setAllowInteraction(true);
	m_embedded->showButtonLinkDepth(true);
	show();

	connect(m_embedded, &ProcessUltrasoundController::parametersChanged, this, [this] { updateConvertEnabled(); });
	connect(m_form->detect, &QPushButton::clicked, this, [this] { m_algorithm.detectGeometry(); });
	connect(m_form->wholeImage, &QPushButton::clicked, this, [this] { m_algorithm.setGeometryToWholeImage(); });
	connect(m_form->initGeometry, &QPushButton::clicked, this, [this] { m_algorithm.initGeometry(); });
	// The checked state doubles as updateChild: ticking also refreshes the embedded panel,
	// unticking only updates the convert box.
	connect(m_form->createNewImage, &QCheckBox::clicked, this, [this](bool checked) { updateGUI(checked); });
	connect(m_form->apply, &QPushButton::clicked, this, &ProcessUltrasoundClipController::onCompute);

	if (MainWindowBase* window = mainWindowBase())
		window->selectData(DataList({&m_algorithm.inputDataRef()}));
	// The fan is edited over the clip's frames, wherever their pose puts them.
	m_embedded->setFrames(&m_algorithm.inputDataRef());
	m_algorithm.init();
	m_embedded->setShowFanGeometry(true);

	// The boxes are filled after the algorithm's init(), so they show the values it leaves behind.
	// From here on their state returns to the algorithm only in onCompute().
	QtHelpers::setSilent(m_form->createNewImage, m_algorithm.createNewImage.value());
	QtHelpers::setSilent(m_form->convertSweep, m_algorithm.convertToSweep.value());
	QtHelpers::setSilent(m_form->frameGeometryOffset, m_algorithm.frameGeometryCalibCorrection.value());
	updateGUI(true);
}

// Converting to a sweep needs a new image, so the box is locked without one. Its tick is kept,
// which is why onCompute() tests both boxes.
void ProcessUltrasoundClipController::updateConvertEnabled() { m_form->convertSweep->setEnabled(m_form->createNewImage->isChecked()); }

void ProcessUltrasoundClipController::updateGUI(bool updateChild)
{
	if (updateChild)
		m_embedded->updateGUI();
	updateConvertEnabled();
}

void ProcessUltrasoundClipController::onSelectedDataChanged(const DataList& selected)
{
	const Data* input = &m_algorithm.inputDataRef();
	// The clip is found by its address, so other data with equal content does not count as the
	// clip.
	m_embedded->setShowFanGeometry(std::find(selected.begin(), selected.end(), input) != selected.end());
	m_embedded->updateGUI();
	updateConvertEnabled();
}

void ProcessUltrasoundClipController::onDetectGeometry()
{
	// The outcome is only logged; neither branch touches a widget.
	if (m_algorithm.detectGeometry())
		Log::log(Log::Info, "", "Detected geometry from ultrasound video");
	else
		Log::log(Log::Warning, "", "Ultrasound geometry detection unsuccessful");
}

void ProcessUltrasoundClipController::onCompute()
{
	// The outline stays hidden after the run until a selection containing the clip arrives in
	// onSelectedDataChanged().
	m_embedded->setShowFanGeometry(false);
	const bool createNew = m_form->createNewImage->isChecked();
	m_algorithm.createNewImage = createNew;
	// With "Convert to sweep" still ticked but "Create new image" unticked, this gives false.
	m_algorithm.convertToSweep = createNew && m_form->convertSweep->isChecked();
	m_algorithm.frameGeometryCalibCorrection = m_form->frameGeometryOffset->isChecked();
	// Clears the message of an earlier run first, so that a successful run does not leave it
	// standing.
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(m_algorithm);
	MainWindowBase* window = mainWindowBase();
	// Comes before the window check, so a failure is also reported when the window is null.
	if (run.failed())
		showPanelFailure(this, window, "Processing the clip failed: " + run.reason);
	if (!window)
		return;
	// The output is taken from the algorithm only after a successful run and with a window to
	// receive it.
	if (!run.failed())
		window->addData(m_algorithm.takeOutput(), {}, {});
	// The panel stays open, so that the clip can be processed again with
	// other settings (closing it here would delete it inside its own click).
	window->display().update();
}

}    // namespace Talvoren::US

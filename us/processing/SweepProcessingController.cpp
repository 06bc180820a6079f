/*
 * Builds the panel in code and keeps its widgets in step with the algorithm's parameters. The
 * constructor lays the widgets out; init must follow to run the analysis, load the parameter
 * values and connect the slots. Frame choice and pixel spacing are written through as the user
 * edits, to the sweep's selection and to resampleSpacing, while the remaining settings are copied
 * when Compute is pressed. Spacing, width and height are three views of the one resampleSpacing
 * parameter, so one box is updated from another without signals.
 */
#include "us/processing/SweepProcessingController.h"

#include "sdk/core/Properties.h"
#include "sdk/gui/AlgorithmPanelHost.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/QtHelpers.h"
#include "us/processing/SweepProcessingAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <vector>

namespace Talvoren::US {

namespace {

// Returns the object it names, so creation and naming fit in one expression; it serves layouts as
// well as widgets, both being QObjects.
template <typename W>
W* named(W* widget, const char* name)
{
	widget->setObjectName(name);
	return widget;
}

}    // namespace

// The pointers do not own anything: each widget has a Qt parent inside the panel, which deletes
// it.
struct SweepProcessingController::Form
{
	QLabel* summary = nullptr;
	QComboBox* frames = nullptr;
	QLineEdit* customFrames = nullptr;
	QCheckBox* setMask = nullptr;
	QLabel* topMarginLabel = nullptr;
	QDoubleSpinBox* topMargin = nullptr;
	QCheckBox* resample = nullptr;
	QComboBox* resampleTarget = nullptr;
	QDoubleSpinBox* spacing = nullptr;
	QSpinBox* resolution = nullptr;
	QCheckBox* removeDuplicates = nullptr;
	QCheckBox* skipFrames = nullptr;
	QCheckBox* createNew = nullptr;
	QPushButton* compute = nullptr;
};

SweepProcessingController::SweepProcessingController(SweepProcessingAlgorithm* algorithm)
	: QWidget(nullptr)
	, AlgorithmController(algorithm)
	, m_processing(algorithm)
	, m_form(std::make_unique<Form>())
{
	Form& f = *m_form;
	setObjectName("SweepProcessingController");
	resize(314, 282);
	setWindowTitle(tr("Sweep Processing"));
	auto* outer = named(new QVBoxLayout(this), "verticalLayout_3");

	auto* analysis = named(new QGroupBox(tr("Analysis Summary"), this), "groupBox");
	auto* analysisLayout = named(new QVBoxLayout(analysis), "verticalLayout_2");
	f.summary = named(new QLabel(tr("Computing..."), analysis), "labelSummary");
	analysisLayout->addWidget(f.summary);
	outer->addWidget(analysis);

	auto* processing = named(new QGroupBox(tr("Processing"), this), "groupBox_2");
	auto* rows = named(new QVBoxLayout(processing), "verticalLayout");
	const Qt::Alignment labelAlignment = Qt::AlignRight | Qt::AlignVCenter;

	auto* framesRow = named(new QHBoxLayout(), "horizontalLayout_4");
	auto* framesLabel = named(new QLabel(tr("Frames:"), processing), "labelFrames");
	framesLabel->setAlignment(labelAlignment);
	framesRow->addWidget(framesLabel);
	f.frames = named(new QComboBox(processing), "comboBoxFrames");
	f.frames->addItems({tr("All"), tr("Selection"), tr("Custom")});
	framesRow->addWidget(f.frames);
	f.customFrames = named(new QLineEdit(processing), "lineEditFrames");
	framesRow->addWidget(f.customFrames);
	rows->addLayout(framesRow);

	auto* maskRow = named(new QHBoxLayout(), "horizontalLayout");
	f.setMask = named(new QCheckBox(tr("Set Mask"), processing), "checkBoxSetMask");
	maskRow->addWidget(f.setMask);
	f.topMarginLabel = named(new QLabel(tr("Top Margin:"), processing), "labelTopMargin");
	f.topMarginLabel->setAlignment(labelAlignment);
	// Starts disabled to match the unchecked box: toggled fires on a change, so a box that init
	// leaves unchecked would never correct it.
	f.topMarginLabel->setEnabled(false);
	maskRow->addWidget(f.topMarginLabel);
	f.topMargin = named(new QDoubleSpinBox(processing), "doubleSpinBoxTopMargin");
	f.topMargin->setDecimals(1);
	f.topMargin->setRange(0.0, 99.9);
	f.topMargin->setValue(0.0);
	f.topMargin->setSuffix(tr(" mm"));
	f.topMargin->setEnabled(false);
	maskRow->addWidget(f.topMargin);
	rows->addLayout(maskRow);

	auto* resampleRow = named(new QHBoxLayout(), "horizontalLayout_2");
	f.resample = named(new QCheckBox(tr("Resample"), processing), "checkBoxResample");
	resampleRow->addWidget(f.resample);
	f.resampleTarget = named(new QComboBox(processing), "comboBoxResample");
	f.resampleTarget->addItems({tr("Spacing"), tr("Width"), tr("Height")});
	f.resampleTarget->setEnabled(false);
	resampleRow->addWidget(f.resampleTarget);
	f.spacing = named(new QDoubleSpinBox(processing), "doubleSpinBoxSpacing");
	f.spacing->setDecimals(3);
	f.spacing->setRange(0.001, 9.999);
	f.spacing->setSingleStep(0.1);
	f.spacing->setValue(0.5);
	f.spacing->setSuffix(tr(" mm"));
	f.spacing->setEnabled(false);
	resampleRow->addWidget(f.spacing);
	f.resolution = named(new QSpinBox(processing), "spinBoxResolution");
	// The lower limit matches compute, which refuses a resampling that leaves fewer than 2 pixels
	// across or down.
	f.resolution->setRange(2, 9999);
	f.resolution->setValue(256);
	f.resolution->setEnabled(false);
	resampleRow->addWidget(f.resolution);
	rows->addLayout(resampleRow);

	f.removeDuplicates = named(new QCheckBox(tr("Remove Duplicate Frames"), processing), "checkBoxRemoveDup");
	rows->addWidget(f.removeDuplicates);
	f.skipFrames = named(new QCheckBox(tr("Skip Frames Where Oversampled"), processing), "checkBoxSkipFrames");
	rows->addWidget(f.skipFrames);
	outer->addWidget(processing);

	auto* bottom = named(new QHBoxLayout(), "horizontalLayout_3");
	f.createNew = named(new QCheckBox(tr("Create New"), this), "checkBoxCreateNew");
	bottom->addWidget(f.createNew);
	f.compute = named(new QPushButton(tr("Compute"), this), "pushButtonCompute");
	bottom->addWidget(f.compute);
	outer->addLayout(bottom);

	f.customFrames->hide();
	f.resolution->hide();
}

SweepProcessingController::~SweepProcessingController() = default;

void SweepProcessingController::init()
{
	Form& f = *m_form;
	// The two toggle connections come before the values are loaded, so that checking a box in init
	// also enables the controls beside it. The lambdas refer to the Form itself, which lives on
	// the heap as long as the panel does.
	connect(f.setMask, &QCheckBox::toggled, this, [&f](bool on) {
		f.topMarginLabel->setEnabled(on);
		f.topMargin->setEnabled(on);
	});
	connect(f.resample, &QCheckBox::toggled, this, [&f](bool on) {
		f.resampleTarget->setEnabled(on);
		f.resolution->setEnabled(on);
		f.spacing->setEnabled(on);
	});
	connect(f.resampleTarget, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepProcessingController::onResampleTarget);

	// Has to come before the values are read: analyze may switch resample on and change
	// resampleSpacing.
	f.summary->setText(QString::fromStdString(m_processing->analyze()));

	f.frames->setCurrentIndex(m_processing->frameMode);
	f.setMask->setChecked(m_processing->setMask);
	f.topMargin->setValue(m_processing->maskTopMargin);
	f.resample->setChecked(m_processing->resample);
	f.spacing->setValue(m_processing->resampleSpacing);
	f.removeDuplicates->setChecked(m_processing->removeDuplicates);
	f.skipFrames->setChecked(m_processing->skipFrames);
	f.createNew->setChecked(m_processing->createNew);

	// Connected after the values are loaded, so loading writes nothing back. The spacing box holds
	// three decimals, and its signal would otherwise replace a parameter of 0.390625 with 0.391; a
	// change of the frames box would reset the sweep's selection.
	connect(f.customFrames, &QLineEdit::textChanged, this, &SweepProcessingController::onCustomFrames);
	connect(f.frames, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepProcessingController::onFrameChoice);
	connect(f.spacing, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &SweepProcessingController::onsetSpacing);
	connect(f.resolution, qOverload<int>(&QSpinBox::valueChanged), this, &SweepProcessingController::onsetResolution);
	connect(f.compute, &QPushButton::clicked, this, &SweepProcessingController::onCompute);
}

// Runs on every edit, so the selection follows the text as it is typed. A list without usable
// indices leaves nothing selected, which compute then reads as every frame.
void SweepProcessingController::onCustomFrames(const QString& text)
{
	// The frame list reads as the platform reads any list of ints.
	Properties p;
	p.setParam("tmp", text.toStdString());
	m_processing->setSweepSelection(p.param<std::vector<int>>("tmp", {}));
}

void SweepProcessingController::onFrameChoice(int index)
{
	Form& f = *m_form;
	// All and Selection both start from every frame selected; the host's selection widget can then
	// narrow it. For Custom that widget is disabled, since the text decides the selection.
	if (index == 2)
		onCustomFrames(f.customFrames->text());
	else
		m_processing->resetSweepSelection();
	f.customFrames->setVisible(index == 2);
	if (m_host)
		m_host->setSelectionWidgetEnabled(index != 2);
}

void SweepProcessingController::onResampleTarget(int index)
{
	Form& f = *m_form;
	f.resolution->setVisible(index >= 1);
	f.spacing->setVisible(index == 0);
	if (index >= 1)
	{
		double spacing = 0.0;
		int width = 0, height = 0;
		m_processing->resamplingParameters(spacing, width, height, -1);
		// Set without a signal, because onsetResolution would derive the spacing anew from the
		// rounded count: 100 mm at 0.3 mm gives 333 pixels, and 333 pixels would turn the spacing
		// into 0.3003 mm.
		QtHelpers::setSilent(f.resolution, index == 1 ? width : height);
	}
}

void SweepProcessingController::onsetResolution(int value)
{
	Form& f = *m_form;
	// The list index doubles as the mode of resamplingParameters: 1 fixes the width, 2 the height,
	// and the other size is derived.
	const int mode = f.resampleTarget->currentIndex();
	double spacing = m_processing->resampleSpacing;
	int width = mode == 1 ? value : 0;
	int height = mode == 1 ? 0 : value;
	m_processing->resamplingParameters(spacing, width, height, mode);
	m_processing->resampleSpacing = spacing;
	// The parameter keeps the exact value while the box shows three decimals: 256 pixels over 100
	// mm are 0.390625 mm, shown as 0.391. A signal from the box would write the rounded figure
	// back.
	QtHelpers::setSilent(f.spacing, spacing);
	showStatus(tr("Target resolution %1 x %2, spacing %3 mm").arg(width).arg(height).arg(spacing, 0, 'g'));
}

void SweepProcessingController::onsetSpacing(double spacing)
{
	int width = 0, height = 0;
	m_processing->resamplingParameters(spacing, width, height, 0);
	m_processing->resampleSpacing = spacing;
	showStatus(tr("Target resolution %1 x %2").arg(width).arg(height));
}

void SweepProcessingController::showStatus(const QString& text)
{
	if (m_host)
		m_host->showStatusMessage(text.toStdString(), 0);
}

void SweepProcessingController::onCompute()
{
	Form& f = *m_form;
	// Selection and Custom become the same mode; they differ in who fills the sweep's selection,
	// which is already up to date here.
	m_processing->frameMode = f.frames->currentIndex() == 0 ? SweepProcessingAlgorithm::AllFrames : SweepProcessingAlgorithm::SelectedFrames;
	m_processing->setMask = f.setMask->isChecked();
	m_processing->maskTopMargin = f.topMargin->value();
	m_processing->resample = f.resample->isChecked();
	m_processing->removeDuplicates = f.removeDuplicates->isChecked();
	m_processing->skipFrames = f.skipFrames->isChecked();
	m_processing->createNew = f.createNew->isChecked();
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(*m_processing);
	if (run.failed())
	{
		// The panel stays open with the reason, for the user to change a setting.
		showPanelFailure(this, m_host, "Processing failed: " + run.reason);
		return;
	}
	if (!m_host)
		return;
	// Empty after a run in place, where the sweep itself holds the result; then there is nothing
	// to add.
	OwningDataList results = m_processing->takeOutput();
	if (results.size() > 0)
		m_host->addData(std::move(results), std::string(), std::string());
	m_host->closeAlgorithm(*this, true);
}

}    // namespace Talvoren::US

/*
 * Builds the compounding panel in code, passes its settings to the algorithm and hands the
 * finished volumes on. The constructor creates the widgets in their starting state; init connects
 * them, so it has to run before the panel can start a run. Blending and the choice of individual
 * volumes reach the algorithm as soon as they change, while method, spacing, box, thickness and
 * background are read from the widgets when onCompute runs. That method then reports a cancelled
 * or failed run in the panel, or names the volumes, moves them to the host and closes.
 */
#include "us/compounding/SweepCompoundingController.h"

#include "sdk/core/LoggedProblems.h"
#include "sdk/gl/NormalisedRange.h"
#include "sdk/gui/AlgorithmPanelHost.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>

namespace Talvoren::US {

// The pointers own nothing: each widget is given a Qt parent and is deleted with it, so Form only
// has to live as long as the panel. `individual` stays null until init finds more than one input.
struct SweepCompoundingController::Form
{
	QWidget* widget = nullptr;
	QVBoxLayout* verticalLayout = nullptr;
	QDoubleSpinBox* spacing = nullptr;
	QCheckBox* spacingAuto = nullptr;
	QComboBox* boundingBox = nullptr;
	QLabel* blendingLabel = nullptr;
	QDoubleSpinBox* blendingSpinBox = nullptr;
	QCheckBox* blendingEnabled = nullptr;
	QComboBox* method = nullptr;
	QPushButton* compute = nullptr;
	QWidget* frameThicknessRow = nullptr;
	QDoubleSpinBox* frameThickness = nullptr;
	QCheckBox* frameThicknessAuto = nullptr;
	QWidget* backgroundRow = nullptr;
	QDoubleSpinBox* background = nullptr;
	QCheckBox* individual = nullptr;
	QLabel* status = nullptr;
};

namespace {

QLabel* gridLabel(const QString& name, const QString& text, QWidget* parent)
{
	auto* label = new QLabel(text, parent);
	label->setObjectName(name);
	label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
	return label;
}

template <typename W>
W* named(W* widget, const QString& name)
{
	widget->setObjectName(name);
	return widget;
}

}    // namespace

SweepCompoundingController::SweepCompoundingController(GlSweepCompounding* algorithm)
    : QWidget(nullptr)
    , AlgorithmController(algorithm)
    , m_compounding(algorithm)
    , m_form(std::make_unique<Form>())
{
	Form& f = *m_form;
	if (objectName().isEmpty())
		setObjectName("SweepCompoundingController");
	setWindowTitle("Freehand Ultrasound Compounding");

	auto* outer = named(new QGridLayout(this), "gridLayout_2");
	outer->setContentsMargins(0, 0, 0, 0);
	f.widget = named(new QWidget(this), "widget");
	f.widget->setProperty("expandable", true);
	outer->addWidget(f.widget, 0, 0);
	f.verticalLayout = named(new QVBoxLayout(f.widget), "verticalLayout");

	auto* grid = named(new QGridLayout(), "gridLayout");
	f.verticalLayout->addLayout(grid);
	grid->addWidget(gridLabel("labelSpacing", "Spacing:", f.widget), 0, 0);
	f.spacing = named(new QDoubleSpinBox(f.widget), "doubleSpinBoxSpacing");
	f.spacing->setSuffix(" mm");
	// The decimals come before the range: a QDoubleSpinBox rounds its limits to the decimals in
	// force, and at the default of two the lower limit 0.001 would become 0.
	f.spacing->setDecimals(3);
	f.spacing->setRange(0.001, 9.999);
	f.spacing->setSingleStep(0.1);
	f.spacing->setValue(1.0);
	f.spacing->setEnabled(false);
	grid->addWidget(f.spacing, 0, 1);
	f.spacingAuto = named(new QCheckBox("auto", f.widget), "checkBoxSpacingAuto");
	f.spacingAuto->setChecked(true);
	grid->addWidget(f.spacingAuto, 0, 2);

	grid->addWidget(gridLabel("label_3", "Bounding Box:", f.widget), 1, 0);
	f.boundingBox = named(new QComboBox(f.widget), "comboBoxBoundingBox");
	// onCompute and showAutomaticSpacing cast the index straight to BoundingBoxMode, so the
	// entries must keep the order of that enum.
	f.boundingBox->addItems({"World Coordinates", "Frame Normal", "Heuristic", "Minimal Fit"});
	f.boundingBox->setCurrentIndex(2);
	grid->addWidget(f.boundingBox, 1, 1);

	f.blendingLabel = gridLabel("blendingLabel", "Blur Sweep Border", f.widget);
	f.blendingLabel->setEnabled(false);
	grid->addWidget(f.blendingLabel, 2, 0);
	f.blendingSpinBox = named(new QDoubleSpinBox(f.widget), "blendingSpinBox");
	f.blendingSpinBox->setSuffix(" mm");
	f.blendingSpinBox->setToolTip("distance from sweep border over which the sweep is blurred");
	f.blendingSpinBox->setDecimals(1);
	f.blendingSpinBox->setSingleStep(0.5);
	f.blendingSpinBox->setValue(1.0);
	grid->addWidget(f.blendingSpinBox, 2, 1);
	f.blendingEnabled = named(new QCheckBox("enabled", f.widget), "blendingEnabledCheck");
	grid->addWidget(f.blendingEnabled, 2, 2);

	grid->addWidget(gridLabel("labelMethod", "Method:", f.widget), 3, 0);
	f.method = named(new QComboBox(f.widget), "comboBoxMethod");
	// The order is the one modeOfMethod decodes; an entry added or moved here needs its case
	// there.
	f.method->addItems({"GPU", "GPU Nearest", "GPU Backward"});
	f.method->setCurrentIndex(0);
	grid->addWidget(f.method, 3, 1);
	f.compute = named(new QPushButton("Compute", f.widget), "pushButtonCompute");
	grid->addWidget(f.compute, 3, 2);

	f.frameThicknessRow = named(new QWidget(f.widget), "widgetFrameThickness");
	auto* thicknessLayout = named(new QHBoxLayout(f.frameThicknessRow), "horizontalLayout_6");
	thicknessLayout->setContentsMargins(0, 0, 0, 0);
	thicknessLayout->addWidget(named(new QLabel("Frame Thickness (mm):", f.frameThicknessRow), "label_2"));
	f.frameThickness = named(new QDoubleSpinBox(f.frameThicknessRow), "doubleSpinBoxFrameThickness");
	f.frameThickness->setSuffix("mm");
	f.frameThickness->setRange(0.0, 10.0);
	f.frameThickness->setSingleStep(0.5);
	f.frameThickness->setValue(2.0);
	f.frameThickness->setEnabled(false);
	thicknessLayout->addWidget(f.frameThickness);
	f.frameThicknessAuto = named(new QCheckBox("auto", f.frameThicknessRow), "checkBoxFrameThicknessAuto");
	f.frameThicknessAuto->setChecked(true);
	thicknessLayout->addWidget(f.frameThicknessAuto);
	thicknessLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
	f.verticalLayout->addWidget(f.frameThicknessRow);

	f.backgroundRow = named(new QWidget(f.widget), "widgetBackgroundIntensity");
	auto* backgroundLayout = named(new QHBoxLayout(f.backgroundRow), "horizontalLayout_4");
	backgroundLayout->setContentsMargins(0, 0, 0, 0);
	backgroundLayout->addWidget(named(new QLabel("Background Intensity: ", f.backgroundRow), "label"));
	f.background = named(new QDoubleSpinBox(f.backgroundRow), "doubleSpinBoxBackgroundIntensity");
	setBackgroundRange(*f.background);
	backgroundLayout->addWidget(f.background);
	backgroundLayout->addItem(new QSpacerItem(37, 17, QSizePolicy::Expanding, QSizePolicy::Minimum));
	f.verticalLayout->addWidget(f.backgroundRow);

	// Why a computation failed, shown until the next one.
	f.status = named(new QLabel(f.widget), "labelStatus");
	f.status->setWordWrap(true);
	f.status->hide();
	f.verticalLayout->addWidget(f.status);

	connect(f.spacingAuto, &QCheckBox::toggled, f.spacing, &QWidget::setDisabled);

	f.backgroundRow->show();
	f.frameThicknessRow->hide();
}

SweepCompoundingController::~SweepCompoundingController() = default;

void SweepCompoundingController::setBackgroundRange(QDoubleSpinBox& box) const
{
	// The background is given in the frames' intensities, so the range is
	// that of their pixel type; float frames take any value.
	const UltrasoundSweep* sweep = m_compounding->sweeps().empty() ? nullptr : m_compounding->sweeps().front();
	const Image* frame = sweep ? sweep->img(-1) : nullptr;
	const unsigned type = frame ? static_cast<unsigned>(frame->descriptor().pixelType()) : 0u;
	const double maximum = GL::normalisedMaximum(type);
	// A maximum above zero marks a type with a fixed intensity range, edited in whole numbers.
	// Otherwise the box takes three decimals and a range wide enough to hardly matter.
	if (maximum > 0.0)
	{
		box.setDecimals(0);
		box.setRange(GL::normalisedMinimum(type), maximum);
		box.setSingleStep(1.0);
		return;
	}
	box.setDecimals(3);
	box.setRange(-1e9, 1e9);
	box.setSingleStep(0.1);
}

int SweepCompoundingController::modeOfMethod(int index)
{
	// A combo box without a selection reports index -1, which the default case turns into GPU
	// along with 0.
	switch (index)
	{
		case 1: return GlSweepCompounding::GPU_NEAREST;
		case 2: return GlSweepCompounding::GPU_BACKWARD;
		default: return GlSweepCompounding::GPU;
	}
}

// The starting values are set explicitly below, because the signals connected here report changes
// only. The lambdas may refer to the Form after this method returns, as m_form keeps it.
void SweepCompoundingController::init()
{
	Form& f = *m_form;
	connect(f.method, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepCompoundingController::onSetMethod);
	connect(f.compute, &QPushButton::clicked, this, &SweepCompoundingController::onCompute);
	connect(f.frameThicknessAuto, &QCheckBox::toggled, f.frameThickness, [&f](bool checked) { f.frameThickness->setEnabled(!checked); });

	// A single input gets no box, there being nothing to separate. The test on `individual` keeps
	// a repeated call from inserting a second one. The box goes in front of the status label,
	// which stays the last row.
	if (m_compounding->factoryInfo().data.size() > 1 && !f.individual)
	{
		f.individual = named(new QCheckBox("Reconstruct the sweeps into individual volumes", f.widget), "checkBoxIndividualCompoundings");
		f.verticalLayout->insertWidget(f.verticalLayout->indexOf(f.status), f.individual);
		connect(f.individual, &QCheckBox::stateChanged, this,
		        [this](int state) { m_compounding->setIndividualCompoundings(state == Qt::Checked); });
	}

	connect(f.blendingSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double) { updateBlendingDistance(); });
	connect(f.blendingEnabled, &QCheckBox::stateChanged, this, [this, &f](int) {
		const bool checked = f.blendingEnabled->isChecked();
		f.blendingSpinBox->setEnabled(checked);
		f.blendingLabel->setEnabled(checked);
		updateBlendingDistance();
	});

	// 1.0 repeats the spin box's starting value from the constructor; change both together. With
	// the check box clear, as it starts, the algorithm gets no distance at all.
	m_compounding->setMaximumBlendingDistance(f.blendingEnabled->isChecked() ? std::optional<double>(1.0) : std::nullopt);
	f.blendingSpinBox->setEnabled(f.blendingEnabled->isChecked());

	// The greyed spacing shows what "auto" chooses, for the box chosen.
	connect(f.spacingAuto, &QCheckBox::toggled, this, [this] { showAutomaticSpacing(); });
	connect(f.boundingBox, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { showAutomaticSpacing(); });
	showAutomaticSpacing();
}

// Asks the algorithm by trial: the chosen box mode is set, the spacing read and the earlier mode
// put back, so that browsing the boxes leaves the algorithm's own mode as it was. The mode for the
// run is set in onCompute.
void SweepCompoundingController::showAutomaticSpacing()
{
	Form& f = *m_form;
	if (!f.spacingAuto->isChecked())
		return;
	const GlSweepCompounding::BoundingBoxMode before = m_compounding->boundingBoxMode();
	m_compounding->setBoundingBoxMode(static_cast<GlSweepCompounding::BoundingBoxMode>(f.boundingBox->currentIndex()));
	const double chosen = m_compounding->automaticSpacing();
	m_compounding->setBoundingBoxMode(before);
	if (chosen > 0.0)
	{
		// setValue rounds to three decimals and clamps to 0.001 to 9.999, so 0.23456 shows as
		// 0.235. This touches the display only: while "auto" is checked onCompute passes 0.0, not
		// the shown number. The blocker keeps the change from passing for a user's edit.
		const QSignalBlocker quiet(f.spacing);
		f.spacing->setValue(chosen);
	}
}

void SweepCompoundingController::updateBlendingDistance()
{
	const Form& f = *m_form;
	const double value = f.blendingSpinBox->value();
	// A distance of 0.0 counts as switched off, like a cleared check box: both send nullopt, while
	// 1.5 with the box checked sends 1.5.
	const bool on = value > 0.0 && f.blendingEnabled->isEnabled() && f.blendingEnabled->isChecked();
	m_compounding->setMaximumBlendingDistance(on ? std::optional<double>(value) : std::nullopt);
}

void SweepCompoundingController::onSetMethod(int index)
{
	Form& f = *m_form;
	f.backgroundRow->show();
	f.frameThicknessRow->setVisible(modeOfMethod(index) == GlSweepCompounding::GPU_BACKWARD);
}

// The settings go in first, and the status read after the run picks one of three ends: a cancelled
// or failed run writes its reason to the label and leaves the panel open, a success passes the
// volumes on. Blending and individual volumes are not set here, as their handlers do so on each
// change.
void SweepCompoundingController::onCompute()
{
	Form& f = *m_form;
	const auto mode = static_cast<GlSweepCompounding::Mode>(modeOfMethod(f.method->currentIndex()));
	m_compounding->setMode(mode);
	// 0.0 asks for the automatic spacing; the field cannot produce it by hand, its lower limit
	// being 0.001.
	m_compounding->setSpacing(f.spacingAuto->isChecked() ? 0.0 : f.spacing->value());
	m_compounding->setBoundingBoxMode(static_cast<GlSweepCompounding::BoundingBoxMode>(f.boundingBox->currentIndex()));
	if (mode == GlSweepCompounding::GPU_BACKWARD)
		m_compounding->setFrameThickness(f.frameThicknessAuto->isChecked() ? 0.0 : f.frameThickness->value());
	m_compounding->setBackgroundIntensity(f.background->value());
	std::string logged;
	{
		// Why a run failed is said in the panel and the status bar, not only in the log.
		LoggedProblems problems;
		m_compounding->compute();
		logged = problems.reason();
	}

	const int status = m_compounding->status();
	// Tested before the general failure, since Canceled differs from Success too and would
	// otherwise be worded as one.
	if (status == GlSweepCompounding::Canceled)
	{
		// Nothing was made and nothing hidden; the settings stay for another try.
		f.status->setText(tr("Compounding cancelled."));
		f.status->show();
		AlgorithmPanelHost* host = m_host ? m_host : static_cast<AlgorithmPanelHost*>(mainWindowBase());
		if (host)
			host->showStatusMessage("Compounding cancelled: no volume was made.", 0);
		return;
	}
	if (status != Algorithm::Success)
	{
		// The inputs stay in view and the panel stays open: nothing was made,
		// and the user may change a setting and compute again.
		const std::string line = fmt::format("Compounding failed: {}", logged.empty() ? m_compounding->statusMeaning() + "." : logged);
		f.status->setText(QString::fromStdString(line));
		f.status->show();
		if (AlgorithmPanelHost* host = m_host ? m_host : static_cast<AlgorithmPanelHost*>(mainWindowBase()))
			host->showStatusMessage(line, 0);
		return;
	}
	f.status->hide();
	// The application window, unless another host was given.
	AlgorithmPanelHost* host = m_host ? m_host : static_cast<AlgorithmPanelHost*>(mainWindowBase());
	// Leaving before takeOutput keeps the volumes with the algorithm; the inputs are not hidden
	// either, and the panel still asks to be closed.
	if (!host)
	{
		emit closeRequested();
		return;
	}
	for (const Data* data : m_compounding->factoryInfo().data)
		if (data)
			host->hideData(*data, 0);
	// A container given as the target was filled in place: the line names it,
	// there being no new volume to speak of.
	const SharedImageSet* container = m_compounding->containerImage();
	OwningDataList volumes = m_compounding->takeOutput();
	// Naming and the status line both need the list, so they come before it is moved into addData.
	nameVolumes(volumes, m_compounding->sweeps(), m_compounding->individualCompoundings());
	const std::string line = container && volumes.size() == 0
		? fmt::format("Compounding done: {} filled, {}.", container->name().empty() ? std::string("the container") : container->name(),
		              sizeOf(*container))
		: finalLine(volumes);
	host->addData(std::move(volumes), std::string(), std::string());
	// After the data joined: selecting it would otherwise be the last word.
	host->showStatusMessage(line, 0);
	emit closeRequested();
	// Comes last, so that no member is touched once the host has been told to close the panel.
	host->closeAlgorithm(*this, true);
}

// Sweeps "A" and "B" compounded into one volume give "A + B compounded"; taken individually they
// give "A compounded" and "B compounded". An unnamed or null sweep counts as "sweep", and so does
// an empty list.
void SweepCompoundingController::nameVolumes(OwningDataList& volumes, const std::vector<UltrasoundSweep*>& sweeps, bool individual)
{
	auto nameOf = [](const UltrasoundSweep* sweep) { return sweep && !sweep->name().empty() ? sweep->name() : std::string("sweep"); };
	std::string together;
	for (const UltrasoundSweep* sweep : sweeps)
		together += (together.empty() ? "" : " + ") + nameOf(sweep);
	if (together.empty())
		together = "sweep";
	// One volume per sweep unless a sweep failed, which leaves no volume and
	// so no telling which sweep a volume came from.
	const bool perSweep = individual && volumes.size() == int(sweeps.size());
	// Position i stands for sweep i only while the counts agree. With three individual sweeps and
	// two volumes, both get the joined name with a number, "A + B + C compounded 1" and the same
	// with 2. Null entries and volumes that already have a name are passed over without shifting
	// the numbers.
	for (int i = 0; i < volumes.size(); ++i)
	{
		Data* volume = volumes[i];
		if (!volume || !volume->name().empty())
			continue;
		if (perSweep)
			volume->setName(nameOf(sweeps[size_t(i)]) + " compounded");
		else if (volumes.size() == 1)
			volume->setName(together + " compounded");
		else
			volume->setName(fmt::format("{} compounded {}", together, i + 1));
	}
}

// 200 by 180 by 150 voxels with a spacing of 0.5 along x, y and z read "200 × 180 × 150 voxels of
// 0.5 mm"; unequal spacings are written out as three numbers. Four significant digits are kept, so
// 0.123456 becomes 0.1235.
std::string SweepCompoundingController::sizeOf(const SharedImageSet& volume)
{
	const SharedImage* image = volume.size() > 0 ? volume.get(0) : nullptr;
	if (!image)
		return "no voxels";
	const Eigen::Vector3i dims = image->dimensions();
	const Eigen::Vector3d spacing = image->spacing();
	const std::string voxel = spacing.x() == spacing.y() && spacing.y() == spacing.z()
		? fmt::format("{:.4g}", spacing.x())
		: fmt::format("{:.4g} × {:.4g} × {:.4g}", spacing.x(), spacing.y(), spacing.z());
	return fmt::format("{} × {} × {} voxels of {} mm", dims.x(), dims.y(), dims.z(), voxel);
}

std::string SweepCompoundingController::finalLine(const OwningDataList& volumes)
{
	std::vector<std::string> sizes;
	for (const Data* data : volumes)
	{
		// The cast yields null for a null entry as well as for data of another kind, so both are
		// left out of the count. Sets without a first image are left out too.
		const auto* set = dynamic_cast<const SharedImageSet*>(data);
		if (set && set->size() > 0 && set->get(0))
			sizes.push_back(sizeOf(*set));
	}
	if (sizes.empty())
		return "Compounding done: no volume was made.";
	if (sizes.size() == 1)
		return fmt::format("Compounding done: {}.", sizes.front());
	return fmt::format("Compounding done: {} volumes, {}.", sizes.size(), fmt::join(sizes, "; "));
}

}    // namespace Talvoren::US

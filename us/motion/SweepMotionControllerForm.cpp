// The sweep motion panel's form, built in code the way a generated form
// would build it.
#include "us/motion/SweepMotionControllerForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

#include <initializer_list>
#include <vector>

namespace Talvoren::US {

namespace {

// Sets the object name and hands back the same pointer, so a widget can be created, named and
// stored in its member within one expression. The template keeps the concrete widget type, which
// the assignment to a typed member needs.
template <typename W>
W* named(W* widget, const char* name)
{
	widget->setObjectName(QString::fromLatin1(name));
	return widget;
}

// The label is created without a parent and gets one from the layout it is added to. Callers
// choose only the horizontal alignment; vertical centring is always added, so labels line up with
// the controls beside them.
QLabel* label(const char* name, const char* text, Qt::Alignment horizontal = Qt::AlignLeft)
{
	auto* l = named(new QLabel(trUi(text)), name);
	l->setAlignment(horizontal | Qt::AlignVCenter);
	return l;
}

// The initial state is set before setupUi makes its connections, so it triggers none of them.
QCheckBox* checkBox(const char* name, const char* text, bool checked)
{
	auto* c = named(new QCheckBox(trUi(text)), name);
	c->setChecked(checked);
	return c;
}

// The range must be set before the value, because setValue clamps to the range in force. A new
// QSpinBox allows 0 to 99, so a start value of 150 set first would end up as 99.
QSpinBox* spinBox(const char* name, int minimum, int maximum, int value, int step = 1)
{
	auto* s = named(new QSpinBox, name);
	s->setRange(minimum, maximum);
	s->setSingleStep(step);
	s->setValue(value);
	return s;
}

// As in spinBox, the range precedes the value so that the value is not clamped to Qt's default
// limits. A slider holds integers only, so fractional settings need scaling by whoever reads it.
QSlider* slider(const char* name, int minimum, int maximum, int value)
{
	auto* s = named(new QSlider(Qt::Horizontal), name);
	s->setRange(minimum, maximum);
	s->setValue(value);
	return s;
}

// Places the widgets from left to right in list order. The parent layout takes ownership of the
// new row, and the widgets become children of the widget that layout is installed on.
QHBoxLayout* row(QVBoxLayout* parent, std::initializer_list<QWidget*> widgets)
{
	auto* r = new QHBoxLayout;
	for (QWidget* w : widgets)
		r->addWidget(w);
	parent->addLayout(r);
	return r;
}

}    // namespace

// Must run before any other use of the form, since it is what gives the member pointers their
// values, and only once per panel, because a widget can hold just one top-level layout. Rows are
// added from top to bottom, so the order of the blocks is the order on screen.
void SweepMotionController::Form::setupUi(QWidget* panel)
{
	panel->setObjectName("SweepMotionController");
	panel->setWindowTitle(trUi("Sweep Motion"));
	panel->resize(379, 482);
	// Passing the panel installs the layout on it. Widgets added further down thereby become
	// children of the panel or of a group box in it, and Qt deletes them along with it.
	auto* layout = new QVBoxLayout(panel);

	// Row 1: other tracking streams.
	groupBoxMulti = named(new QGroupBox(trUi("Multiple Tracking Streams")), "groupBoxMulti");
	// These widgets become children of the group box, so hiding or disabling the box affects them
	// all together.
	auto* multi = new QVBoxLayout(groupBoxMulti);
	auto* streams = new QHBoxLayout;
	// The argument assigns the member and passes the same pointer on to the layout. Most widgets
	// below are created this way.
	streams->addWidget(labelStream = label("labelStream", "Stream:"));
	streams->addWidget(spinBoxStream = spinBox("spinBoxStream", 1, 2, 1));
	streams->addWidget(checkBoxReplaceStream = checkBox("checkBoxReplaceStream", "Mix:", false));
	streams->addWidget(spinBoxReplaceStream = spinBox("spinBoxReplaceStream", 1, 2, 1));
	// Matches the unchecked "Mix:" box by hand, because the connection at the end reacts only to
	// later changes.
	spinBoxReplaceStream->setEnabled(false);
	multi->addLayout(streams);
	auto* reference = new QHBoxLayout;
	reference->addWidget(checkBoxRef1st = checkBox("checkBoxRef1st", "Use first as error reference", false));
	reference->addWidget(pushButtonRegister = named(new QPushButton(trUi("Register at Focus")), "pushButtonRegister"));
	multi->addLayout(reference);
	layout->addWidget(groupBoxMulti);

	// Row 2: how much of the tracked trajectory the model replaces.
	auto* replace = new QGridLayout;
	// A grid keeps both sliders in column 1 at the same width, although only the first row has a
	// button in column 2.
	replace->addWidget(labelReplace = label("labelReplace", "Replace:"), 0, 0);
	replace->addWidget(horizontalSliderReplace = slider("horizontalSliderReplace", 0, 100, 0), 0, 1);
	replace->addWidget(pushButtonAcceptAndAddNew = named(new QPushButton(trUi("Accept and Add")), "pushButtonAcceptAndAddNew"), 0, 2);
	replace->addWidget(labelReplace2 = label("labelReplace2", "Replace R:"), 1, 0);
	replace->addWidget(horizontalSliderReplace2 = slider("horizontalSliderReplace2", 0, 100, 0), 1, 1);
	layout->addLayout(replace);

	// Row 3: the model and the error plot.
	comboBoxMode = named(new QComboBox, "comboBoxMode");
	// The model combo box receives no entries in this function; only the plot choices are filled
	// in here.
	comboBoxPlot = named(new QComboBox, "comboBoxPlot");
	for (const char* item : {"TX", "TY", "TZ", "RX", "RY", "RZ", "Tr. RMS", "R. RMS", "Abs. TX", "Abs. TY", "Abs. TZ", "A. RMS"})
		comboBoxPlot->addItem(trUi(item));
	comboBoxPlot->setMaxVisibleItems(12);
	// Indices count from 0, so 11 is the last of the twelve entries, "A. RMS". Inserting or
	// reordering entries changes what this index, and any other code working with indices, refers
	// to.
	comboBoxPlot->setCurrentIndex(11);
	// Elements of a braced list are evaluated from left to right, so members assigned inside it
	// are set in the order shown on screen.
	row(layout, {labelModel = label("labelModel", "Model:", Qt::AlignRight), comboBoxMode,
	             checkBoxSeparate = checkBox("checkBoxSeparate", "Sep.", false), checkBoxPlot = checkBox("checkBoxPlot", "Plot", false),
	             comboBoxPlot});

	// Row 4: the simple model.
	radioButtonRigid = named(new QRadioButton(trUi("Rigid")), "radioButtonRigid");
	radioButtonShiftRot = named(new QRadioButton(trUi("Shift:")), "radioButtonShiftRot");
	// Radio buttons with the same parent exclude each other, so choosing "Rigid" later clears this
	// one without further code.
	radioButtonShiftRot->setChecked(true);
	doubleSpinBoxShift = named(new QDoubleSpinBox, "doubleSpinBoxShift");
	doubleSpinBoxShift->setSuffix(" mm");
	doubleSpinBoxShift->setDecimals(1);
	// Limits are rounded to the decimals in force, so the precision is set first. The range then
	// precedes the value, as Qt's default minimum of 0 would clamp negative values.
	doubleSpinBoxShift->setRange(-999.9, 999.9);
	doubleSpinBoxShift->setValue(0.0);
	doubleSpinBoxRotate = named(new QDoubleSpinBox, "doubleSpinBoxRotate");
	// The degree sign is not ASCII, so the suffix is decoded explicitly as UTF-8. A suffix is
	// display only; value() returns the bare number.
	doubleSpinBoxRotate->setSuffix(QString::fromUtf8(" \u00b0"));
	doubleSpinBoxRotate->setDecimals(1);
	doubleSpinBoxRotate->setRange(-180.0, 180.0);
	doubleSpinBoxRotate->setValue(0.0);
	row(layout, {radioButtonRigid, radioButtonShiftRot, doubleSpinBoxShift, labelRotate = label("labelRotate", "Rot.:", Qt::AlignRight),
	             doubleSpinBoxRotate, checkBoxSymmetric = checkBox("checkBoxSymmetric", "Sym.", true)});

	// Row 5: the parametric model.
	row(layout, {labelControlPoints = label("labelControlPoints", "Control Points:", Qt::AlignRight),
	             spinBoxControlPoints = spinBox("spinBoxControlPoints", 1, 999, 1),
	             checkBoxControlOpt = checkBox("checkBoxControlOpt", "Optimize", false)});

	// Row 6: the every-frame model.
	spinBoxAveragingTrajectory = named(new QSpinBox, "spinBoxAveragingTrajectory");
	// Raising the minimum also lifts the initial value from 0 to 1. The maximum is not set here
	// and stays at Qt's default of 99.
	spinBoxAveragingTrajectory->setMinimum(1);
	spinBoxAveragingTrajectory->setSingleStep(1);
	row(layout, {checkBoxLocalCoordinates = checkBox("checkBoxLocalCoordinates", "Local coordinates", false),
	             checkBoxTrajectoryCoordinates = checkBox("checkBoxTrajectoryCoordinates", "Trajectory", false),
	             labelAveragingTrajectory = label("labelAveragingTrajectory", "Averaging points:"), spinBoxAveragingTrajectory});

	// Row 7: the piecewise model.
	row(layout, {labelSlabSize = label("labelSlabSize", "Slab size:"), spinBoxSlabSize = spinBox("spinBoxSlabSize", -100, 100, 20, 5),
	             checkBoxAlternatePieces = checkBox("checkBoxAlternatePieces", "Alternate piece direction", false),
	             checkBoxExposeAllPieceParams = checkBox("checkBoxExposeAllPieceParams", "Expose all params", false)});

	// Row 8: piece by piece.
	row(layout, {pushButtonNextPiece = named(new QPushButton(trUi("Next Piece")), "pushButtonNextPiece"),
	             pushButtonAllPieces = named(new QPushButton(trUi("Compute All")), "pushButtonAllPieces")});

	// Row 9.
	row(layout, {checkBoxTop = checkBox("checkBoxTop", "Top Shift", true), checkBoxAdd = checkBox("checkBoxAdd", "Add", false),
	             checkBoxMotionEstimation = checkBox("checkBoxMotionEstimation", "Motion Estimation", false)});

	// Row 10: motion estimated from the images.
	groupBoxMotionEstimation = named(new QGroupBox(trUi("Motion Estimation")), "groupBoxMotionEstimation");
	// The group has no check box in its title; checkBoxMotionEstimation in the row above shows and
	// hides it.
	groupBoxMotionEstimation->setCheckable(false);
	auto* estimation = new QVBoxLayout(groupBoxMotionEstimation);
	comboBoxEstimatorMode = named(new QComboBox, "comboBoxEstimatorMode");
	for (const char* item : {"Mean", "Median", "Mode"})
		comboBoxEstimatorMode->addItem(trUi(item));
	auto* run = new QHBoxLayout;
	run->addWidget(comboBoxEstimatorMode);
	run->addWidget(checkBoxExportAnalysisResults = checkBox("checkBoxExportAnalysisResults", "Export results as image set", false));
	run->addWidget(pushButtonEstimate = named(new QPushButton(trUi("Estimate")), "pushButtonEstimate"));
	// The expanding spacer takes the leftover width and keeps the controls at the left. The layout
	// owns it.
	run->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
	estimation->addLayout(run);
	comboBoxEstimate = named(new QComboBox, "comboBoxEstimate");
	for (const char* item : {"Motion X", "Motion Y", "Motion Z", "Motion Size", "Content"})
		comboBoxEstimate->addItem(trUi(item));
	auto* shown = new QHBoxLayout;
	shown->addWidget(comboBoxEstimate);
	shown->addWidget(checkBoxShowTracking = checkBox("checkBoxShowTracking", "Show Tracking", true));
	shown->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
	estimation->addLayout(shown);
	auto* weights = new QHBoxLayout;
	weights->addWidget(horizontalSliderEstimatePar1 = slider("horizontalSliderEstimatePar1", -300, 300, 10));
	weights->addWidget(horizontalSliderEstimatePar2 = slider("horizontalSliderEstimatePar2", -300, 300, 0));
	weights->addWidget(pushButtonOptimizeWeights = named(new QPushButton(trUi("Optimize Weights")), "pushButtonOptimizeWeights"));
	estimation->addLayout(weights);
	layout->addWidget(groupBoxMotionEstimation);
	// Takes up the spare height, so the rows stay together at the top when some are hidden or the
	// panel grows.
	layout->addStretch(1);

	// Connected last, when both ends exist. The signal is emitted on changes only, not for the
	// state at connection time.
	QObject::connect(checkBoxMotionEstimation, &QCheckBox::toggled, groupBoxMotionEstimation, &QWidget::setVisible);
	QObject::connect(checkBoxReplaceStream, &QCheckBox::toggled, spinBoxReplaceStream, &QWidget::setEnabled);
}

// Row numbers are those of the comments in setupUi, so a widget added to rows 4 to 7 there has to
// be listed here too. Other numbers, such as 3, give an empty list, which a caller can loop over
// without a special case. The pointers remain owned by Qt.
std::vector<QWidget*> SweepMotionController::Form::modelRow(int row) const
{
	switch (row)
	{
	case 4: return {radioButtonRigid, radioButtonShiftRot, doubleSpinBoxShift, labelRotate, doubleSpinBoxRotate, checkBoxSymmetric};
	case 5: return {labelControlPoints, spinBoxControlPoints, checkBoxControlOpt};
	case 6: return {checkBoxLocalCoordinates, checkBoxTrajectoryCoordinates, labelAveragingTrajectory, spinBoxAveragingTrajectory};
	case 7: return {labelSlabSize, spinBoxSlabSize, checkBoxAlternatePieces, checkBoxExposeAllPieceParams};
	default: return {};
	}
}

}    // namespace Talvoren::US

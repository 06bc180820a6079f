/*
 * Gives the panel's sources one shared view of its widgets, so they can read and change controls
 * directly. The form is filled by setupUi, which builds the widgets inside the given panel; until
 * then its pointers hold no usable values. Afterwards the panel owns the widgets through Qt's
 * parent relation, and the form only refers to them. Display texts go through one translation
 * helper, so they are looked up in the same context.
 */
#pragma once
// The sweep motion panel's form, shared by the panel's sources: its widgets,
// and the texts translated in the panel's context.

#include "us/motion/SweepMotionController.h"

#include <QCoreApplication>
#include <QString>

#include <vector>

// Declarations suffice because the form stores pointers only; a source that calls a widget's
// methods includes its Qt header itself.
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QWidget;

namespace Talvoren::US {

// The context string is the key under which translations are stored, so changing it would detach
// existing ones. Without a matching translation, Qt returns the source text.
inline QString trUi(const char* text) { return QCoreApplication::translate("SweepMotionController", text); }

// The form, built in code the way a generated form would build it.
struct SweepMotionController::Form
{
	QGroupBox* groupBoxMulti;
	QLabel* labelStream;
	QSpinBox* spinBoxStream;
	QCheckBox* checkBoxReplaceStream;
	QSpinBox* spinBoxReplaceStream;
	QCheckBox* checkBoxRef1st;
	QPushButton* pushButtonRegister;
	QLabel* labelReplace;
	QSlider* horizontalSliderReplace;
	QPushButton* pushButtonAcceptAndAddNew;
	QLabel* labelReplace2;
	QSlider* horizontalSliderReplace2;
	QLabel* labelModel;
	QComboBox* comboBoxMode;
	QCheckBox* checkBoxSeparate;
	QCheckBox* checkBoxPlot;
	QComboBox* comboBoxPlot;
	QRadioButton* radioButtonRigid;
	QRadioButton* radioButtonShiftRot;
	QDoubleSpinBox* doubleSpinBoxShift;
	QLabel* labelRotate;
	QDoubleSpinBox* doubleSpinBoxRotate;
	QCheckBox* checkBoxSymmetric;
	QLabel* labelControlPoints;
	QSpinBox* spinBoxControlPoints;
	QCheckBox* checkBoxControlOpt;
	QCheckBox* checkBoxLocalCoordinates;
	QCheckBox* checkBoxTrajectoryCoordinates;
	QLabel* labelAveragingTrajectory;
	QSpinBox* spinBoxAveragingTrajectory;
	QLabel* labelSlabSize;
	QSpinBox* spinBoxSlabSize;
	QCheckBox* checkBoxAlternatePieces;
	QCheckBox* checkBoxExposeAllPieceParams;
	QPushButton* pushButtonNextPiece;
	QPushButton* pushButtonAllPieces;
	QCheckBox* checkBoxTop;
	QCheckBox* checkBoxAdd;
	QCheckBox* checkBoxMotionEstimation;
	QGroupBox* groupBoxMotionEstimation;
	QComboBox* comboBoxEstimatorMode;
	QCheckBox* checkBoxExportAnalysisResults;
	QPushButton* pushButtonEstimate;
	QComboBox* comboBoxEstimate;
	QCheckBox* checkBoxShowTracking;
	QSlider* horizontalSliderEstimatePar1;
	QSlider* horizontalSliderEstimatePar2;
	QPushButton* pushButtonOptimizeWeights;

	void setupUi(QWidget* panel);
	std::vector<QWidget*> modelRow(int row) const;
};

}    // namespace Talvoren::US

/*
 * Builds a form with three tabs and carries each edit straight into the algorithm's image sets and
 * tracking sequences. A field's signal calls a setter, which writes the model, marks the change,
 * notifies listeners and redraws the display. In the other direction `updateGUI` reads the model
 * into the fields silently, so that a refresh does not come back as an edit. A snapshot taken in
 * the constructor, and again by each `recordValues`, holds what `revert` writes back.
 */
#include "sdk/gui/TrackedSharedImageSetPropertiesEditor.h"

#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <stdexcept>

namespace Talvoren {

namespace {

QDoubleSpinBox* lengthField(QWidget* parent, const char* name, double minimum, const char* suffix)
{
	auto* box = new QDoubleSpinBox(parent);
	box->setObjectName(name);
	// Set before the range, because a spin box rounds its limits to its decimals: with Qt's
	// default of two, a minimum of 0.001 would become 0.
	box->setDecimals(3);
	box->setRange(minimum, 1e6);
	box->setSuffix(suffix);
	// A typed number is reported once it is complete (Enter or loss of focus); otherwise typing
	// 120 would first resize the sets to 1 and to 12.
	box->setKeyboardTracking(false);
	return box;
}

}    // namespace

TrackedSharedImageSetPropertiesEditor::TrackedSharedImageSetPropertiesEditor(TrackedSharedImageSetPropertiesAlgorithm* algorithm)
	: AlgorithmController(algorithm), m_algorithm(algorithm)
{
	// `updateGUI` uses `image()` without a null check, so an algorithm that has none is refused
	// here.
	if (!algorithm || !algorithm->image())
		throw std::invalid_argument("The properties of tracked image sets need an algorithm with at least one image set.");
	// Reads the model and not the fields, so it works before `buildForm` has run.
	recordValues();
}

TrackedSharedImageSetPropertiesEditor::~TrackedSharedImageSetPropertiesEditor() = default;

TrackingSequence* TrackedSharedImageSetPropertiesEditor::trackingSequence() const
{
	return m_algorithm->tracking();
}

std::vector<TrackingSequence*> TrackedSharedImageSetPropertiesEditor::trackingSequences() const
{
	return m_algorithm->trackings();
}

GUI::DisplayWidgetMulti* TrackedSharedImageSetPropertiesEditor::displayWidget() const
{
	return mainWindowBase() ? &mainWindowBase()->display() : nullptr;
}

void TrackedSharedImageSetPropertiesEditor::redraw() const
{
	if (GUI::DisplayWidgetMulti* display = displayWidget())
		display->update();
}

void TrackedSharedImageSetPropertiesEditor::recordValues()
{
	m_recordedTracking.clear();
	// Each sequence is stored with its values, so a reset finds it again even if the algorithm
	// edits other sequences by then. The editor does not own the sequences; they must still exist
	// when `resetValues` runs.
	for (TrackingSequence* t : trackingSequences())
		m_recordedTracking.push_back({t, t->calibration(), t->registration(), t->temporalOffset()});
	m_recordedSizes.clear();
	// Sizes are stored by position, so `resetValues` relies on `images()` keeping its order.
	for (const TrackedSharedImageSet* set : m_algorithm->images())
		m_recordedSizes.emplace_back(set->sizeX(), set->sizeY());
	m_changed = false;
}

void TrackedSharedImageSetPropertiesEditor::buildForm(QWidget* host)
{
	// Becomes the host's layout, so the host must not have one yet. Panels add their buttons below
	// the tabs through `layout()`.
	auto* layout = new QVBoxLayout(host);
	m_tabs = new QTabWidget(host);
	m_tabs->setObjectName("tabWidgetProperties");
	// Every tab stays in sight: a narrow column would otherwise hide one behind scroll arrows.
	m_tabs->setUsesScrollButtons(false);
	layout->addWidget(m_tabs);

	// Created without a parent, as `addTab` hands the page over to the tab widget.
	auto* image = new QWidget;
	image->setObjectName("tabImage");
	auto* imageForm = new QFormLayout(image);
	m_sizeX = lengthField(image, "doubleSpinBoxSizeX", 0.001, " mm");
	m_sizeY = lengthField(image, "doubleSpinBoxSizeY", 0.001, " mm");
	imageForm->addRow(QObject::tr("Width"), m_sizeX);
	imageForm->addRow(QObject::tr("Height"), m_sizeY);
	m_tabs->addTab(image, QObject::tr("Image"));

	auto* tracking = new QWidget;
	tracking->setObjectName("tabTracking");
	auto* trackingLayout = new QVBoxLayout(tracking);
	trackingLayout->addWidget(new QLabel(QObject::tr("Calibration"), tracking));
	// A virtual call: it reaches a derived panel's override because the form is built from `init`
	// and not from this class's constructor.
	m_calibration = createCalibrationMatrixWidget(tracking);
	m_calibration->setObjectName("calibrationMatrixWidget");
	trackingLayout->addWidget(m_calibration);
	auto* offsetRow = new QFormLayout;
	// In a narrow panel column the label goes above its field.
	offsetRow->setRowWrapPolicy(QFormLayout::WrapLongRows);
	// Offsets may be negative, so the range runs from -1e6 to 1e6; no unit is shown.
	m_temporalOffset = lengthField(tracking, "doubleSpinBoxTemporalOffset", -1e6, "");
	offsetRow->addRow(QObject::tr("Temporal offset"), m_temporalOffset);
	trackingLayout->addLayout(offsetRow);
	trackingLayout->addStretch();
	m_tabs->addTab(tracking, QObject::tr("Tracking"));

	auto* registration = new QWidget;
	registration->setObjectName("tabRegistration");
	auto* registrationLayout = new QVBoxLayout(registration);
	// Types 3 is `Rigid | Affine`, so a paste need only be an invertible affine matrix. Options 15
	// (1 + 2 + 4 + 8) shows the fields, the parameters, copy and paste, and the identity button.
	m_registration = new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), registration, Pose::LocalToWorld, "World", "Tracker",
		Flags<TransformationMatrixWidget::Type>(3), Flags<TransformationMatrixWidget::Option>(15));
	m_registration->setObjectName("registrationMatrixWidget");
	registrationLayout->addWidget(m_registration);
	m_registrationButtons = new QHBoxLayout;
	registrationLayout->addLayout(m_registrationButtons);
	registrationLayout->addStretch();
	m_tabs->addTab(registration, QObject::tr("Registration"));

	// The connections need a QObject as context, which this class does not declare itself to be.
	// The cast finds the one the derived panel brings along, so a derived class must also be a
	// QObject; when it is destroyed, the connections go with it.
	auto* receiver = dynamic_cast<QObject*>(this);
	QObject::connect(m_sizeX, qOverload<double>(&QDoubleSpinBox::valueChanged), receiver, [this](double x) { setSizeX(x); });
	QObject::connect(m_sizeY, qOverload<double>(&QDoubleSpinBox::valueChanged), receiver, [this](double y) { setSizeY(y); });
	QObject::connect(m_temporalOffset, qOverload<double>(&QDoubleSpinBox::valueChanged), receiver, [this](double t) { updateTemporalOffset(t); });
	QObject::connect(m_calibration, &TransformationMatrixWidget::matrixChanged, receiver, [this](const Eigen::Matrix4d& m) { updateCal(m); });
	QObject::connect(m_registration, &TransformationMatrixWidget::matrixChanged, receiver, [this](const Eigen::Matrix4d& m) { updateReg(m); });
	// Connected after the tabs were added, because adding the first one already emits
	// `currentChanged`; overrides hear only of later changes.
	QObject::connect(m_tabs, &QTabWidget::currentChanged, receiver, [this](int index) { propertiesTabChanged(index); });
}

void TrackedSharedImageSetPropertiesEditor::updateGUI()
{
	// Before `buildForm` there are no fields to fill.
	if (!m_tabs)
		return;
	// One set stands for all in the form, although a size edit is written to each of them.
	const TrackedSharedImageSet* set = m_algorithm->image();
	setImageSizeDataSilent(set->sizeX(), set->sizeY());
	updateCalibrationGUI();
	const TrackingSequence* t = trackingSequence();
	m_registration->setMatrixSilent(t ? t->registration() : Eigen::Matrix4d::Identity());
	QtHelpers::setSilent(m_temporalOffset, t ? t->temporalOffset() : 0.0);
	// Without a tracking sequence there is nothing to edit on these tabs.
	m_calibration->setEnabled(t != nullptr);
	m_registration->setEnabled(t != nullptr);
	m_temporalOffset->setEnabled(t != nullptr);
}

void TrackedSharedImageSetPropertiesEditor::setImageSizeDataSilent(double sizeX, double sizeY)
{
	if (!m_sizeX)
		return;
	// Silence also keeps the model exact: the field rounds to three decimals, and reporting a
	// width of 80.12345 back would store 80.123.
	QtHelpers::setSilent(m_sizeX, sizeX);
	QtHelpers::setSilent(m_sizeY, sizeY);
}

void TrackedSharedImageSetPropertiesEditor::setSizeX(double x)
{
	// Sets of different sizes become equal in width but keep their heights: with 80 entered, 60×40
	// and 50×30 become 80×40 and 80×30.
	for (TrackedSharedImageSet* set : m_algorithm->images())
		set->setSize(x, set->sizeY(), true);
	// Marked before the signal, so that a listener asking `hasChanges` already gets true.
	markChanged();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

void TrackedSharedImageSetPropertiesEditor::setSizeY(double y)
{
	for (TrackedSharedImageSet* set : m_algorithm->images())
		set->setSize(set->sizeX(), y, true);
	markChanged();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

void TrackedSharedImageSetPropertiesEditor::propertiesTabChanged(int) {}

void TrackedSharedImageSetPropertiesEditor::emitImageSetPropertiesChangedSignal()
{
	imageSetPropertiesChanged.emitSignal();
}

void TrackedSharedImageSetPropertiesEditor::updateCal(const Eigen::Matrix4d& calibration)
{
	m_algorithm->setCalibration(calibration);
	markChanged();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

void TrackedSharedImageSetPropertiesEditor::updateReg(const Eigen::Matrix4d& registration)
{
	m_algorithm->setRegistration(registration);
	markChanged();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

void TrackedSharedImageSetPropertiesEditor::updateTemporalOffset(double offset)
{
	m_algorithm->setTemporalOffset(offset);
	markChanged();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

void TrackedSharedImageSetPropertiesEditor::resetValues()
{
	// Goes through the recorded sequences, not through those the algorithm edits now.
	for (const Recorded& r : m_recordedTracking)
	{
		r.tracking->setCalibration(r.calibration);
		r.tracking->setRegistration(r.registration);
		r.tracking->setTemporalOffset(r.temporalOffset);
	}
	const auto& sets = m_algorithm->images();
	// Stops at the shorter list: with three sets now and two recorded sizes, the third set keeps
	// its size.
	for (size_t i = 0; i < sets.size() && i < m_recordedSizes.size(); ++i)
		sets[i]->setSize(m_recordedSizes[i].first, m_recordedSizes[i].second, true);
	// The refresh that follows is silent and does not set the flag again, so listeners already see
	// an unchanged state.
	m_changed = false;
	updateGUI();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

TransformationMatrixWidget* TrackedSharedImageSetPropertiesEditor::createCalibrationMatrixWidget(QWidget* parent)
{
	// With this convention the heading names the second frame first: "Transformation from Image to
	// Sensor".
	return new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), parent, Pose::LocalToWorld, "Sensor", "Image",
		Flags<TransformationMatrixWidget::Type>(3), Flags<TransformationMatrixWidget::Option>(15));
}

void TrackedSharedImageSetPropertiesEditor::updateCalibrationGUI()
{
	if (!m_calibration)
		return;
	const TrackingSequence* t = trackingSequence();
	m_calibration->setMatrixSilent(t ? t->calibration() : Eigen::Matrix4d::Identity());
}

void TrackedSharedImageSetPropertiesEditor::revert()
{
	// Without an edit in this form nothing is written, so values that other code changed since the
	// snapshot are kept.
	if (m_changed)
		resetValues();
}

}    // namespace Talvoren

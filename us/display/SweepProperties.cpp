/*
 * Runs the properties dialog of a sweep, above all the editing of its fan geometry. An edit in the
 * geometry editor, a drag in the 2D view or a button press changes the sweep first; updateGeometry
 * then carries the sweep's geometry back to the annotation, the 3D outline, the editor and the
 * calibration widget. The constructor records what resetValues restores, and init must run before
 * the fan tab and the fans exist. The views hold raw pointers to fans owned here, so the fans are
 * taken out of them before they are deleted.
 */
#include "us/display/SweepProperties.h"

#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/display/CalibrationMatrixWidget.h"
#include "us/display/FanAnnotationManipulator.h"
#include "us/display/FanPlacement.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

/// The buttons of the fan tab ("SweepProperties" form).
struct SweepProperties::Form
{
	QVBoxLayout* verticalLayout = nullptr;
	QHBoxLayout* horizontalLayout_3 = nullptr;
	QPushButton* pushButtonInitialize = nullptr;
	QPushButton* pushButtonFanMask = nullptr;
	QPushButton* pushButtonFanCrop = nullptr;

	void setupUi(QWidget* tab)
	{
		tab->setWindowTitle(QObject::tr("Form"));
		verticalLayout = new QVBoxLayout(tab);
		verticalLayout->setObjectName("verticalLayout");
		verticalLayout->addItem(new QSpacerItem(315, 30, QSizePolicy::Minimum, QSizePolicy::Expanding));
		// This row must exist before the first call of button(), which adds to it. It joins the
		// tab below the expanding spacer, so the buttons stay at the bottom while init puts the
		// editor above.
		horizontalLayout_3 = new QHBoxLayout;
		horizontalLayout_3->setObjectName("horizontalLayout_3");
		pushButtonInitialize = button(tab, "pushButtonInitialize", "Initialize");
		pushButtonFanMask = button(tab, "pushButtonFanMask", "Mask");
		pushButtonFanCrop = button(tab, "pushButtonFanCrop", "Crop");
		verticalLayout->addLayout(horizontalLayout_3);
	}

private:
	QPushButton* button(QWidget* tab, const char* name, const char* text)
	{
		auto* b = new QPushButton(QObject::tr(text), tab);
		b->setObjectName(name);
		horizontalLayout_3->addWidget(b);
		return b;
	}
};

SweepProperties::SweepProperties(SweepPropertiesAlgorithm* algorithm)
	: TrackedSharedImageSetPropertiesLegacy(algorithm), m_algorithm(algorithm), m_form(std::make_unique<Form>())
{
	UltrasoundSweep* current = sweep();
	m_initialSizeX = current->sizeX();
	m_initialSizeY = current->sizeY();
	// Throws for a sweep without frames, so that no dialog is made for it.
	recordInitialGeometries();
	// Created after the step that may throw: the destructor does not run for a half-built dialog,
	// so a raw pointer made earlier would leak. It has no parent until init inserts it into the
	// fan tab.
	m_editor = new FrameGeometryWidget;
	m_editor->setObjectName("frameGeometryWidget");
}

SweepProperties::~SweepProperties()
{
	if (m_annotation)
	{
		// Unregistering comes first, so that the manipulator cannot call into a dialog that is
		// being taken down.
		m_annotation->manipulator()->removeListener(this);
		showFanIn2d(false);
	}
	if (m_outline3d)
	{
		showFanIn3d(false);
		m_outline3d.reset();
	}
	m_form.reset();
	redraw();
	// Deleting a Qt widget also removes it from its parent, so the fan tab does not delete the
	// editor a second time.
	delete m_editor;
	m_placement.reset();
	m_annotation.reset();
}

UltrasoundSweep* SweepProperties::sweep() const
{
	return m_algorithm->sweep();
}

void SweepProperties::recordInitialGeometries()
{
	// The list is built aside and moved in at the end, so a sweep that throws leaves the earlier
	// record whole. Entries follow the order of the algorithm's sweeps, which resetValues relies
	// on when it matches them by index.
	std::vector<std::unique_ptr<FrameGeometry>> geometries;
	for (UltrasoundSweep* s : m_algorithm->sweeps())
		geometries.push_back(s->frameGeometry(CoordinateSystem::Pixel));
	m_initialGeometries = std::move(geometries);
}

void SweepProperties::init()
{
	TrackedSharedImageSetPropertiesLegacy::init();

	m_fanTab = new QWidget;
	m_fanTab->setObjectName("tabFan");
	m_form->setupUi(m_fanTab);
	// This has to become the fourth tab, since propertiesTabChanged recognises it by index 3.
	tabWidget()->addTab(m_fanTab, tr("Fan"));

	m_alignButton = new QPushButton(tr("Align to Main Axis"), this);
	m_alignButton->setObjectName("pushButtonMainAxisReg");
	m_alignButton->setToolTip(tr("Align registration to the main axis of the sweep"));
	registrationButtonLayout()->addWidget(m_alignButton);
	connect(m_alignButton, &QPushButton::clicked, this, &SweepProperties::setMainAxisReg);

	// Stored tracking results, on the tracking tab beside what they store.
	if (auto* trackingLayout = qobject_cast<QBoxLayout*>(tabWidget()->widget(1)->layout()))
	{
		auto* row = new QHBoxLayout;
		auto* add = new QPushButton(tr("Store Result"), this);
		add->setObjectName("pushButtonResultAdd");
		auto* clear = new QPushButton(tr("Clear Results"), this);
		clear->setObjectName("pushButtonResultClear");
		auto* number = new QSpinBox(this);
		number->setObjectName("spinBoxResultNumber");
		number->setRange(0, 1000);
		number->setPrefix(tr("Recall "));
		row->addWidget(add);
		row->addWidget(clear);
		row->addWidget(number);
		// Inserting at count - 1 keeps the layout's last item last: with four items the row goes
		// in at index 3 and the former last item moves to index 4.
		trackingLayout->insertLayout(trackingLayout->count() - 1, row);
		connect(add, &QPushButton::clicked, this, &SweepProperties::resultAdd);
		connect(clear, &QPushButton::clicked, this, &SweepProperties::resultClear);
		connect(number, qOverload<int>(&QSpinBox::valueChanged), this, &SweepProperties::resultNum);
	}

	auto* menu = new QMenu(m_form->pushButtonFanMask);
	menu->setToolTipsVisible(true);
	QAction* mask = menu->addAction(tr("Add/Remove Fan Mask"));
	mask->setToolTip(tr("Add dedicated fan mask to sweep"));
	connect(mask, &QAction::triggered, this, &SweepProperties::maskFan);
	QAction* zero = menu->addAction(tr("Set Outside Pixels to Zero"));
	zero->setToolTip(tr("Set all pixels outside the fan to 0, and ensure that all inside pixels are at least 1"));
	connect(zero, &QAction::triggered, this, &SweepProperties::maskZero);
	m_form->pushButtonFanMask->setMenu(menu);

	if (auto* box = qobject_cast<QBoxLayout*>(m_fanTab->layout()))
		box->insertWidget(0, m_editor);
	connect(m_editor, &FrameGeometryWidget::frameGeometryChanged, this, &SweepProperties::onFrameGeometryChanged);

	// If init runs again, the old annotation is about to be replaced, so the dialog first stops
	// listening to its manipulator.
	if (m_annotation)
		m_annotation->manipulator()->removeListener(this);
	m_annotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*sweep()));
	m_annotation->manipulator()->addListener(this);

	m_outline3d = std::make_unique<GlFanGeometry>(*sweep());

	// Both fans lie on the sweep's focus frame, where the views show it.
	m_placement = std::make_unique<FanPlacement>(*sweep());
	m_placement->add(m_annotation.get());
	m_placement->add(m_outline3d.get());
	// This also catches geometry changes made outside the dialog, which would otherwise leave the
	// editor and the fans out of date.
	sweep()->geometryChanged.connect(this, [this](const UltrasoundSweep*) { updateGeometry(); });

	updateGeometry();
	updateGUI();

	// The controller is known here only as a QObject, so the connection goes by signature text.
	// Renaming the slot would still compile and fail only at run time.
	if (MainWindowBase* window = mainWindowBase())
		if (auto* tracking = dynamic_cast<QObject*>(window->dataController("Tracked Image Set Display")))
			connect(this, SIGNAL(sweepPropertiesChanged(UltrasoundSweep*)), tracking, SLOT(updateTrackingTargets()));

	connect(m_form->pushButtonInitialize, &QPushButton::clicked, this, &SweepProperties::initGeometry);
	connect(m_form->pushButtonFanCrop, &QPushButton::clicked, this, &SweepProperties::cropFan);
}

// The call is queued, so the panel reacts once control is back in the event loop, after the
// current handler has finished its changes. A controller without the slot is skipped.
void SweepProperties::notifySweepDisplay() const
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	// The display panel lives in another part of the plug-in; it is reached by
	// its title and its slot's name, and skipped when it is not open.
	if (auto* display = dynamic_cast<QObject*>(window->dataController("Sweep Display"));
		display && display->metaObject()->indexOfMethod("onSelectionChanged()") >= 0)
		QMetaObject::invokeMethod(display, "onSelectionChanged", Qt::QueuedConnection);
}

void SweepProperties::updateGeometry()
{
	const FrameGeometry& g = sweep()->frameGeometry();
	if (m_annotation)
		m_annotation->gl()->updatePoints(g);
	if (m_outline3d)
		m_outline3d->updatePoints(g);
	{
		// Filling the editor must not come back as a user edit through onFrameGeometryChanged,
		// which would call this method again.
		const QSignalBlocker blocker(m_editor);
		m_editor->setFrameGeometry(g);
	}
	if (auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget()))
		widget->setFrameGeometry(g.clone());
	notifySweepDisplay();
	redraw();
}

void SweepProperties::updateGUI()
{
	// Until init has set up the form its button pointers are null, so there is nothing to update
	// yet.
	if (!m_fanTab)
		return;
	TrackedSharedImageSetPropertiesLegacy::updateGUI();
	// Signals are not blocked here; onFrameGeometryChanged drops the echo by comparing it with the
	// sweep's geometry.
	m_editor->setFrameGeometry(sweep()->frameGeometry(CoordinateSystem::Pixel));
	m_form->pushButtonInitialize->setEnabled(true);
	m_editor->setEnabled(true);
	setImageSizeDataSilent(sweep()->sizeX(), sweep()->sizeY());
}

void SweepProperties::initGeometry()
{
	// The fan is worked out once, on a copy and from the current sweep's frame, and then written
	// to the edited sweeps, so they all end up with the same geometry.
	std::unique_ptr<FrameGeometry> g = sweep()->frameGeometry(CoordinateSystem::Pixel);
	FrameGeometryUtils::initialize(*g, sweep()->get(-1)->descriptor());
	for (UltrasoundSweep* s : m_algorithm->sweeps())
		s->setFrameGeometry(*g);
	markChanged();
	updateGeometry();
	updateGUI();
}

void SweepProperties::setSizeX(double x)
{
	TrackedSharedImageSetPropertiesLegacy::setSizeX(x);
}

void SweepProperties::setSizeY(double y)
{
	TrackedSharedImageSetPropertiesLegacy::setSizeY(y);
}

void SweepProperties::setMainAxisReg()
{
	Eigen::Matrix4d local = Eigen::Matrix4d::Identity();
	Eigen::Vector3d extent = Eigen::Vector3d::Zero();
	sweep()->localBoundingBox(true, true, local, extent);
	const TrackingSequence* t = sweep()->tracking(-1);
	const Eigen::Matrix4d r = t ? t->registration() : Eigen::Matrix4d::Identity();
	// The inverse of the box's pose is applied on top of the present registration. If the box is
	// only shifted by (10, 0, 0) and the registration is the identity, the result is a shift by
	// (-10, 0, 0).
	const Eigen::Matrix4d aligned = local.inverse() * r;
	// The widget is set silently, which leaves applying the matrix to the explicit updateReg call
	// below.
	registrationWidget()->setMatrixSilent(aligned);
	updateReg(aligned);
	updateGUI();
}

void SweepProperties::resultAdd()
{
	if (const TrackingSequence* t = trackingSequence())
		m_results.add(*t);
}

void SweepProperties::resultClear()
{
	m_results.clear();
}

void SweepProperties::resultNum(int n)
{
	// The recall works on base class pointers, so the sweeps are copied into a list of that type.
	// When it returns false, nothing is marked as changed and no signal goes out.
	const std::vector<TrackedSharedImageSet*> sweeps(m_algorithm->sweeps().begin(), m_algorithm->sweeps().end());
	if (!m_results.recall(n, trackingSequences(), sweeps))
		return;
	markChanged();
	updateGUI();
	emitImageSetPropertiesChangedSignal();
	redraw();
}

namespace {

// Adds the object to the view once, or takes it out; nothing without a view.
void showIn(GUI::View* view, GlObject* object, bool show)
{
	if (!view || !object)
		return;
	// Removing first makes repeated showing harmless: a tab change and a selection change can both
	// ask for the fan with no hiding in between, and it is still in the view once.
	view->glView().removeObject(object);
	if (show)
		view->glView().addObject(object);
}

}    // namespace

void SweepProperties::showFanIn2d(bool show)
{
	GUI::DisplayWidgetMulti* display = displayWidget();
	showIn(display ? display->view2D(0) : nullptr, m_annotation.get(), show);
}

void SweepProperties::showFanIn3d(bool show)
{
	GUI::DisplayWidgetMulti* display = displayWidget();
	showIn(display ? display->view3D(0) : nullptr, m_outline3d.get(), show);
}

void SweepProperties::propertiesTabChanged(int index)
{
	if (!m_annotation)
		return;
	// Kept for onSelectedDataChanged, so that selecting the sweep while another tab is open does
	// not bring up the fan.
	m_fanTabActive = index == 3;
	if (m_sweepSelected && m_fanTabActive)
	{
		m_annotation->manipulator()->addListener(this);
		showFanIn2d(true);
		showFanIn3d(true);
	}
	else
	{
		m_annotation->manipulator()->removeListener(this);
		showFanIn2d(false);
		showFanIn3d(false);
	}
	redraw();
}

void SweepProperties::onSelectedDataChanged(const DataList& selected)
{
	// Recorded even while there is no annotation, because propertiesTabChanged reads it later.
	m_sweepSelected = std::find(selected.begin(), selected.end(), static_cast<Data*>(sweep())) != selected.end();
	if (m_annotation)
	{
		if (m_sweepSelected && m_fanTabActive)
		{
			m_annotation->manipulator()->addListener(this);
			showFanIn2d(true);
		}
		else
		{
			m_annotation->manipulator()->removeListener(this);
			showFanIn2d(false);
		}
	}
	redraw();
}

void SweepProperties::maskFan()
{
	m_algorithm->applyFan(SweepPropertiesAlgorithm::FanToggleMask);
	redraw();
}

void SweepProperties::maskZero()
{
	m_algorithm->applyFan(SweepPropertiesAlgorithm::FanZeroOutside);
	redraw();
}

void SweepProperties::cropFan()
{
	m_algorithm->applyFan(SweepPropertiesAlgorithm::FanCrop);
	// A crop is not undone by reverting, so the cropped state becomes the new starting point. If
	// sizeX drops from 200 to 150, a later resetValues writes 150; with the old record it would
	// stretch the cropped frames back to 200.
	m_initialSizeX = sweep()->sizeX();
	m_initialSizeY = sweep()->sizeY();
	recordInitialGeometries();
	updateGeometry();
	notifySweepDisplay();
}

void SweepProperties::onFrameGeometryChanged(const FrameGeometry& geometry)
{
	// The editor reports every geometry installed into it; one the sweep
	// already has is not written again, so a refresh never echoes.
	const FrameGeometry& current = sweep()->frameGeometry();
	// The coordinate systems are compared as well, because the same numbers in pixels and in
	// millimetres describe different fans.
	if (current.coordinateSystem() == geometry.coordinateSystem() && current == geometry)
		return;
	sweep()->setFrameGeometry(geometry);
	markChanged();
	updateGeometry();
}

void SweepProperties::emitImageSetPropertiesChangedSignal()
{
	TrackedSharedImageSetPropertiesLegacy::emitImageSetPropertiesChangedSignal();
	// Follows the base class's signal; init connects this one to the tracking display's
	// updateTrackingTargets.
	emit sweepPropertiesChanged(sweep());
}

TransformationMatrixWidget* SweepProperties::createCalibrationMatrixWidget(QWidget* parent)
{
	// The identity is just a starting value, which updateCalibrationGUI replaces with the tracking
	// sequence's calibration. The widget receives its own copy of the geometry.
	return new CalibrationMatrixWidget(Eigen::Matrix4d::Identity(), parent, Pose::LocalToWorld, Flags<TransformationMatrixWidget::Option>(15),
		sweep()->frameGeometry().clone());
}

void SweepProperties::updateCal(const Eigen::Matrix4d& m)
{
	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget());
	if (widget && !widget->isCalibrationConventionToImageCenter())
	{
		// The stored calibration C refers to the image centre, while in the other convention the
		// widget shows C * T, with T the probe tip transformation. Multiplying by the inverse of T
		// takes it out again: with C the identity the widget shows T, and T * T^-1 stores the
		// identity. T comes from the sweep here and from the widget in updateCalibrationGUI;
		// updateGeometry keeps the two in step.
		TrackedSharedImageSetPropertiesLegacy::updateCal(m * CalibrationMatrixWidget::tipOfProbeTransformation(&sweep()->frameGeometry()).inverse());
		return;
	}
	TrackedSharedImageSetPropertiesLegacy::updateCal(m);
}

void SweepProperties::updateCalibrationGUI()
{
	auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget());
	if (!widget)
		return;
	const TrackingSequence* t = trackingSequence();
	const Eigen::Matrix4d c = t ? t->calibration() : Eigen::Matrix4d::Identity();
	// The counterpart of updateCal, from the stored matrix to the displayed one. It is set
	// silently, so that showing the calibration does not count as editing it.
	if (widget->isCalibrationConventionToImageCenter())
		widget->setMatrixSilent(c);
	else
		widget->setMatrixSilent(c * CalibrationMatrixWidget::tipOfProbeTransformation(widget->frameGeometry()));
}

void SweepProperties::resetValues()
{
	if (!hasChanges())
		return;
	TrackedSharedImageSetPropertiesLegacy::resetValues();
	for (UltrasoundSweep* s : m_algorithm->sweeps())
		s->setSize(m_initialSizeX, m_initialSizeY, true);
	const auto& sweeps = m_algorithm->sweeps();
	// Geometries are matched to sweeps by position. If the number of sweeps has changed since the
	// recording, none is restored, rather than giving a sweep the fan of another.
	if (sweeps.size() == m_initialGeometries.size())
		for (size_t i = 0; i < sweeps.size(); ++i)
			sweeps[i]->setFrameGeometry(*m_initialGeometries[i]);
	updateGeometry();
	updateGUI();
}

// By the time the manipulator reports, the drag has already altered the annotation's own geometry.
// The sweep is brought up to it here, and updateGeometry then passes the result on to the outline,
// the editor and the calibration widget.
void SweepProperties::onManipulatorEvent(Manipulator* manipulator, void*)
{
	if (!manipulator || !m_annotation)
		return;
	// The dragged copy is in millimetres; the sweep keeps its pixel form, so
	// that the editor's refresh finds it unchanged and does not write again.
	std::unique_ptr<FrameGeometry> dragged = m_annotation->gl()->geometry().convertTo(CoordinateSystem::Pixel);
	sweep()->setFrameGeometry(*dragged);
	markChanged();
	updateGeometry();
	updateGUI();
}

}    // namespace Talvoren::US

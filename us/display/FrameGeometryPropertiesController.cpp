/*
 * Runs the panel that edits the fan of the first image set through a form, by dragging in the 2D
 * view or with buttons. The set's geometry component is the single source: an edit is written
 * there first, and updateGeometry then reads it back into the form, the 2D annotation and the 3D
 * fan. The component's signals lead to the same method, so changes from elsewhere show up too.
 * RefreshScope gathers the view refreshes of one action into one. Form and drag edits reach only
 * the first set, while the buttons act on all sets of the algorithm.
 */
#include "us/display/FrameGeometryPropertiesController.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/FanPlacement.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

namespace {

const char* const sweepDisplayPanel = "Ultrasound;Sweep Display";

FrameGeometryMetadata& componentOf(SharedImageSet& set)
{
	// The algorithm refuses sets without the component, so it is there.
	return *set.components().get<FrameGeometryMetadata>();
}

}    // namespace

// Counts nested actions and refreshes the views when the outermost one ends, if an update asked
// for it. For example, a form edit opens depth 1; a component signal during it raises the depth to
// 2, which falls back to 1 without a refresh; on the return to 0 the views are refreshed once.
class FrameGeometryPropertiesController::RefreshScope
{
public:
	explicit RefreshScope(FrameGeometryPropertiesController& panel)
	    : m_panel(panel)
	{
		++m_panel.m_refreshDepth;
	}
	~RefreshScope()
	{
		if (--m_panel.m_refreshDepth == 0 && m_panel.m_refreshDue)
			m_panel.refreshViews();
	}
	RefreshScope(const RefreshScope&) = delete;
	RefreshScope& operator=(const RefreshScope&) = delete;

private:
	FrameGeometryPropertiesController& m_panel;
};

FrameGeometryPropertiesController::FrameGeometryPropertiesController(FrameGeometryPropertiesAlgorithm* algorithm)
    : QWidget(nullptr, Qt::Tool)
    , AlgorithmController(algorithm)
    , m_algorithm(algorithm)
    , m_editor(std::make_unique<FrameGeometryWidget>())
{
}

// Drawn objects leave their views before they are destroyed, and the placement goes before the
// fans because it holds raw pointers to them and reacts to the set's signals. The listener is
// removed while the annotation still exists.
FrameGeometryPropertiesController::~FrameGeometryPropertiesController()
{
	if (m_annotation)
	{
		if (m_annotation->manipulator())
			m_annotation->manipulator()->removeListener(this);
		if (GlView* view = view2d(); view && m_annotationShown)
			view->removeObject(m_annotation.get());
	}
	if (m_fan3d)
		if (GlView* view = view3d())
			view->removeObject(m_fan3d.get());
	updateDisplay();
	disconnectAll();
	m_placement.reset();
	// The editor sits in the layout; deleting it first takes it out of the
	// panel, so the panel's own teardown does not delete it a second time.
	m_annotation.reset();
	m_editor.reset();
	m_fan3d.reset();
}

SharedImageSet& FrameGeometryPropertiesController::firstSet() const
{
	return *m_algorithm->images().front();
}

// Returns a copy that the caller may change or give away. A set with frames but no stored geometry
// yields a fan of the whole focus frame; null comes back when there are neither geometry nor
// frames.
std::unique_ptr<FrameGeometry> FrameGeometryPropertiesController::currentGeometry() const
{
	SharedImageSet& set = firstSet();
	if (const FrameGeometry* geometry = componentOf(set).frameGeometry())
		return geometry->clone();
	if (set.size() == 0)
		return nullptr;
	return FrameGeometryUtils::entireImage(set.get(-1)->descriptor());
}

GlView* FrameGeometryPropertiesController::view2d() const
{
	MainWindowBase* window = mainWindowBase();
	GUI::ImageView2D* view = window ? window->display().view2D(0) : nullptr;
	return view ? &view->glView() : nullptr;
}

GlView* FrameGeometryPropertiesController::view3d() const
{
	MainWindowBase* window = mainWindowBase();
	GUI::ImageView3D* view = window ? window->display().view3D(0) : nullptr;
	return view ? &view->glView() : nullptr;
}

void FrameGeometryPropertiesController::updateDisplay()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

void FrameGeometryPropertiesController::init()
{
	setObjectName("SweepProperties");
	setWindowTitle("Form");
	m_layout = new QVBoxLayout(this);
	m_layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
	auto* buttons = new QHBoxLayout;
	m_initialize = new QPushButton("Initialize");
	m_initialize->setObjectName("pushButtonInitialize");
	m_mask = new QPushButton("Mask");
	m_mask->setObjectName("pushButtonFanMask");
	m_crop = new QPushButton("Crop");
	m_crop->setObjectName("pushButtonFanCrop");
	buttons->addWidget(m_initialize);
	buttons->addWidget(m_mask);
	buttons->addWidget(m_crop);
	m_layout->addLayout(buttons);

	const std::vector<SharedImageSet*>& sets = m_algorithm->images();
	if (sets.size() == 1 && !sets.front()->name().empty())
		setWindowTitle(tr("Frame geometry properties of %1").arg(QString::fromStdString(sets.front()->name())));

	adjustSize();
	show();
	// The form is filled here before its change signal is connected further down, so this first
	// filling is not taken for a user's edit.
	updateGUI();

	auto* menu = new QMenu(m_mask);
	menu->setToolTipsVisible(true);
	QAction* fanMask = menu->addAction("Add/Remove Fan Mask");
	fanMask->setToolTip("Add dedicated fan mask to sweep");
	connect(fanMask, &QAction::triggered, this, &FrameGeometryPropertiesController::maskFan);
	QAction* zero = menu->addAction("Set Outside Pixels to Zero");
	zero->setToolTip("Set all pixels outside the fan to 0, and ensure that all inside pixels are at least 1");
	connect(zero, &QAction::triggered, this, &FrameGeometryPropertiesController::maskZero);
	m_mask->setMenu(menu);

	m_layout->insertWidget(0, m_editor.get());
	connect(m_editor.get(), &FrameGeometryWidget::frameGeometryChanged, this, &FrameGeometryPropertiesController::onFrameGeometryChanged);

	SharedImageSet& first = firstSet();
	if (std::unique_ptr<FrameGeometry> geometry = currentGeometry())
	{
		try
		{
			m_annotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*geometry));
			m_annotation->manipulator()->addListener(this);
			m_fan3d = std::make_unique<GlFanGeometry>(*geometry);
		}
		catch (const std::exception& e)
		{
			// A pixel fan of no known image has no millimetres to be drawn in;
			// the form still edits it.
			Log::logf(Log::Warning, "", "The fan of {} cannot be shown in the views: {}", first.name(), e.what());
			m_annotation.reset();
			m_fan3d.reset();
		}
	}

	// Both fans lie on the first set's focus frame, where the views show it.
	m_placement = std::make_unique<FanPlacement>(first);
	if (m_annotation)
		m_placement->add(m_annotation.get());
	m_placement->add(m_fan3d.get());
	FrameGeometryMetadata& component = componentOf(first);
	component.geometryChanged.connect(this, [this](const FrameGeometryMetadata*) {
		const RefreshScope scope(*this);
		updateGeometry();
	});
	// A reading (`configure`) puts a geometry in place without the change signal.
	component.geometryAssigned.connect(this, [this](const FrameGeometryMetadata*) {
		const RefreshScope scope(*this);
		updateGeometry();
	});

	connect(m_initialize, &QPushButton::clicked, this, &FrameGeometryPropertiesController::initGeometry);
	connect(m_crop, &QPushButton::clicked, this, &FrameGeometryPropertiesController::cropFan);
	if (m_annotation)
		m_annotation->manipulator()->addListener(this);

	if (m_annotation)
		if (GlView* view = view2d())
		{
			view->addObject(m_annotation.get());
			// The flag records whether the view holds the annotation, so that selection changes
			// and the destructor do not add or remove it twice.
			m_annotationShown = true;
		}
	if (m_fan3d)
		if (GlView* view = view3d())
			view->addObject(m_fan3d.get());
	if (MainWindowBase* window = mainWindowBase())
		connect(window, &MainWindowBase::selectedDataChanged, this, [this, window] { onSelectedDataChanged(window->selectedData()); });

	// Lives to the end of init, so the refresh waits until the form has been filled as well.
	const RefreshScope scope(*this);
	updateGeometry();
	updateGUI();
}

// Carries the first set's geometry to the two fans and then to the form. The form comes last
// because the geometry is moved into it. A fan that cannot be drawn is logged, and the form is
// filled all the same.
void FrameGeometryPropertiesController::updateGeometry()
{
	std::unique_ptr<FrameGeometry> geometry = currentGeometry();
	if (!geometry)
		return;
	try
	{
		if (m_annotation)
			m_annotation->gl()->updatePoints(*geometry);
		if (m_fan3d)
			m_fan3d->updatePoints(*geometry);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, "", "The fan of {} cannot be shown in the views: {}", firstSet().name(), e.what());
	}
	{
		// Without the blocker, filling the form could come back as an edit through
		// onFrameGeometryChanged, which calls this method again.
		const QSignalBlocker blocker(m_editor.get());
		m_editor->setFrameGeometry(std::move(geometry));
	}
	// Inside a scope the flag waits for the outermost one to end; at depth 0 the refresh runs at
	// once.
	m_refreshDue = true;
	if (m_refreshDepth == 0)
		refreshViews();
}

void FrameGeometryPropertiesController::refreshViews()
{
	// Cleared before the calls below: a scope that opens and closes while they run would otherwise
	// find it set and start the refresh again.
	m_refreshDue = false;
	if (MainWindowBase* window = mainWindowBase())
		if (auto* panel = dynamic_cast<SweepDisplayDataController*>(window->dataController(sweepDisplayPanel)))
			// Through the meta-object, so that a panel derived from it runs its own slot.
			QMetaObject::invokeMethod(panel, "onSelectionChanged", Qt::DirectConnection);
	updateDisplay();
}

void FrameGeometryPropertiesController::updateGUI()
{
	if (std::unique_ptr<FrameGeometry> geometry = currentGeometry())
	{
		try
		{
			// The form is given pixels here, whereas updateGeometry passes the geometry in its own
			// coordinate system. If the conversion throws, the form keeps what it showed.
			m_editor->setFrameGeometry(geometry->convertTo(CoordinateSystem::Pixel));
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Warning, "", "The frame geometry of {} cannot be shown in pixels: {}", firstSet().name(), e.what());
		}
	}
	if (m_initialize)
		m_initialize->setEnabled(true);
}

void FrameGeometryPropertiesController::onFrameGeometryChanged(const FrameGeometry& geometry)
{
	const RefreshScope scope(*this);
	componentOf(firstSet()).setFrameGeometry(geometry);
	updateGeometry();
}

void FrameGeometryPropertiesController::initGeometry()
{
	SharedImageSet& first = firstSet();
	std::unique_ptr<FrameGeometry> geometry = currentGeometry();
	if (!geometry || first.size() == 0)
	{
		Log::logf(Log::Warning, "", "Frame geometry properties: {} has no frame to fit the fan to.", first.name());
		return;
	}
	try
	{
		geometry = geometry->convertTo(CoordinateSystem::Pixel);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, "", "Frame geometry properties: the fan of {} cannot be fitted: {}", first.name(), e.what());
		return;
	}
	FrameGeometryUtils::initialize(*geometry, first.get(-1)->descriptor());
	const RefreshScope scope(*this);
	// The fan fitted to the first set's focus frame goes to every set, whatever the size of their
	// own frames.
	for (SharedImageSet* set : m_algorithm->images())
		componentOf(*set).setFrameGeometry(*geometry);
	updateGeometry();
	updateGUI();
}

void FrameGeometryPropertiesController::maskFan()
{
	m_algorithm->applyFan(FrameGeometryPropertiesAlgorithm::ToggleFanMask);
	// Masks change what is drawn but not the geometry, so a redraw is enough without
	// updateGeometry.
	updateDisplay();
}

void FrameGeometryPropertiesController::maskZero()
{
	m_algorithm->applyFan(FrameGeometryPropertiesAlgorithm::BlankOutsideFan);
	updateDisplay();
}

void FrameGeometryPropertiesController::cropFan()
{
	const RefreshScope scope(*this);
	// Cropping changes the frames the fan lies in, so the form and fans are filled again
	// afterwards, unlike after masking.
	m_algorithm->applyFan(FrameGeometryPropertiesAlgorithm::CropToFan);
	updateGeometry();
}

void FrameGeometryPropertiesController::onManipulatorEvent(Manipulator* manipulator, void*)
{
	if (!manipulator || !m_annotation)
		return;
	const RefreshScope scope(*this);
	// The dragged annotation already holds the new fan; storing it lets updateGeometry pass it on
	// to the 3D fan and the form.
	componentOf(firstSet()).setFrameGeometry(m_annotation->gl()->geometry());
	updateGeometry();
	updateGUI();
}

// On a selection change the draggable fan is put into the 2D view if the first set is selected and
// taken out otherwise, and the manipulator's listener follows suit. The 3D fan is not touched.
void FrameGeometryPropertiesController::onSelectedDataChanged(const DataList& data)
{
	if (!m_annotation)
		return;
	SharedImageSet* first = &firstSet();
	bool selected = false;
	for (int i = 0; i < data.size(); ++i)
		selected = selected || data[i] == first;
	GlView* view = view2d();
	if (selected)
	{
		m_annotation->manipulator()->addListener(this);
		if (view && !m_annotationShown)
			view->addObject(m_annotation.get());
		// Without a view the flag stays false, so a later selection tries again to add the
		// annotation.
		m_annotationShown = view != nullptr;
	}
	else
	{
		m_annotation->manipulator()->removeListener(this);
		if (view && m_annotationShown)
			view->removeObject(m_annotation.get());
		m_annotationShown = false;
	}
	updateDisplay();
}

void FrameGeometryPropertiesController::emitFrameGeometryPropertiesChangedSignal()
{
	emit frameGeometryPropertiesChanged(&firstSet());
}

}    // namespace Talvoren::US

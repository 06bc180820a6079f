/*
 * Edits a frame processor's parameters and fan geometry through form widgets, a geometry editor
 * and a fan outline that can be dragged in the first 2D view. User changes go to the processor;
 * its signals come back through connectProcessor() and refresh widgets and outline, so the
 * processor holds the state and the form mirrors it. Signals from a processing thread are queued
 * to the GUI thread behind a shared guard. An optional link moves the depth parameter and the
 * fan's depth together, with m_followingDepth breaking the loop. init() makes the connections, so
 * it should run once, after the main window is set.
 */
#include "us/display/ProcessUltrasoundController.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/FanPlacement.h"
#include "us/display/InteractiveFanAnnotation.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Talvoren::US {

namespace {

constexpr const char* category = "US.ProcessUltrasoundController";
const QString lockedTooltip = QStringLiteral("Can't edit FrameGeometry while cropping, masking, or depth is set");
const QString linkIcon = QStringLiteral(":/icons/32/AttachmentLink.png");

/// Below this depth (mm) the depth parameter counts as not set.
constexpr double minimumDepth = 0.0001;

}    // namespace

// Shared by the panel and the callbacks registered with the processor, so it outlives the panel
// while a callback still holds it. A null panel means the panel is being destroyed; the mutex
// orders that change against posting.
struct ProcessUltrasoundController::Guard
{
	std::mutex mutex;
	ProcessUltrasoundController* panel = nullptr;
};

/// The widgets of the panel, found by their object names.
struct ProcessUltrasoundController::Form
{
	// Qt parents own the widgets, so these pointers are never deleted through the Form.
	QVBoxLayout* layout = nullptr;
	QGroupBox* groupGeometry = nullptr;
	QVBoxLayout* layoutGeometry = nullptr;
	QCheckBox* showOutline = nullptr;
	QGroupBox* groupProcessing = nullptr;
	QCheckBox* applyMask = nullptr;
	QCheckBox* applyCrop = nullptr;
	QCheckBox* extraCrop = nullptr;
	QWidget* margins = nullptr;
	QSpinBox* marginLeft = nullptr;
	QSpinBox* marginRight = nullptr;
	QSpinBox* marginTop = nullptr;
	QSpinBox* marginBottom = nullptr;
	QCheckBox* extraCropAbsolute = nullptr;
	QHBoxLayout* depthRow = nullptr;
	QCheckBox* applyDepth = nullptr;
	QDoubleSpinBox* depth = nullptr;
	QCheckBox* duplicateFrames = nullptr;
	QVBoxLayout* layoutProcessing = nullptr;
	QGroupBox* groupColor = nullptr;
	QSpinBox* colorThreshold = nullptr;
	QCheckBox* inpaint = nullptr;

	explicit Form(QWidget* panel)
	{
		panel->setWindowTitle("Form");
		layout = new QVBoxLayout(panel);

		groupGeometry = new QGroupBox("Geometry", panel);
		groupGeometry->setObjectName("groupBox");
		layoutGeometry = new QVBoxLayout(groupGeometry);
		layoutGeometry->setObjectName("layout_geometry");
		showOutline = check(groupGeometry, "checkBox_showOutline", "Show geometry outline");
		showOutline->setChecked(true);
		layoutGeometry->addWidget(showOutline);
		layout->addWidget(groupGeometry);

		groupProcessing = new QGroupBox("Processing", panel);
		groupProcessing->setObjectName("groupBox_2");
		layoutProcessing = new QVBoxLayout(groupProcessing);
		applyMask = check(groupProcessing, "checkBox_applyMask", "Mask pixels outside geometry");
		applyCrop = check(groupProcessing, "checkBox_applyCrop", "Crop around geometry");
		extraCrop = check(groupProcessing, "checkBox_extraCrop", "Extra crop margins");
		margins = new QWidget(groupProcessing);
		margins->setObjectName("widget_margins");
		auto* grid = new QGridLayout(margins);
		grid->setContentsMargins(0, 0, 0, 0);
		marginLeft = margin(margins, "spinBox_marginLeft");
		marginRight = margin(margins, "spinBox_marginRight");
		marginTop = margin(margins, "spinBox_marginTop");
		marginBottom = margin(margins, "spinBox_marginBottom");
		grid->addWidget(new QLabel("Left:", margins), 0, 0);
		grid->addWidget(marginLeft, 0, 1);
		grid->addWidget(new QLabel("Right:", margins), 0, 2);
		grid->addWidget(marginRight, 0, 3);
		grid->addWidget(new QLabel("Top:", margins), 1, 0);
		grid->addWidget(marginTop, 1, 1);
		grid->addWidget(new QLabel("Bottom:", margins), 1, 2);
		grid->addWidget(marginBottom, 1, 3);
		extraCropAbsolute = check(margins, "checkBox_extraCropAbsolute", "Margins with respect to original image");
		// Row 2, column 0, one row high and four columns wide, so the box spans both label and
		// field pairs.
		grid->addWidget(extraCropAbsolute, 2, 0, 1, 4);
		applyDepth = check(groupProcessing, "checkBox_applyDepth", "Depth");
		depth = new QDoubleSpinBox(groupProcessing);
		depth->setObjectName("doubleSpinBoxDepth");
		depth->setSuffix(" mm");
		// Must come before larger values are shown: Qt's default maximum is 99.99, which would
		// clamp a depth of 150 to 99.99.
		depth->setMaximum(250.0);
		depth->setValue(0.0);
		// Created without a parent; addLayout() below hands it to the processing layout. It is
		// kept as a member because the link button is added to this row later.
		depthRow = new QHBoxLayout;
		depthRow->addWidget(applyDepth);
		depthRow->addWidget(depth);
		duplicateFrames = check(groupProcessing, "checkBox_duplicateFrames", "Remove duplicate frames");
		layoutProcessing->addWidget(applyMask);
		layoutProcessing->addWidget(applyCrop);
		layoutProcessing->addWidget(extraCrop);
		layoutProcessing->addWidget(margins);
		layoutProcessing->addLayout(depthRow);
		layoutProcessing->addWidget(duplicateFrames);
		layout->addWidget(groupProcessing);

		groupColor = new QGroupBox("Color masking", panel);
		groupColor->setObjectName("groupBox_3");
		auto* colorLayout = new QGridLayout(groupColor);
		auto* thresholdLabel = new QLabel("Threshold for color removal", groupColor);
		thresholdLabel->setObjectName("label_4");
		colorThreshold = new QSpinBox(groupColor);
		colorThreshold->setObjectName("spinBox_colorRemovalThreshold");
		// At 0 updateGUI() disables the inpaint box, from 1 on it is enabled.
		colorThreshold->setRange(0, 255);
		inpaint = check(groupColor, "checkBox_inpaint", "Inpaint masked regions");
		colorLayout->addWidget(thresholdLabel, 0, 0);
		colorLayout->addWidget(colorThreshold, 0, 1);
		colorLayout->addWidget(inpaint, 1, 0, 1, 2);
		layout->addWidget(groupColor);
	}

	static QCheckBox* check(QWidget* parent, const char* name, const char* text)
	{
		auto* box = new QCheckBox(text, parent);
		box->setObjectName(name);
		return box;
	}

	static QSpinBox* margin(QWidget* parent, const char* name)
	{
		auto* box = new QSpinBox(parent);
		box->setObjectName(name);
		// Only the lower limit is fixed here; updateGUI() derives the upper one from the geometry
		// and the opposite margin.
		box->setMinimum(0);
		return box;
	}
};

ProcessUltrasoundController::ProcessUltrasoundController(ProcessUltrasound* processor, QWidget* parent)
    : QWidget(parent)
    , m_form(std::make_unique<Form>(this))
    , m_processor(processor)
    , m_guard(std::make_shared<Guard>())
{
	// The editor enables itself whenever it shows a geometry; locking it while
	// cropping, masking or depth scaling goes through a frame around it.
	m_editorFrame = new QWidget(m_form->groupGeometry);
	auto* frameLayout = new QVBoxLayout(m_editorFrame);
	frameLayout->setContentsMargins(0, 0, 0, 0);
	m_editor = new FrameGeometryWidget(m_editorFrame);
	frameLayout->addWidget(m_editor);
	m_form->layoutGeometry->addWidget(m_editorFrame);
	ImageDescriptor placeholder(5120, 100, 100, 1, 1);
	// Gives the editor something to show until updateGUI() passes it the processor's geometry. The
	// editor is connected only in init(), so this placeholder does not reach the processor.
	m_editor->setFrameGeometry(FrameGeometryUtils::entireImage(placeholder));
	m_guard->panel = this;
}

ProcessUltrasoundController::~ProcessUltrasoundController()
{
	{
		// From here on no processing thread posts to this panel.
		std::lock_guard lock(m_guard->mutex);
		// A call posted just before this is discarded by Qt, which removes an object's pending
		// events when the object is destroyed.
		m_guard->panel = nullptr;
	}
	// Entries are null when there was no processor or init() did not run.
	for (auto& connection : m_connections)
		if (connection)
			connection->disconnect();
	if (m_annotation)
	{
		// The view holds a plain pointer to the annotation, so the annotation is switched off and
		// taken out of the view before it is destroyed.
		m_annotation->manipulator()->setEnabled(false);
		m_annotation->gl()->showControlPoints(false);
		if (m_annotationView)
			m_annotationView->removeObject(m_annotation.get());
	}
	// The placement was given the annotation's raw pointer, so it goes before the annotation.
	m_placement.reset();
	m_annotation.reset();
	removeDuplicatePanel();
}

void ProcessUltrasoundController::setFrames(SharedImageSet* set)
{
	m_placement = set ? std::make_unique<FanPlacement>(*set) : nullptr;
	// Frames and outline can come in either order. Whichever is second joins them: here when the
	// outline exists already, otherwise in updateGeometryOutline().
	if (m_placement && m_annotation)
		m_placement->add(m_annotation.get());
	updateDisplay();
}

// Null without an application window or without a first 2D view; the outline is then in no view.
GlView* ProcessUltrasoundController::firstView() const
{
	MainWindowBase* window = mainWindowBase();
	GUI::ImageView2D* view = window ? window->display().view2D(0) : nullptr;
	return view ? &view->glView() : nullptr;
}

void ProcessUltrasoundController::updateDisplay()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

void ProcessUltrasoundController::init()
{
	QtHelpers::makeExpandable(m_form->groupGeometry);
	QtHelpers::makeExpandable(m_form->groupProcessing);
	QtHelpers::makeExpandable(m_form->groupColor);
	connectForm();
	connectProcessor();
	m_form->margins->hide();
	// Settings read from a file may bring a duplicate remover along.
	if (m_processor && m_processor->getRemoveDuplicates())
	{
		// Set silently, because a toggled signal would run updateDuplicateFramesRemoval() and call
		// setRemoveDuplicates() although a remover is already there.
		QtHelpers::setSilent(m_form->duplicateFrames, true);
		showDuplicatePanel();
	}
	// Brings the processor's present state into the form, the editing lock and the outline, since
	// no signal has done so yet.
	onParametersChanged();
}

void ProcessUltrasoundController::connectForm()
{
	Form& f = *m_form;
	// Passes the processor a function that edits one or two fields, so a change made here does not
	// write back stale values for the others. The callers capture their values by copy.
	auto update = [this](std::function<void(ProcessUltrasoundParameters&)> change) {
		if (m_processor)
			m_processor->updateParameters(change);
	};
	connect(m_editor, &FrameGeometryWidget::frameGeometryChanged, this, &ProcessUltrasoundController::onEditorGeometryChanged);
	connect(f.showOutline, &QCheckBox::toggled, this, [this](bool checked) {
		m_showOutline = checked;
		updateGeometryOutline();
	});
	connect(f.applyMask, &QCheckBox::toggled, this, [update](bool checked) { update([=](ProcessUltrasoundParameters& p) { p.applyMask = checked; }); });
	// Switching cropping either way resets the extra margins to zero, so margins from an earlier
	// crop do not return with the next one.
	connect(f.applyCrop, &QCheckBox::toggled, this, [this, update](bool checked) {
		update([=](ProcessUltrasoundParameters& p) {
			p.applyCrop = checked;
			p.extraCrop.setZero();
		});
		if (!checked)
		{
			m_form->margins->hide();
			// Silent, as the margins were zeroed above and the toggled handler would only do it
			// again.
			QtHelpers::setSilent(m_form->extraCrop, false);
		}
	});
	// Ticking the box also starts from zero margins; the fields below then fill them in.
	connect(f.extraCrop, &QCheckBox::toggled, this, [this, update](bool checked) {
		update([](ProcessUltrasoundParameters& p) { p.extraCrop.setZero(); });
		m_form->margins->setVisible(checked);
	});
	// The indices are the order of extraCrop: left, right, top, bottom. A top margin of 12 is
	// stored in extraCrop[2]. updateGUI() relies on the same order.
	const std::pair<QSpinBox*, int> margins[] = {{f.marginLeft, 0}, {f.marginRight, 1}, {f.marginTop, 2}, {f.marginBottom, 3}};
	for (const auto& [box, index] : margins)
		connect(box, qOverload<int>(&QSpinBox::valueChanged), this,
		        [update, index = index](int value) { update([=](ProcessUltrasoundParameters& p) { p.extraCrop[index] = value; }); });
	connect(f.extraCropAbsolute, &QCheckBox::toggled, this,
	        [update](bool checked) { update([=](ProcessUltrasoundParameters& p) { p.extraCropAbsolute = checked; }); });
	connect(f.applyDepth, &QCheckBox::toggled, this, [update](bool checked) { update([=](ProcessUltrasoundParameters& p) { p.applyDepth = checked; }); });
	// Stores the depth first, then lets a linked fan follow it. This also runs when
	// followOutlineDepth() sets the field.
	connect(f.depth, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, update](double value) {
		update([=](ProcessUltrasoundParameters& p) { p.depth = value; });
		updateFrameGeometry(value);
	});
	connect(f.duplicateFrames, &QCheckBox::toggled, this, [this](bool checked) { updateDuplicateFramesRemoval(checked); });
	connect(f.colorThreshold, qOverload<int>(&QSpinBox::valueChanged), this,
	        [update](int value) { update([=](ProcessUltrasoundParameters& p) { p.removeColorThreshold = value; }); });
	connect(f.inpaint, &QCheckBox::toggled, this, [update](bool checked) { update([=](ProcessUltrasoundParameters& p) { p.inpaint = checked; }); });
}

void ProcessUltrasoundController::connectProcessor()
{
	if (!m_processor)
		return;
	// The processor may notify from its processing thread: the slot is then
	// queued to the panel's thread, and the guard keeps a panel being
	// destroyed from receiving it. On the panel's own thread the slot runs at
	// once (the panel cannot be destroyed during that call).
	auto forward = [guard = m_guard](const char* slot) {
		ProcessUltrasoundController* panel = nullptr;
		{
			std::lock_guard lock(guard->mutex);
			panel = guard->panel;
			if (!panel)
				return;
			if (QThread::currentThread() != panel->thread())
			{
				// Posted while the lock is held, so the destructor cannot clear the panel between
				// the check and the post. The threads differ, so the call is queued and does not
				// wait for the slot.
				QMetaObject::invokeMethod(panel, slot, Qt::AutoConnection);
				return;
			}
		}
		// Runs after the lock is released: the slot is called directly here, and if it set off
		// another processor signal, the same non-recursive mutex would be locked twice on one
		// thread.
		QMetaObject::invokeMethod(panel, slot, Qt::AutoConnection);
	};
	// Slots are looked up by name at run time. Renaming one without changing its string still
	// compiles, but the call no longer reaches it.
	m_connections[0] = m_processor->parametersChanged.connect(this, [forward] { forward("onParametersChanged"); });
	m_connections[1] = m_processor->geometryChanged.connect(this, [forward] { forward("onFrameGeometryChanged"); });
	m_connections[2] = m_processor->processedGeometryChanged.connect(this, [forward] { forward("onFrameGeometryChanged"); });
}

// True tells the caller to return at once; the slot is then queued and enters again on the panel's
// thread, where this returns false.
bool ProcessUltrasoundController::offGuiThread(const char* slot)
{
	if (QThread::currentThread() == thread())
		return false;
	// Widgets and views belong to the GUI thread: a slot reached from
	// elsewhere is an error of the caller, and the work is moved over.
	Log::logf(Log::Error, category, "{} was called off the GUI thread; it runs there instead.", slot);
	QMetaObject::invokeMethod(this, slot, Qt::QueuedConnection);
	return true;
}

void ProcessUltrasoundController::onParametersChanged()
{
	if (offGuiThread("onParametersChanged"))
		return;
	if (m_processor)
	{
		const ProcessUltrasoundParameters p = m_processor->parameters();
		// Any one of the three locks the geometry: with only the depth applied, the editor is
		// disabled and the outline loses its control points.
		const bool allow = !p.applyCrop && !p.applyMask && !p.applyDepth;
		m_allowInteraction = allow;
		m_editorFrame->setEnabled(allow);
		m_editor->setToolTip(allow ? QString() : lockedTooltip);
		m_editorFrame->setToolTip(m_editor->toolTip());
	}
	updateGeometryOutline();
	updateGUI();
	// Emitted last, so that listeners find the lock, the outline and the widgets already up to
	// date.
	emit parametersChanged();
}

// Unlike onParametersChanged() this leaves the editing lock alone and emits nothing.
void ProcessUltrasoundController::onFrameGeometryChanged()
{
	if (offGuiThread("onFrameGeometryChanged"))
		return;
	updateGeometryOutline();
	updateGUI();
}

void ProcessUltrasoundController::updateGUI()
{
	if (offGuiThread("updateGUI"))
		return;
	Form& f = *m_form;
	QtHelpers::setSilent(f.showOutline, m_showOutline);
	// Without a processor the whole panel is disabled and the fields keep their last values.
	if (!m_processor)
	{
		setEnabled(false);
		return;
	}
	setEnabled(true);
	const ProcessUltrasoundParameters p = m_processor->parameters();
	QtHelpers::setSilent(f.depth, p.depth);
	QtHelpers::setSilent(f.colorThreshold, p.removeColorThreshold);
	QtHelpers::setSilent(f.inpaint, p.inpaint);
	QtHelpers::setSilent(f.applyMask, p.applyMask);
	QtHelpers::setSilent(f.applyCrop, p.applyCrop);
	QtHelpers::setSilent(f.applyDepth, p.applyDepth);
	QSpinBox* boxes[] = {f.marginLeft, f.marginRight, f.marginTop, f.marginBottom};
	for (int i = 0; i < 4; ++i)
	{
		// The field shows the margin in use even beyond its last maximum.
		const QSignalBlocker blocker(boxes[i]);
		// Raised before the value is set, because a spin box clamps: with a maximum of 99 a margin
		// of 120 would show as 99. The final maximum is set at the end of this method.
		boxes[i]->setMaximum(std::max(boxes[i]->maximum(), p.extraCrop[i]));
		boxes[i]->setValue(p.extraCrop[i]);
	}
	QtHelpers::setSilent(f.extraCropAbsolute, p.extraCropAbsolute);
	if (!p.applyCrop)
	{
		QtHelpers::setSilent(f.extraCrop, false);
		f.margins->hide();
	}

	// Inpainting fills regions removed by color, so it needs a threshold of at least 1.
	f.inpaint->setEnabled(p.removeColorThreshold >= 1);
	f.depth->setEnabled(p.applyDepth);
	f.extraCrop->setVisible(p.applyCrop);
	// Nonzero margins force the box on. With cropping on and all margins zero the box stays as the
	// user left it, so one just ticked is not unticked by the refresh.
	if (p.applyCrop && !p.extraCrop.isZero())
	{
		QtHelpers::setSilent(f.extraCrop, true);
		f.margins->show();
	}

	const std::unique_ptr<FrameGeometry> geometry = m_processor->frameGeometry();
	if (!geometry)
		return;
	{
		// Blocked so that showing the processor's geometry is not taken for a user's edit and sent
		// back to it.
		const QSignalBlocker blocker(m_editor);
		m_editor->setFrameGeometry(geometry->clone());
	}
	int maxima[4];
	if (p.extraCropAbsolute)
	{
		// Margins measured from the original image may reach its full width or height, regardless
		// of the opposite margin.
		const ImageDescriptor& d = geometry->imgDesc();
		maxima[0] = maxima[1] = d.width();
		maxima[2] = maxima[3] = d.height();
	}
	else
	{
		const Eigen::Vector3d extent = geometry->bounds().extent();
		// The box comes back from millimetres: a whole number of pixels may
		// arrive a hair below itself.
		const auto limit = [](double value) {
			// The small addition turns 167.9999999 into 168 instead of 167. Results below 1,
			// including negative ones, become 0.
			const double m = std::floor(value + 1e-6);
			return m < 1.0 ? 0 : static_cast<int>(m);
		};
		// Each limit leaves two pixels between opposite margins. With a box 200 wide and a right
		// margin of 30, the left one may reach 200 - (30 + 2) = 168.
		maxima[0] = limit(extent.x() - (p.extraCrop[1] + 2));
		maxima[1] = limit(extent.x() - (p.extraCrop[0] + 2));
		maxima[2] = limit(extent.y() - (p.extraCrop[3] + 2));
		maxima[3] = limit(extent.y() - (p.extraCrop[2] + 2));
	}
	for (int i = 0; i < 4; ++i)
	{
		// Lowering a maximum can clamp the value in the field. With signals blocked, that is not
		// written to the processor in the middle of a refresh.
		const QSignalBlocker blocker(boxes[i]);
		boxes[i]->setMaximum(maxima[i]);
	}
}

std::unique_ptr<FrameGeometry> ProcessUltrasoundController::geometryOutline() const
{
	if (!m_processor)
		return nullptr;
	const ProcessUltrasoundParameters p = m_processor->parameters();
	// Cropping and depth select the processed geometry, and only in the ProcessedGeometry mode.
	// Masking alone does not, and in the other modes the input geometry is drawn.
	if ((p.applyCrop || p.applyDepth) && m_visualization == ProcessedGeometry)
		return m_processor->frameGeometryProcessed();
	return m_processor->frameGeometry();
}

void ProcessUltrasoundController::updateGeometryOutline()
{
	// Without a geometry an outline drawn earlier is kept; the code below still updates its
	// visibility.
	if (std::unique_ptr<FrameGeometry> geometry = geometryOutline())
	{
		try
		{
			// An existing outline only gets new points, so its listener, placement and view
			// registration stay in force.
			if (m_annotation)
				m_annotation->gl()->updatePoints(*geometry);
			else
			{
				// Stored in the member only once it is complete. If construction throws, the
				// member stays null and the next update tries again.
				auto annotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*geometry));
				annotation->manipulator()->addListener(this);
				m_annotation = std::move(annotation);
				if (m_placement)
					m_placement->add(m_annotation.get());
			}
		}
		catch (const std::exception& e)
		{
			// A fan that cannot be put into millimetres is not drawn; the last outline stays.
			Log::logf(Log::Warning, category, "The fan outline cannot be drawn: {}", e.what());
		}
	}
	if (!m_annotation)
		return;
	const bool shown = m_showOutline && m_showFanGeometry;
	// A null view stands for "not shown", so hiding the outline and moving it to another view
	// share the code below.
	GlView* view = shown ? firstView() : nullptr;
	if (m_annotationView && m_annotationView != view)
	{
		m_annotationView->removeObject(m_annotation.get());
		m_annotationView = nullptr;
	}
	// The test on m_annotationView keeps repeated updates from adding the outline to the same view
	// twice.
	if (view && !m_annotationView)
	{
		view->addObject(m_annotation.get());
		m_annotationView = view;
	}
	const bool interactive = shown && m_allowInteraction;
	m_annotation->manipulator()->setEnabled(interactive);
	m_annotation->gl()->showControlPoints(interactive);
	updateDisplay();
}

// The value holds until the next onParametersChanged(), which derives it again from cropping,
// masking and depth.
void ProcessUltrasoundController::setAllowInteraction(bool allow)
{
	m_allowInteraction = allow;
	updateGeometryOutline();
	updateGUI();
}

// A switch for the code that owns the panel, separate from the user's check box; the outline shows
// only when both are on.
void ProcessUltrasoundController::setShowFanGeometry(bool show)
{
	m_showFanGeometry = show;
	updateGeometryOutline();
	updateGUI();
}

void ProcessUltrasoundController::showButtonLinkDepth(bool show)
{
	// Repeated calls with the same value create or delete nothing and only refresh the form.
	if (show && !m_linkDepth)
	{
		m_linkDepth = new QPushButton(m_form->groupProcessing);
		m_linkDepth->setObjectName("linkDepth");
		if (QFile::exists(linkIcon))
			m_linkDepth->setIcon(QIcon(linkIcon));
		else
			m_linkDepth->setText("Link");
		m_linkDepth->setToolTip("Move the depth and the fan's depth together");
		m_linkDepth->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
		m_linkDepth->setMinimumSize(16, 16);
		// The checked state is the link itself: followOutlineDepth() and updateFrameGeometry() do
		// nothing while the button is unchecked.
		m_linkDepth->setCheckable(true);
		m_form->depthRow->addWidget(m_linkDepth);
		connect(m_linkDepth, &QPushButton::toggled, this, &ProcessUltrasoundController::onLinkDepthToggled);
	}
	else if (!show && m_linkDepth)
	{
		m_form->depthRow->removeWidget(m_linkDepth);
		delete m_linkDepth;
		m_linkDepth = nullptr;
		// Back to the neutral factor, so a button created later does not start with the old ratio.
		m_depthLinkFactor = 1.0;
	}
	updateGUI();
}

// The fan's depth in millimetres, read from the drawn outline. It is 0 when there is no outline or
// the conversion fails, which onLinkDepthToggled() treats as no depth.
double ProcessUltrasoundController::outlineDepth() const
{
	if (!m_annotation)
		return 0.0;
	try
	{
		return m_annotation->gl()->geometry().convertTo(CoordinateSystem::Image)->depth();
	}
	catch (const std::exception&)
	{
		return 0.0;
	}
}

void ProcessUltrasoundController::onLinkDepthToggled(bool checked)
{
	const double depth = m_processor ? m_processor->parameters().depth : 0.0;
	const double fanDepth = outlineDepth();
	// A factor against a fan without depth (or a depth that is no number)
	// would be infinite: the link stays off.
	const double factor = fanDepth > 0.0 ? depth / fanDepth : 0.0;
	// The ratio at the moment of linking is kept from then on. A depth of 80 with a fan of 100
	// gives 0.8; dragging the fan to 120 then sets the depth to 96, and entering 40 sets the fan
	// to 50.
	if (checked && depth >= minimumDepth && std::isfinite(depth) && std::isfinite(factor) && factor > 0.0)
	{
		m_depthLinkFactor = factor;
		return;
	}
	if (checked)
		Log::log(Log::Info, category, "The depth is linked to the fan only when both the depth and the fan's depth are set.");
	// Reached when the link is refused and also when the user switches it off. Silent, so that
	// unchecking a refused button does not call this slot again.
	QtHelpers::setSilent(m_linkDepth, false);
	m_depthLinkFactor = 1.0;
}

void ProcessUltrasoundController::followOutlineDepth()
{
	if (!m_linkDepth || !m_linkDepth->isChecked() || !m_annotation)
		return;
	// Not silent on purpose of the data flow: the field's valueChanged handler is what stores the
	// new depth in the processor.
	m_form->depth->setValue(outlineDepth() * m_depthLinkFactor);
}

void ProcessUltrasoundController::updateFrameGeometry(double depth)
{
	// Stops when a depth update is already under way, so the editor and the depth field cannot
	// drive each other endlessly.
	if (!m_linkDepth || !m_linkDepth->isChecked() || !m_processor || m_followingDepth)
		return;
	std::unique_ptr<FrameGeometry> processed = m_processor->frameGeometryProcessed();
	if (!processed)
		return;
	m_followingDepth = true;
	try
	{
		// The depth is in millimetres, so the fan is converted for the change and back to pixels
		// for the editor.
		std::unique_ptr<FrameGeometry> mm = processed->convertTo(CoordinateSystem::Image);
		// The inverse of followOutlineDepth(): with a factor of 0.8, a depth of 96 gives a fan
		// depth of 120. The division is sound because linking accepts only positive, finite
		// factors.
		mm->setDepth(depth / m_depthLinkFactor);
		m_editor->setFrameGeometry(mm->convertTo(CoordinateSystem::Pixel));
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, category, "The fan cannot follow the depth: {}", e.what());
	}
	// Also reached after a caught failure; otherwise one bad conversion would leave the link
	// blocked.
	m_followingDepth = false;
	updateGeometryOutline();
	updateGUI();
}

void ProcessUltrasoundController::onEditorGeometryChanged(const FrameGeometry& geometry)
{
	if (!m_processor)
		return;
	// The processor takes ownership, so it gets a copy of the editor's geometry.
	m_processor->updateGeometry(geometry.clone(), -1.0);
	// While the fan is following the depth, writing a depth back would start the cycle again.
	if (!m_followingDepth)
		followOutlineDepth();
}

void ProcessUltrasoundController::onManipulatorEvent(Manipulator* manipulator, void*)
{
	// Events from other manipulators are ignored; only this panel's own outline may change the
	// geometry.
	if (!m_annotation || manipulator != m_annotation->manipulator() || !m_processor)
		return;
	std::unique_ptr<FrameGeometry> dragged;
	try
	{
		// Converted before the processor is touched, so a failed conversion leaves its geometry as
		// it was.
		dragged = m_annotation->gl()->geometry().convertTo(CoordinateSystem::Pixel);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, category, "The dragged fan cannot be used: {}", e.what());
		return;
	}
	m_processor->updateGeometry(std::move(dragged), -1.0);
	followOutlineDepth();
}

void ProcessUltrasoundController::updateDuplicateFramesRemoval(bool on)
{
	if (!m_processor)
		return;
	// The panel goes before the remover it configures.
	removeDuplicatePanel();
	m_processor->setRemoveDuplicates(on);
	// Shows a panel only if the processor has a remover after the change.
	showDuplicatePanel();
}

void ProcessUltrasoundController::showDuplicatePanel()
{
	// Keeps at most one such panel, whatever path leads here.
	removeDuplicatePanel();
	if (!m_processor)
		return;
	// The remover is the processor's; its panel only configures it.
	auto* remover = const_cast<RemoveDuplicateFrames*>(m_processor->getRemoveDuplicates());
	if (!remover)
		return;
	std::unique_ptr<AlgorithmController> panel = FactoryRegistry::get().createAlgorithmController(remover);
	// Until release() the unique_ptr owns the panel, so one of another type is deleted on the
	// early return. Afterwards the window or the Qt parent holds it.
	auto* generic = dynamic_cast<DefaultAlgorithmController*>(panel.get());
	if (!generic)
		return;
	panel.release();
	m_duplicatePanel = generic;
	generic->hideComputeButton(true);
	generic->setConfigureOnChanged(true);
	if (MainWindowBase* window = mainWindowBase())
	{
		window->addController(generic, "Remove Duplicate Frames");
		// Records who deletes the panel: removeDuplicatePanel() leaves it to the window when set,
		// and deletes it itself otherwise.
		m_duplicatePanelInWindow = true;
		if (auto* decorator = generic->getDecorator())
			decorator->setTitleOverride("Remove Duplicate Frames");
	}
	else
		// Without an application the panel shows below its check box.
		m_form->layoutProcessing->insertWidget(m_form->layoutProcessing->indexOf(m_form->duplicateFrames) + 1, generic);
	// Runs once the panel has its place in the window or the layout.
	generic->init();
}

void ProcessUltrasoundController::removeDuplicatePanel()
{
	if (!m_duplicatePanel)
		return;
	// The members are cleared before the removal, so a nested call during it finds no panel and
	// returns.
	AlgorithmController* panel = m_duplicatePanel;
	m_duplicatePanel = nullptr;
	const bool inWindow = m_duplicatePanelInWindow;
	m_duplicatePanelInWindow = false;
	// The application deletes the panels it holds, and may have closed this
	// one already: it is then only compared, never touched.
	if (!inWindow)
		delete panel;
	else if (MainWindowBase* window = mainWindowBase())
		window->removeController(panel);
}

}    // namespace Talvoren::US

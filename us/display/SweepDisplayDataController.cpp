/*
 * Runs a panel of buttons that decide how ultrasound sweeps appear in the 2D and 3D views of each
 * view group. The show, ruler and link buttons write into the SweepDisplayOptions component of
 * each group's first visible sweep, and updateGUI() reads the state back from view group 0. A
 * change of the visible data drops the signal connections, rulers, fan outlines and probes and
 * builds them anew for the sweeps now shown. Signals of a sweep may come from another thread; they
 * pass through a locked list to the panel's thread, which then moves planes and redraws. init()
 * has to follow construction, since it makes the connections to the main window.
 */
#include "us/display/SweepDisplayDataController.h"

#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/display/InteractionView2D.h"
#include "sdk/display/InteractionView3D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/FlowLayout.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/GlSweep3D.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/display/LinkedSweepInteractionView2D.h"
#include "us/display/ProbeRenderer.h"
#include "us/display/SweepDisplayHandler.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/settings/USPluginSettings.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QAction>
#include <QMenu>
#include <QThread>
#include <QToolButton>

#include <algorithm>

namespace Talvoren::US {

namespace {

// The parent given here owns the button, so callers keep plain pointers.
QToolButton* makeButton(QWidget* parent, const QString& text, const char* icon, bool checkable)
{
	auto* button = new QToolButton(parent);
	button->setText(text);
	button->setIcon(QtHelpers::generateMultiSizeIcon(icon));
	button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
	button->setCheckable(checkable);
	return button;
}

}    // namespace

// Builds just the buttons and their connections; nothing here needs a main window, which is first
// asked for in init().
SweepDisplayDataController::SweepDisplayDataController(const DataList& data)
    : DataController(data)
{
	// The buttons wrap in a narrow panel column rather than widen it.
	auto* layout = new FlowLayout(this, 10);
	layout->setObjectName("buttons");

	m_showButton = makeButton(this, tr("Show"), "View.png", true);
	m_showButton->setObjectName("showButton");
	// A click on the button itself toggles both kinds of view at once, while the arrow beside it
	// opens the menu to choose them singly.
	m_showButton->setPopupMode(QToolButton::MenuButtonPopup);
	auto* menu = new QMenu(m_showButton);
	m_showInMprAction = menu->addAction(tr("Show in MPR Views"));
	m_showInMprAction->setCheckable(true);
	m_showIn3dAction = menu->addAction(tr("Show in 3D View"));
	m_showIn3dAction->setCheckable(true);
	m_showButton->setMenu(menu);
	m_rulerButton = makeButton(this, tr("Ruler"), "Ruler.png", true);
	m_rulerButton->setObjectName("rulerButton");
	m_linkButton = makeButton(this, tr("Link MPRs"), "IconViewMPR.png", true);
	m_linkButton->setObjectName("linkButton");
	m_centerButton = makeButton(this, tr("Center"), "MeshCenterInteraction.png", false);
	m_centerButton->setObjectName("centerButton");
	m_probeButton = makeButton(this, tr("Probe"), "View.png", true);
	m_probeButton->setObjectName("probeButton");
	m_probeButton->setToolTip(tr("Shows the tracked probe in the 3D view, at the focus frame's pose"));
	for (QWidget* w : {static_cast<QWidget*>(m_showButton), static_cast<QWidget*>(m_rulerButton), static_cast<QWidget*>(m_linkButton),
	                   static_cast<QWidget*>(m_centerButton), static_cast<QWidget*>(m_probeButton)})
		layout->addWidget(w);

	// toggled also fires when code calls setChecked(), so updateGUI() has to set these buttons
	// silently. The menu actions use triggered, which setChecked() does not emit.
	connect(m_showButton, &QToolButton::toggled, this, &SweepDisplayDataController::onShow);
	// Each menu entry changes its own flag and leaves the other alone, unlike onShow(), which sets
	// both.
	connect(m_showInMprAction, &QAction::triggered, this, [this](bool on) {
		forEachGroupSweep([on](UltrasoundSweep&, SweepDisplayOptions& options) { options.showInMPR = on; });
		updateGUI();
	});
	connect(m_showIn3dAction, &QAction::triggered, this, [this](bool on) {
		forEachGroupSweep([on](UltrasoundSweep&, SweepDisplayOptions& options) { options.showIn3d = on; });
		updateGUI();
	});
	connect(m_rulerButton, &QToolButton::toggled, this, &SweepDisplayDataController::onRuler);
	connect(m_linkButton, &QToolButton::toggled, this, &SweepDisplayDataController::onLink);
	connect(m_centerButton, &QToolButton::clicked, this, &SweepDisplayDataController::onCenter);
	// The probe choice lives in the button's check state alone, not in the sweep's options, and so
	// applies to all groups together.
	connect(m_probeButton, &QToolButton::toggled, this, [this] { updateProbes(); });

	readSettings();
}

SweepDisplayDataController::~SweepDisplayDataController()
{
	// Announcements from other threads must not reach a panel being torn down.
	disconnectAll();
	m_connections.clear();
	m_probes.clear();
	clearRulers();
	clearFanGeometries();
	removeCustomerViewInteractions();
	// These lambdas use members of the panel. QObject would cut the connections only in its own
	// destructor, after the members are gone.
	for (const QMetaObject::Connection& c : m_interactionConnections)
		QObject::disconnect(c);
}

// One sweep in the list is enough, whatever else it holds. A null out asks the question without
// creating a panel.
bool SweepDisplayDataController::createCompatible(const DataList& data, DataController** out)
{
	if (data.empty() || std::none_of(data.begin(), data.end(), [](Data* d) { return dynamic_cast<UltrasoundSweep*>(d) != nullptr; }))
		return false;
	if (out)
		*out = new SweepDisplayDataController(data);
	return true;
}

// Null without a main window, which is why the methods below test the result before they use it.
GUI::DisplayWidgetMulti* SweepDisplayDataController::display() const
{
	return mainWindowBase() ? &mainWindowBase()->display() : nullptr;
}

void SweepDisplayDataController::readSettings()
{
	const USPluginSettings settings;
	// Any mode above 0 selects the sagittal plane: 0 gives false, 1 and 2 both give true.
	m_secondLinkPlaneSagittal = settings.mprLinkMode.value() > 0;
	m_enableScanlineScrolling = settings.enableScanlineScrolling.value();
	m_rulerOnRightSide = settings.rulerOnRightSide.value();
}

// Calls f once per view group, not once per sweep: a sweep visible in two groups is handed over
// twice, so f must give the same result when repeated. Options are created where missing, so even
// a mere query through this method can add the component to a sweep.
template <typename F>
void SweepDisplayDataController::forEachGroupSweep(F&& f) const
{
	if (!display())
		return;
	for (GUI::ViewGroup* group : display()->viewGroups())
		if (UltrasoundSweep* sweep = sweepInViewGroup(group))
			f(*sweep, sweep->components().getOrCreate<SweepDisplayOptions>());
}

// The first sweep among the visible data stands for the group; further sweeps in the same group
// are not touched by the buttons.
UltrasoundSweep* SweepDisplayDataController::sweepInViewGroup(const GUI::ViewGroup* group)
{
	if (!group)
		return nullptr;
	for (Data* data : group->visibleData())
		if (auto* sweep = dynamic_cast<UltrasoundSweep*>(data))
			return sweep;
	return nullptr;
}

// The interaction is recognised by its type; null means that the view has none.
LinkedSweepInteractionView2D* SweepDisplayDataController::linkedSweepInteraction(const GUI::View* view)
{
	if (!view)
		return nullptr;
	for (Interaction* interaction : view->interactions())
		if (auto* linked = dynamic_cast<LinkedSweepInteractionView2D*>(interaction))
			return linked;
	return nullptr;
}

void SweepDisplayDataController::init()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	connect(window, &MainWindowBase::settingsChanged, this, &SweepDisplayDataController::onSettingsChanged);
	for (GUI::ViewGroup* group : window->display().viewGroups())
	{
		// Only the first MPR view of a group reports its blend factor; a group without MPR views
		// is skipped.
		const auto mpr = group->mprViews();
		if (!mpr.empty())
			mpr.front()->blendFactorChanged.connect(this, [this](double) { onBlendFactorChanged(); });
	}
	connect(&window->display(), &GUI::DisplayWidgetMulti::viewDeleted, this, &SweepDisplayDataController::onViewRemovedOrDeleted);
	connect(&window->display(), &GUI::DisplayWidgetMulti::viewRemoved, this, &SweepDisplayDataController::onViewRemovedOrDeleted);
	window->dataModel().aboutToBeRemoved.connect(this, [this](Data* data) { onDataAboutToBeRemoved(data); });
	// The button starts unchecked, so this emits toggled and runs onRuler(), which switches the
	// ruler on in the options of the sweeps already shown.
	m_rulerButton->setChecked(true);
	onVisibleDataChanged(window->selectedData());
}

// The argument serves only to find a volume set; the sweeps are gathered from the view groups. The
// old connections and view objects must go before the new ones are made, and updateGUI() comes
// after the options exist.
void SweepDisplayDataController::onVisibleDataChanged(const DataList& data)
{
	const auto volumeSets = data.getImages(Data::VolumeSet);
	// Only an unambiguous volume set is remembered. With none or several in the list the earlier
	// one is kept, until onDataAboutToBeRemoved() clears it.
	if (volumeSets.size() == 1)
		m_singleVolumeSet = volumeSets.front();

	std::vector<UltrasoundSweep*> sweeps;
	if (display())
		for (GUI::ViewGroup* group : display()->viewGroups())
			for (Data* item : group->visibleData())
				if (auto* sweep = dynamic_cast<UltrasoundSweep*>(item))
					sweeps.push_back(sweep);
	for (UltrasoundSweep* sweep : sweeps)
		m_linkedFramePoses.erase(sweep);

	// connectToSignals() appends to the connection list, so without this step a sweep that stays
	// visible would report each change twice.
	disconnectSignals();
	clearRulers();
	clearFanGeometries();

	// m_hadSweeps still tells of the previous call, as it is updated at the very end. The slice
	// views thus get their reset matrices back only when the last sweep has just left while
	// linked.
	const bool wasLinked = m_linkButton->isChecked() && m_hadSweeps;
	if (!sweeps.empty())
		connectToInteraction();
	else if (wasLinked && display())
		restoreResetMatrices(false, display()->viewsSlice());

	m_sweeps.clear();
	for (UltrasoundSweep* sweep : sweeps)
	{
		// The gathered list names a sweep once per group that shows it; m_sweeps holds it once.
		if (std::find(m_sweeps.begin(), m_sweeps.end(), sweep) == m_sweeps.end())
			m_sweeps.push_back(sweep);
		// A sweep with frames but no selection gets all of them: with 200 frames, setAll(200). The
		// signals are disconnected at this point, so the panel does not react to its own change.
		if (sweep->selection().isNone() && !sweep->empty())
		{
			Selection all = sweep->selection();
			all.setAll(sweep->size());
			sweep->setSelection(all);
		}
		// Options that the sweep already carries win over the button; only fresh ones take over
		// its link state. updateGUI() later sets the button from the options.
		if (!sweep->components().get<SweepDisplayOptions>())
			sweep->components().getOrCreate<SweepDisplayOptions>().linkMPR = m_linkButton->isChecked();
	}

	connectToSignals();
	createRulers();
	createFanGeometries();
	configureViews();
	updateProbes();
	updateGUI();
	setEnabled(!sweeps.empty());
	m_hadSweeps = !sweeps.empty();
}

// Replaces all probe renderers: clearing the list destroys the old ones, then each 3D view of a
// group with a tracked sweep gets its own.
void SweepDisplayDataController::updateProbes()
{
	m_probes.clear();
	if (!display())
		return;
	bool tracked = false;
	for (GUI::ViewGroup* group : display()->viewGroups())
	{
		UltrasoundSweep* sweep = sweepInViewGroup(group);
		// A sweep without tracking has no probe pose to show.
		if (!sweep || !sweep->tracking(-1) || sweep->tracking(-1)->size() == 0)
			continue;
		tracked = true;
		// Tested after the tracking, so that the button becomes available for a tracked sweep even
		// while it is off.
		if (!m_probeButton->isChecked())
			continue;
		for (GUI::ImageView3D* view : group->volumeViews())
		{
			auto probe = std::make_unique<ProbeRenderer>(sweep);
			probe->set3DView(&view->volumeView());
			m_probes.push_back(std::move(probe));
		}
		group->update();
	}
	m_probeButton->setEnabled(tracked);
	// With the button off the loop above has updated no group, so the views are redrawn here to
	// make the removed probes disappear.
	if (!m_probeButton->isChecked())
		display()->update();
}

// Shows the state of the sweep in view group 0, although the buttons write to the sweeps of all
// groups.
void SweepDisplayDataController::updateGUI()
{
	UltrasoundSweep* sweep = display() ? sweepInViewGroup(display()->viewGroup(0)) : nullptr;
	for (QToolButton* button : {m_showButton, m_rulerButton, m_linkButton, m_centerButton})
		button->setEnabled(sweep != nullptr);
	if (sweep)
	{
		const SweepDisplayOptions& options = sweep->components().getOrCreate<SweepDisplayOptions>();
		const bool shown = options.showInMPR.value() || options.showIn3d.value();
		// Has to be silent. With MPR on and 3D off the button becomes checked, and an emitted
		// toggled would run onShow(true) and switch 3D on as well.
		QtHelpers::setSilent(m_showButton, shown);
		{
			const QSignalBlocker mpr(m_showInMprAction);
			const QSignalBlocker volume(m_showIn3dAction);
			m_showInMprAction->setChecked(options.showInMPR.value());
			m_showIn3dAction->setChecked(options.showIn3d.value());
		}
		QtHelpers::setSilent(m_linkButton, options.linkMPR.value());
		QtHelpers::setSilent(m_rulerButton, options.rulerVisible.value());
		// Narrows the enabling done above: centring is offered only while the sweep is shown in at
		// least one kind of view.
		m_centerButton->setEnabled(shown);
	}
	if (display())
		display()->update();
}

// Overwrites a mixed choice made in the menu, since both flags take the same value.
void SweepDisplayDataController::onShow(bool on)
{
	forEachGroupSweep([on](UltrasoundSweep&, SweepDisplayOptions& options) {
		options.showInMPR = on;
		options.showIn3d = on;
	});
	updateGUI();
}

// The stored poses are dropped before configureViews() arranges the views, and listeners of
// mprLinked hear of it last, once that is done.
void SweepDisplayDataController::onLink(bool on)
{
	forEachGroupSweep([this, on](UltrasoundSweep& sweep, SweepDisplayOptions& options) {
		options.linkMPR = on;
		m_linkedFramePoses.erase(&sweep);
	});
	updateGUI();
	configureViews();
	emit mprLinked(on);
}

void SweepDisplayDataController::onRuler(bool on)
{
	forEachGroupSweep([on](UltrasoundSweep&, SweepDisplayOptions& options) { options.rulerVisible = on; });
	updateRuler();
	updateGUI();
}

// The mode itself is ignored; the call just refreshes the buttons and redraws.
void SweepDisplayDataController::on3dMode(bool) { updateGUI(); }

// One group with a visible ruler is enough for true; without a display or a sweep the answer is
// false.
bool SweepDisplayDataController::isRulerVisible() const
{
	bool visible = false;
	forEachGroupSweep([&](UltrasoundSweep&, SweepDisplayOptions& options) { visible = visible || options.rulerVisible.value(); });
	return visible;
}

bool SweepDisplayDataController::isMprLinked() const
{
	bool linked = false;
	forEachGroupSweep([&](UltrasoundSweep&, SweepDisplayOptions& options) { linked = linked || options.linkMPR.value(); });
	return linked;
}

void SweepDisplayDataController::onCenter()
{
	if (!display())
		return;
	for (GUI::ViewGroup* group : display()->viewGroups())
	{
		UltrasoundSweep* sweep = sweepInViewGroup(group);
		if (!sweep)
			continue;
		Eigen::Vector3d c = Eigen::Vector3d::Zero();
		Eigen::Vector3d e = Eigen::Vector3d::Zero();
		sweep->globalBoundingBox(true, true, c, e);
		// A group without a 3D view still gets its slices centred; the
		// groups after it are served as usual.
		const auto volumeViews = group->volumeViews();
		if (!volumeViews.empty())
		{
			GUI::ImageView3D* view = volumeViews.front();
			view->interaction3D().setSceneCenter(c);
			const bool live = dynamic_cast<UltrasoundSweepRingBuffer*>(sweep) != nullptr;
			// The distance grows with the largest extent: for 100 it is -200, and for a live ring
			// buffer -500.
			const double dist = -2.0 * e.maxCoeff() * (live ? 2.5 : 1.0);
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// Maps the matrix's own x to x, y to z and z to -y. As the origin lies on the -y side
			// of the centre, its -z axis points straight at the centre.
			m.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
			m.block<3, 1>(0, 3) = c + Eigen::Vector3d(0, dist, 0);
			view->setMatrix(m, false);
		}
		// Linked views stay on the planes of the focus frame: the first on the
		// frame itself, the others centred on the sweep within their planes.
		const SweepDisplayOptions* options = sweep->components().get<SweepDisplayOptions>();
		// A sweep without options counts as not linked, and none are created for it here.
		if (options && options->linkMPR.value())
		{
			const std::vector<GUI::ImageView2D*> views = group->mprViews();
			if (!views.empty())
				views.front()->sliceView().setPan(Eigen::Vector2d::Zero());
			fitAcrossViews(*sweep, views);
		}
		else
			group->centerSlices(c);
	}
	display()->update();
}

void SweepDisplayDataController::onSelectionChanged()
{
	// Iterates over a copy, so that a change of m_sweeps set off by matrixChanged() cannot
	// invalidate the loop. The display is redrawn once, after all sweeps.
	for (UltrasoundSweep* sweep : std::vector<UltrasoundSweep*>(m_sweeps))
		matrixChanged(sweep);
	if (display())
		display()->update();
}

// The flag is true only for a report of the sweep's selection signal; matrix, geometry and
// new-frame reports pass false and lead to a full redraw.
void SweepDisplayDataController::selectionChanged(const SharedImageSet* set, bool selection)
{
	matrixChanged(set);
	if (!display())
		return;
	// The MPR views reconstruct their planes from the selected frames, and
	// the 3D views draw those frames, whatever the focus: a move of the
	// focus alone (the wheel in the frame view) leaves their pictures as
	// they are unless they show the focus frame itself (linked, its fan
	// outline, the probe at its pose). Drawing them again anyway cost a long
	// recording's every step (half a second at 2,000 frames).
	bool focusOnly = false;
	const auto* sweep = dynamic_cast<const UltrasoundSweep*>(set);
	if (sweep)
		if (auto known = m_selectedFrames.find(sweep); known != m_selectedFrames.end())
		{
			// The frame count is compared too: a sweep that grew from 100 to 101 frames with the
			// same frames selected is not a mere focus move.
			std::pair<int, std::vector<int>> now(sweep->size(), sweep->selection().selectedIndices());
			const SweepDisplayOptions* options = sweep->components().get<SweepDisplayOptions>();
			// With frames 0 to 99 selected before and after, a focus step from 10 to 11 qualifies.
			// A remembered volume set rules it out, because matrixChanged() may have moved that
			// set's focus as well.
			focusOnly = selection && known->second == now && !(options && options->linkMPR.value()) && !m_singleVolumeSet;
			// Stored whatever the outcome, so that the next report is compared with the latest
			// state. The move must come after the comparison.
			known->second = std::move(now);
		}
	if (focusOnly)
		focusMoved(*sweep);
	else
		display()->update();
}

// Redraws selectively: an MPR view only if its fan outline is visible, a volume view only if the
// focus frame is outlined or a probe is drawn in it, and views of other kinds unconditionally.
void SweepDisplayDataController::focusMoved(const UltrasoundSweep& sweep)
{
	GUI::DisplayWidgetMulti* widget = display();
	// QWidget::update() is not virtual, so the cast selects the plain widget repaint instead of an
	// update() of the display widget's own.
	static_cast<QWidget*>(widget)->update();
	const std::vector<GUI::View*> mprViews = widget->views(GUI::DisplayWidgetMulti::MprViews);
	const std::vector<GUI::View*> volumeViews = widget->views(GUI::DisplayWidgetMulti::VolumeViews);
	const auto* handler = dynamic_cast<const SweepDisplayHandler*>(DataDisplayHandlerFactory::get().handlerFor(&sweep));
	const GlSweep3D* renderer = handler ? handler->renderer3d(&sweep) : nullptr;
	const bool outline = renderer && renderer->focusOutline();
	for (GUI::View* view : widget->views())
	{
		if (std::find(mprViews.begin(), mprViews.end(), view) != mprViews.end())
		{
			const auto fan = m_fanGeometries.find(static_cast<GUI::ImageView2D*>(view));
			if (fan == m_fanGeometries.end() || !fan->second || !fan->second->visible())
				continue;
		}
		else if (std::find(volumeViews.begin(), volumeViews.end(), view) != volumeViews.end() && !outline)
		{
			// Without a focus outline, a probe attached to exactly this view is the remaining
			// reason to redraw it.
			GlVolumeView* volumeView = &static_cast<GUI::ImageView3D*>(view)->volumeView();
			if (std::none_of(m_probes.begin(), m_probes.end(), [volumeView](const auto& probe) { return probe && probe->view3D() == volumeView; }))
				continue;
		}
		view->updateRequested.emitSignal();
	}
}

void SweepDisplayDataController::onSettingsChanged()
{
	// Copied first, since readSettings() overwrites the member that the comparison below needs.
	const bool sagittal = m_secondLinkPlaneSagittal;
	readSettings();
	// Views kept relative to the frame would stay on the planes of the old
	// link mode: a new mode puts them on its own planes.
	if (sagittal != m_secondLinkPlaneSagittal)
		m_linkedFramePoses.clear();
	configureViews();
}

// Brings everything that depends on the sweep's focus or matrices up to date: linked planes, the
// gated volume, ruler and fan outline. It does not redraw by itself; the callers do that.
void SweepDisplayDataController::matrixChanged(const Data* data)
{
	const auto* changed = dynamic_cast<const UltrasoundSweep*>(data);
	if (!changed || !display())
		return;
	UltrasoundSweep* sweep = nullptr;
	for (GUI::ViewGroup* group : display()->viewGroups())
	{
		UltrasoundSweep* shown = sweepInViewGroup(group);
		if (shown != changed)
			continue;
		sweep = shown;
		const auto* options = shown->components().get<SweepDisplayOptions>();
		// While the user drags an image the planes are left alone, or they would jump back under
		// the mouse. configureViews() runs when the drag ends.
		if (options && options->linkMPR.value() && !m_imageMoving)
			setPlanes(shown, group->mprViews(), true);
	}
	// The sweep may be shown in no group, or not as its first one. The gating below still applies,
	// and only reads from it.
	if (!sweep)
		sweep = const_cast<UltrasoundSweep*>(changed);

	if (m_singleVolumeSet && !sweep->empty())
	{
		const auto* gating = sweep->components().get<GatingMetadata>();
		if (gating && gating->hasPhase(sweep->size()))
		{
			// Translates the sweep's focus frame into one of the volumes: a result of 3 makes
			// volume 3 the focus, and a negative one leaves the volume set as it is.
			const int index = gating->referenceIndex(sweep->focus(), m_singleVolumeSet->size());
			if (index >= 0)
			{
				Selection selection = m_singleVolumeSet->selection();
				selection.setFocus(index);
				m_singleVolumeSet->setSelection(selection);
			}
		}
	}
	updateRuler();
	updateFanGeometry(false);
}

// Runs the change at once on the panel's thread. From another thread it leaves a note under the
// mutex, at most one per sweep, so 30 frames inserted before the panel gets its turn cause a
// single update.
void SweepDisplayDataController::sweepChangedOnAnyThread(const UltrasoundSweep* sweep, bool selection)
{
	if (QThread::currentThread() == thread())
	{
		selectionChanged(sweep, selection);
		return;
	}
	// Views and GL objects belong to the panel's thread: only a note crosses.
	bool post = false;
	{
		std::lock_guard lock(m_pendingMutex);
		auto known = std::find_if(m_pending.begin(), m_pending.end(), [sweep](const auto& entry) { return entry.first == sweep; });
		if (known != m_pending.end())
		{
			// Stays true only if all merged reports were selection changes; a single matrix change
			// among them forces the full redraw.
			known->second = known->second && selection;
			return;
		}
		// A list with entries means that a call is already on its way and will take this note
		// along.
		post = m_pending.empty();
		m_pending.emplace_back(sweep, selection);
	}
	if (post)
		QMetaObject::invokeMethod(this, [this] { runPendingChanges(); }, Qt::QueuedConnection);
}

// Takes the whole list in one swap, so the slow work runs without the lock and other threads can
// go on adding notes; the first of those posts a new call. The noted pointers are only compared
// until found among the current sweeps.
void SweepDisplayDataController::runPendingChanges()
{
	std::vector<std::pair<const UltrasoundSweep*, bool>> pending;
	{
		std::lock_guard lock(m_pendingMutex);
		pending.swap(m_pending);
	}
	for (const auto& [sweep, selection] : pending)
		// A sweep may have left the views (or been deleted) since the note was taken.
		if (std::find(m_sweeps.begin(), m_sweeps.end(), sweep) != m_sweeps.end())
			selectionChanged(sweep, selection);
}

void SweepDisplayDataController::connectToSignals()
{
	if (!display())
		return;
	std::vector<UltrasoundSweep*> done;
	for (GUI::ViewGroup* group : display()->viewGroups())
	{
		UltrasoundSweep* sweep = sweepInViewGroup(group);
		if (!sweep)
			continue;
		// Connects a sweep shown in several groups only once, while the slices further down are
		// connected for each group.
		if (std::find(done.begin(), done.end(), sweep) == done.end())
		{
			done.push_back(sweep);
			m_connections.push_back(sweep->matrixChanged.connect(this, [this, sweep](Data*) { sweepChangedOnAnyThread(sweep); }));
			// The starting point for the comparison in selectionChanged(); without an entry each
			// report would redraw everything.
			m_selectedFrames[sweep] = {sweep->size(), sweep->selection().selectedIndices()};
			m_connections.push_back(sweep->selectionChanged.connect(this, [this, sweep] { sweepChangedOnAnyThread(sweep, true); }));
			if (auto* metadata = sweep->components().get<FrameGeometryMetadata>())
				m_connections.push_back(metadata->geometryChanged.connect(this, [this, sweep](const FrameGeometryMetadata*) {
					// The first frame of a live sweep announces its geometry on the inserting thread.
					sweepChangedOnAnyThread(sweep);
				}));
			if (auto* live = dynamic_cast<UltrasoundSweepRingBuffer*>(sweep))
				m_connections.push_back(live->frameInserted.connect(this, [this, sweep] { sweepChangedOnAnyThread(sweep); }));
		}
		for (GUI::ImageView2D* view : group->mprViews())
		{
			GlSlice* slice = &view->sliceView().slice();
			// Slices that are not in MPR mode at this moment are not followed.
			if (slice->isMpr())
				m_connections.push_back(slice->changed.connect(this, [this, sweep, slice] { mprViewChanged(sweep, slice); }));
		}
	}
}

// The remembered selections go together with the connections, as both belong to the sweeps
// connected last.
void SweepDisplayDataController::disconnectSignals()
{
	for (const auto& connection : m_connections)
		if (connection)
			connection->disconnect();
	m_connections.clear();
	m_selectedFrames.clear();
}

// Old connections are cut first; otherwise the end of one drag would run configureViews() several
// times.
void SweepDisplayDataController::connectToInteraction()
{
	for (const QMetaObject::Connection& c : m_interactionConnections)
		QObject::disconnect(c);
	m_interactionConnections.clear();
	if (!display())
		return;
	for (GUI::ViewGroup* group : display()->viewGroups())
		for (GUI::ImageView2D* view : group->mprViews())
		{
			// One flag serves all views, so a drag in any of them holds back the planes of every
			// group.
			m_interactionConnections.push_back(
			    connect(&view->interaction2D(), &InteractionView2D::moveImageStart, this, [this] { m_imageMoving = true; }));
			m_interactionConnections.push_back(connect(&view->interaction2D(), &InteractionView2D::moveImageEnd, this, [this] {
				m_imageMoving = false;
				configureViews();
			}));
		}
}

// For data that is not a sweep the casts give null, which matches no entry. Removal from m_sweeps
// also makes runPendingChanges() skip notes still waiting for this sweep.
void SweepDisplayDataController::onDataAboutToBeRemoved(Data* data)
{
	m_linkedFramePoses.erase(static_cast<const UltrasoundSweep*>(dynamic_cast<UltrasoundSweep*>(data)));
	// The remembered volume set must not be followed once it is gone.
	if (m_singleVolumeSet && data == m_singleVolumeSet)
		m_singleVolumeSet = nullptr;
	std::erase(m_sweeps, dynamic_cast<UltrasoundSweep*>(data));
}

void SweepDisplayDataController::onViewRemovedOrDeleted(GUI::View* view)
{
	// The maps below are keyed by 2D views, so other views need nothing here.
	auto* view2d = dynamic_cast<GUI::ImageView2D*>(view);
	if (!view2d)
		return;
	// The view goes away with its object list: the objects are not taken out of it.
	m_rulers.erase(view2d);
	m_fanGeometries.erase(view2d);
	m_mprResetMatrices.erase(view2d);
}

// Takes at most one interaction from each view, the first that linkedSweepInteraction() finds, and
// leaves interactions of other types in place.
void SweepDisplayDataController::removeCustomerViewInteractions()
{
	if (!display())
		return;
	for (GUI::ViewGroup* group : display()->viewGroups())
		for (GUI::ImageView2D* view : group->mprViews())
			if (LinkedSweepInteractionView2D* interaction = linkedSweepInteraction(view))
				view->removeInteraction(interaction);
}

}    // namespace Talvoren::US

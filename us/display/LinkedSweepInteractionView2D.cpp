#include "us/display/LinkedSweepInteractionView2D.h"

#include "sdk/core/Pose.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractionView2D.h"
#include "sdk/lib/Selection.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QKeyEvent>

#include <algorithm>

namespace Talvoren::US {

namespace {

/// The step count of a key, 0 for keys that do not step.
int keySteps(int key)
{
	switch (key)
	{
	case Qt::Key_Up: return -1;
	case Qt::Key_Down: return 1;
	case Qt::Key_PageUp: return -10;
	case Qt::Key_PageDown: return 10;
	default: return 0;
	}
}

}    // namespace

LinkedSweepInteractionView2D::LinkedSweepInteractionView2D(GUI::ImageView2D& view, int scrollMode)
    : ViewInteraction(view)
    , m_view2d(view)
    , m_scrollMode(scrollMode)
{
}

LinkedSweepInteractionView2D::~LinkedSweepInteractionView2D() = default;

int LinkedSweepInteractionView2D::scrollDirection() const
{
	return m_view2d.flip() || m_indexInGroup == 1 ? 1 : -1;
}

bool LinkedSweepInteractionView2D::handleInputEvent(QEvent* event)
{
	if (!event)
		return false;
	// The sweep the view is linked to: the first one it shows, as the panel
	// counts it, wherever other data (a volume) stands in the view's list.
	UltrasoundSweep* sweep = nullptr;
	for (SharedImageSet* set : m_view2d.imageData())
		if ((sweep = dynamic_cast<UltrasoundSweep*>(set)))
			break;
	if (!sweep)
		return false;
	if (!sweep->components().getOrCreate<SweepDisplayOptions>().linkMPR.value())
		return false;

	int k = 0;
	if (event->type() == QEvent::Wheel)
		k = wheelSteps(*event).y();
	else if (event->type() == QEvent::KeyPress)
	{
		k = keySteps(static_cast<QKeyEvent*>(event)->key());
		if (k == 0)
			return false;
	}
	else if (event->type() == QEvent::KeyRelease)
	{
		// A release follows every press: stepping on both would step twice.
		// Stepping keys are still taken, so that no other interaction steps.
		return keySteps(static_cast<QKeyEvent*>(event)->key()) != 0 ? (event->accept(), true) : false;
	}
	else
		return false;

	switch (m_scrollMode)
	{
	case FocusFrame: stepFocus(*sweep, k); break;
	case ApexRotationX:
	case ApexRotationY: rotateAboutApex(*sweep, k); break;
	default: stepSlice(k); break;
	}
	event->accept();
	return true;
}

void LinkedSweepInteractionView2D::stepSlice(int k)
{
	if (k != 0)
		m_view2d.sliceView().slice().setNextSlice(scrollDirection() * k);
}

void LinkedSweepInteractionView2D::stepFocus(UltrasoundSweep& sweep, int k)
{
	if (k == 0 || sweep.empty())
		return;
	if (m_invertFocusFrameScrollDir)
		k = -k;
	const int f = sweep.focus();
	// The focus stays among the sweep's frames: stepping past either end stops there.
	int n = std::clamp(f - k, 0, sweep.size() - 1);
	Selection selection = sweep.selection();
	if (m_limitAxialScrollToSelection && !selection.isSelected(n))
		n = selection.isSelected(f) ? f : std::max(selection.firstSelected(), 0);
	if (n == f)
		return;
	selection.setFocus(n);
	sweep.setSelection(selection);
}

void LinkedSweepInteractionView2D::rotateAboutApex(UltrasoundSweep& sweep, int k)
{
	if (sweep.empty())
		return;
	const std::unique_ptr<FrameGeometry> geometry = sweep.frameGeometry(CoordinateSystem::Image);
	if (!geometry->isConvex() && !geometry->isSector())
	{
		stepSlice(k);
		return;
	}
	if (k == 0)
		return;
	const Eigen::Vector2d apex = FrameGeometryUtils::apex(*geometry).value_or(Eigen::Vector2d::Zero());
	const double d = apex.y() - geometry->frameCenter().y();
	const bool aboutY = m_scrollMode == ApexRotationY;
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	t(aboutY ? 0 : 1, 3) = d;
	const Eigen::Matrix4d a = Pose::eulerToMat(Eigen::Vector3d::Zero(), aboutY ? Eigen::Vector3d(0, k, 0) : Eigen::Vector3d(k, 0, 0));
	const Eigen::Matrix4d s = m_view2d.sliceView().matrix();
	const Eigen::Matrix4d n = s * t * a * t.inverse();
	if (SweepDisplayDataController::isLinkedMprViewMatrixAllowed(sweep, n))
		m_view2d.sliceView().setMatrix(n);
	else
		m_view2d.sliceView().setMatrix(SweepDisplayDataController::getLinkedMprViewMatrix(sweep, 2, aboutY));
}

}    // namespace Talvoren::US

// The geometry of linked MPR views and the bookkeeping of linking and
// unlinking them, part of the "Sweep Display" panel.
#include "us/display/SweepDisplayDataController.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/Pose.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Image.h"
#include "us/display/LinkedSweepInteractionView2D.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/settings/USPluginSettings.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <Eigen/SVD>

namespace Talvoren::US {

namespace {

/// The translation to the fan's centre in the focus frame's image coordinates.
Eigen::Matrix4d frameCentre(const UltrasoundSweep& sweep)
{
	// Only x and y are filled in, so the centre stays in the frame's own plane (z = 0). An empty
	// sweep has no geometry to ask and gets the identity.
	Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
	if (sweep.empty())
		return c;
	c.block<2, 1>(0, 3) = sweep.frameGeometry(CoordinateSystem::Image)->frameCenter();
	return c;
}

// The index is the view's place among the group's MPR views. View 0, and any view after the third,
// scrolls through the focus frames; view 1 turns about the apex unless scanline scrolling is off.
int scrollModeOf(size_t index, bool scanlineScrolling, bool sagittal)
{
	if (index == 1)
	{
		if (!scanlineScrolling)
			return LinkedSweepInteractionView2D::SliceStep;
		return sagittal ? LinkedSweepInteractionView2D::ApexRotationY : LinkedSweepInteractionView2D::ApexRotationX;
	}
	if (index == 2)
		return LinkedSweepInteractionView2D::SliceStep;
	return LinkedSweepInteractionView2D::FocusFrame;
}

}    // namespace

Eigen::Matrix4d SweepDisplayDataController::orthonormalizeRotation(const Eigen::Matrix4d& matrix)
{
	Eigen::Matrix4d result = matrix;
	// Measures how far RᵀR is from the identity, relative to its own size (squared norm 3 for a
	// rotation). A uniform scale of 1.004 gives about 0.00019, below the limit of 0.0003, and the
	// matrix is returned untouched; a scale of 1.01 gives about 0.0012 and is corrected.
	const Eigen::Matrix3d r = matrix.block<3, 3>(0, 0);
	const Eigen::Matrix3d rtr = r.transpose() * r;
	const double deviation = (rtr - Eigen::Matrix3d::Identity()).squaredNorm();
	if (deviation <= 0.01 * 0.01 * std::min(rtr.squaredNorm(), 3.0))
		return result;
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
	// U Vᵀ drops the singular values, and with them scale and shear, leaving the nearest
	// orthonormal matrix.
	result.block<3, 3>(0, 0) = svd.matrixU() * svd.matrixV().transpose();
	return result;
}

Eigen::Matrix4d SweepDisplayDataController::linkModeRotation(int linkPlane, bool secondPlaneSagittal)
{
	// Angles are in degrees. Plane 1, like any number other than 2 and 3, keeps zero angles and so
	// lies in the frame. For plane 3 the turn about x brings the view normal onto the frame's y
	// axis.
	Eigen::Vector3d angles = Eigen::Vector3d::Zero();
	if (linkPlane == 2)
		angles = secondPlaneSagittal ? Eigen::Vector3d(-90, 0, 90) : Eigen::Vector3d(0, -90, 0);
	else if (linkPlane == 3)
		angles = Eigen::Vector3d(-90, 0, 0);
	return Pose::eulerToMat(Eigen::Vector3d::Zero(), angles);
}

Eigen::Matrix4d SweepDisplayDataController::getLinkedMprViewMatrix(const UltrasoundSweep& sweep, int linkPlane, bool secondPlaneSagittal)
{
	// Read from right to left: turn about the origin, move the origin to the fan's centre, then go
	// to world space. As the turn comes first, all link planes share the fan's centre as their
	// origin.
	return orthonormalizeRotation(sweep.matrix()) * frameCentre(sweep) * linkModeRotation(linkPlane, secondPlaneSagittal);
}

bool SweepDisplayDataController::isLinkedMprViewMatrixAllowed(const UltrasoundSweep& sweep, const Eigen::Matrix4d& viewMatrix)
{
	if (sweep.empty())
		return true;
	const std::unique_ptr<FrameGeometry> geometry = sweep.frameGeometry(CoordinateSystem::Image);
	if (!geometry->isConvex() && !geometry->isSector())
		return true;
	const Eigen::Vector2d a = FrameGeometryUtils::apex(*geometry).value_or(Eigen::Vector2d::Zero());
	// The apex lies in the frame's plane, hence z = 0, and is taken to world space to be compared
	// with the view plane.
	const Eigen::Vector3d p = Math::transformPointAffine(sweep.matrix(), Eigen::Vector3d(a.x(), a.y(), 0.0));
	// The third column is the plane's normal and the fourth a point on it. With the normal at unit
	// length the dot product below is a true distance.
	Eigen::Vector3d n = viewMatrix.block<3, 1>(0, 2);
	if (n.norm() > 0.0)
		n.normalize();
	const Eigen::Vector3d o = viewMatrix.block<3, 1>(0, 3);
	const double d = std::abs(n.dot(p - o));
	const Image* focus = sweep.img(-1);
	if (!focus)
		return true;
	// The comparison is strict: with a spacing of 0.2, a plane 0.15 from the apex passes and one
	// exactly 0.2 away does not.
	return focus->descriptor().spacing().x() > d;
}

namespace {

/// The sweep's selected fans in the view's slice coordinates (empty without frames).
Geometry::AlignedBox sweepInSlice(const UltrasoundSweep& sweep, const GUI::ImageView2D& view)
{
	// The inverse slice matrix takes the box from world to slice coordinates, so its x and y
	// extents are measured along the view's own axes.
	return sweep.boundingBox(true, true, view.sliceView().slice().matrix().inverse());
}

/// Pans the view so that the box's middle is the middle of the view, and
/// sizes its slice to the box (with a margin); the slice's pose stays.
void centreOnBox(GUI::ImageView2D& view, const Geometry::AlignedBox& box)
{
	if (box.isEmpty())
		return;
	GlSlice& glSlice = view.sliceView().slice();
	Slice cut = glSlice.slice();
	const Eigen::Vector3d centre = box.center();
	constexpr double margin = 1.1;
	// For a box from x = 10 to 50 the centre is 30 and the extent 40, so the width is 2 * (30 +
	// 20) = 100, and the slice becomes 110 wide with the margin.
	const Eigen::Vector3d extent = box.extent();
	// The slice is centred on its origin: it reaches as far to either side as the box's farther edge.
	const double width = 2.0 * (std::abs(centre.x()) + extent.x() / 2.0);
	const double height = 2.0 * (std::abs(centre.y()) + extent.y() / 2.0);
	if (width > 0.0)
		cut.setWidth(margin * width);
	if (height > 0.0)
		cut.setHeight(margin * height);
	if (cut != glSlice.slice())
		glSlice.setSlice(cut);
	// The slice is wider than the box when the box is off centre, and the zoom makes up for that:
	// 100 / 40 = 2.5 in the example above. The smaller ratio wins, so that the other direction
	// still fits.
	view.sliceView().setZoom(width > 0.0 && height > 0.0 ? std::min(width / extent.x(), height / extent.y()) : 1.0);
	view.sliceView().setPan(Eigen::Vector2d(centre.x(), centre.y()));
}

}    // namespace

void SweepDisplayDataController::fitAcrossViews(const UltrasoundSweep& sweep, const std::vector<GUI::ImageView2D*>& views)
{
	// Starts at 1 because view 0 lies in the frame plane. The boxes are measured in the slices'
	// present poses, so the views must already have their matrices.
	for (size_t i = 1; i < views.size(); ++i)
		centreOnBox(*views[i], sweepInSlice(sweep, *views[i]));
}

void SweepDisplayDataController::setPlanes(UltrasoundSweep* sweep, std::vector<GUI::ImageView2D*> views, bool keep)
{
	if (views.empty() || !sweep)
		return;
	const Eigen::Matrix4d b = orthonormalizeRotation(sweep->matrix()) * frameCentre(*sweep);
	// Whether a pose was applied before is kept apart from the pose itself:
	// a frame exactly at the identity is a pose like any other.
	const auto previous = m_linkedFramePoses.find(sweep);
	const bool hasPrevious = previous != m_linkedFramePoses.end();
	// A copy, because the stored pose is overwritten below with the new one.
	const Eigen::Matrix4d p = hasPrevious ? previous->second : Eigen::Matrix4d::Identity();
	for (size_t i = 0; i < views.size(); ++i)
	{
		Eigen::Matrix4d r;
		if (m_keepLinkConfig && i >= 1 && hasPrevious)
		{
			// The view's pose relative to the previous frame. Applying it to the new frame carries
			// along whatever turn or shift the view had, so a frame that moves by 5 moves the view
			// by 5 too. View 0 is excluded and returns to the frame plane each time.
			r = p.inverse() * views[i]->sliceView().matrix();
			// A carried-over pose of view 1 that would miss the fan's apex is given up for the
			// standard plane.
			if (i == 1 && !isLinkedMprViewMatrixAllowed(*sweep, b * r))
				r = linkModeRotation(2, m_secondLinkPlaneSagittal);
		}
		else
			r = linkModeRotation(int(i) + 1, m_secondLinkPlaneSagittal);
		views[i]->setMatrix(b * r, keep, Pose::LocalToWorld);
	}
	m_linkedFramePoses[sweep] = b;
	// The planes across the frame pass through the fan's centre, which lies
	// near one end of the sweep at its first or last frame: when first
	// linked, the views show the sweep from its middle, all of it.
	if (!hasPrevious)
		fitAcrossViews(*sweep, views);
}

void SweepDisplayDataController::clearView(GUI::ImageView2D* view, const Eigen::Matrix4d& matrix)
{
	// The matrix is set whether or not the view has an interaction of this panel.
	view->setMatrix(matrix, false, Pose::LocalToWorld);
	if (LinkedSweepInteractionView2D* interaction = linkedSweepInteraction(view))
		view->removeInteraction(interaction);
}

void SweepDisplayDataController::restoreResetMatrices(bool forget, const std::vector<GUI::ImageView2D*>& views)
{
	for (GUI::ImageView2D* view : views)
	{
		const auto entry = m_mprResetMatrices.find(view);
		// Views without a remembered matrix are skipped entirely, so their interaction stays as
		// well.
		if (entry == m_mprResetMatrices.end())
			continue;
		clearView(view, entry->second);
		// Once forgotten, the next linking records the view's matrix of that moment afresh.
		if (forget)
			m_mprResetMatrices.erase(entry);
	}
}

void SweepDisplayDataController::configureViews()
{
	GUI::DisplayWidgetMulti* widget = display();
	if (!widget)
		return;
	for (GUI::ViewGroup* group : widget->viewGroups())
	{
		UltrasoundSweep* sweep = sweepInViewGroup(group);
		if (!sweep)
			continue;
		const std::vector<GUI::ImageView2D*> views = group->mprViews();
		const SweepDisplayOptions& options = sweep->components().getOrCreate<SweepDisplayOptions>();
		if (options.linkMPR.value())
		{
			for (size_t i = 0; i < views.size(); ++i)
			{
				GUI::ImageView2D* view = views[i];
				// Must run before setPlanes moves the view. An existing entry is kept, since on
				// later calls the slice already holds a link plane, which must not become the
				// reset matrix.
				m_mprResetMatrices.try_emplace(view, view->sliceView().slice().matrix());
				view->sliceView().setShowZoom(true);
				// An interaction that is already there keeps the scroll mode it was made with.
				if (linkedSweepInteraction(view))
					continue;
				auto* interaction = new LinkedSweepInteractionView2D(*view, scrollModeOf(i, m_enableScanlineScrolling, m_secondLinkPlaneSagittal));
				interaction->setIndexInGroup(int(i));
				interaction->setInvertFocusFrameScrollDir(m_invertFocusFrameScrollDir);
				interaction->setLimitAxialScrollToSelection(m_limitAxialScrollToSelection);
				view->addInteraction(interaction, 0);
			}
			setPlanes(sweep, views, dynamic_cast<UltrasoundSweepRingBuffer*>(sweep) != nullptr);
		}
		else
		{
			restoreResetMatrices(true, views);
			// Makes the next linking count as the first: standard planes again, and the views
			// across the frame fitted to the sweep.
			m_linkedFramePoses.erase(sweep);
		}
		// Happens once per panel, at the first group with a sweep, and centres only when the first
		// view shows no data yet.
		if (!m_centredOnce)
		{
			GUI::ImageView2D* first = widget->viewSlice(0);
			if (first && first->visibleData().empty())
				onCenter();
			m_centredOnce = true;
		}
		updateFanGeometry(true);
	}
	updateRuler();
}

void SweepDisplayDataController::updateMPRResetMatrices(GUI::ViewGroup* group, Data* data)
{
	if (!group || !data)
		return;
	// The default poses are the unlinked ones: the sweep renderer answers
	// with the linked planes while the sweep is linked.
	SweepDisplayOptions* options = nullptr;
	bool wasLinked = false;
	if (auto* sweep = dynamic_cast<UltrasoundSweep*>(data))
	{
		options = sweep->components().get<SweepDisplayOptions>();
		if (!options)
			options = sweep->components().add(std::make_unique<SweepDisplayOptions>());
		wasLinked = options->linkMPR.value();
		if (wasLinked)
			options->linkMPR = false;
	}
	// Overwrites earlier entries, unlike the recording in configureViews. The views themselves do
	// not move; the poses take effect when restoreResetMatrices runs.
	for (GUI::ImageView2D* view : group->mprViews())
		m_mprResetMatrices[view] = view->sliceView().slice().defaultPose(*data, view->sliceView().anatomicalPlane());
	// The link state is put back only if it was switched off above, which also means options is
	// not null here.
	if (wasLinked)
		options->linkMPR = true;
}

void SweepDisplayDataController::setSecondLinkPlaneSagittal(bool sagittal)
{
	// Moves no view by itself; the choice shows when setPlanes next uses a standard plane.
	m_secondLinkPlaneSagittal = sagittal;
	USPluginSettings settings;
	settings.mprLinkMode = sagittal ? 1 : 0;
}

void SweepDisplayDataController::setEnableScanlineScrolling(bool enable)
{
	m_enableScanlineScrolling = enable;
	USPluginSettings settings;
	settings.enableScanlineScrolling = enable;
}

void SweepDisplayDataController::setInvertFocusFrameScrollDir(bool invert)
{
	// Existing interactions are told directly; the member serves those that configureViews makes
	// later, and is set even without a display.
	if (display())
		for (GUI::View* view : display()->views())
			if (LinkedSweepInteractionView2D* interaction = linkedSweepInteraction(view))
				interaction->setInvertFocusFrameScrollDir(invert);
	m_invertFocusFrameScrollDir = invert;
}

}    // namespace Talvoren::US

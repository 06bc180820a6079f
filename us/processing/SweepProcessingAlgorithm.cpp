/*
 * Runs a fixed chain of steps over one ultrasound sweep: frame selection, duplicate removal,
 * resampling, thinning by distance, then masking. compute checks its settings against the sweep
 * before it changes any frame, and works either on the sweep itself or on a clone kept until
 * takeOutput. The helpers that turn spacings into pixel counts share one rounding rule, so the
 * sizes a panel previews agree with the decision to resample. The selection is stored in the
 * sweep, not here. analyze may change the resampling parameters, so it belongs before anything
 * that reads them.
 */
#include "us/processing/SweepProcessingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/Selection.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvoren::US {

namespace {

// Halves round up, by truncating v + 0.5: 204.8 becomes 205 and 2.5 becomes 3. NaN has to be
// caught first, because clamp would pass it through and casting it to int is undefined.
int nearest(double v)
{
	// Sizes from a tiny spacing lie far beyond int: they saturate instead of wrapping.
	if (std::isnan(v))
		return 0;
	return static_cast<int>(std::clamp(v + 0.5, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

}    // namespace

SweepProcessingAlgorithm::SweepProcessingAlgorithm(UltrasoundSweep& sweep)
	: m_sweep(sweep)
{
	frameMode.setRange(AllFrames, SelectedFrames);
	maskTopMargin.setMinimum(0.0);
	// Wider than any frame: a sweep would keep less than a pixel of each.
	resampleSpacing.setMinimum(0.0, Parameter<double>::Bound::Exclusive).setMaximum(1000.0);
	frameMode.setDescription("which frames stay: 0 all, 1 the selected ones (all when nothing is selected)");
	setMask.setDescription("1 sets a fan mask on every frame, 0 clears existing masks");
	maskTopMargin.setDescription("millimetres below the probe that the mask leaves out");
	resample.setDescription("resample the frames to square pixels of resampleSpacing");
	resampleSpacing.setDescription("pixel spacing in millimetres of the resampled frames (both directions)");
	removeDuplicates.setDescription("remove repeated frames (as US.RemoveDuplicateFrames with its defaults)");
	skipFrames.setDescription("remove frames closer than the pixel spacing to the last frame kept");
	createNew.setDescription("work on a copy that becomes the output; otherwise the input sweep changes in place");
}

SweepProcessingAlgorithm::~SweepProcessingAlgorithm() = default;

bool SweepProcessingAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::ImageSet, Data::Ultrasound));
	if (!sweep)
		return false;
	if (algorithm)
		*algorithm = new SweepProcessingAlgorithm(*sweep);
	return true;
}

// Compares whole pixel counts of the first frame rather than spacings, so a tiny difference in
// spacing causes no resampling. 400 columns over 100 mm stay 400 at 0.25 mm, and at 0.2501 mm too,
// since 399.84 rounds to 400.
bool SweepProcessingAlgorithm::isDifferentSpacing(double spacing) const
{
	if (m_sweep.empty() || !(spacing > 0.0))
		return false;
	const ImageDescriptor& d = m_sweep.img(0)->descriptor();
	const Eigen::Vector3d e = d.extent();
	return nearest(e.x() / spacing) != d.dimensions().x() || nearest(e.y() / spacing) != d.dimensions().y();
}

// Where nothing can be computed, width and height stay as they came: for an empty sweep, a given
// width or height below 1, or a spacing that is not positive. For a frame of 100 x 80 mm, mode 1
// with a width of 256 gives 0.390625 mm and a height of 205 (204.8 rounded).
void SweepProcessingAlgorithm::resamplingParameters(double& spacing, int& width, int& height, int mode) const
{
	if (m_sweep.empty())
		return;
	const Eigen::Vector3d e = m_sweep.img(0)->descriptor().extent();
	switch (mode)
	{
	case 1:
		if (width < 1)
			return;
		spacing = e.x() / width;
		height = nearest(e.y() / spacing);
		return;
	case 2:
		if (height < 1)
			return;
		spacing = e.y() / height;
		width = nearest(e.x() / spacing);
		return;
	default:
		if (mode != 0)
			spacing = resampleSpacing;
		if (!(spacing > 0.0))
			return;
		width = nearest(e.x() / spacing);
		height = nearest(e.y() / spacing);
	}
}

void SweepProcessingAlgorithm::skipOversampledFrames(UltrasoundSweep* sweep) const
{
	if (!sweep || sweep->empty())
		return;
	const ImageDescriptor& d = sweep->img(0)->descriptor();
	const Eigen::Vector3d e = d.extent();
	const double px = e.x() / d.dimensions().x(), py = e.y() / d.dimensions().y();
	const double spacing = resample ? resampleSpacing.value() : std::min(px, py);
	Log::logf(Log::Diagnostic, "", "Spacing for oversampled frames: {}", spacing);
	Eigen::Vector3d last = sweep->matrix(0).block<3, 1>(0, 3);
	int removed = 0;
	for (int i = 1; i < sweep->size();)
	{
		const Eigen::Vector3d p = sweep->matrix(i).block<3, 1>(0, 3);
		// The distance runs between frame origins and from the last frame kept, not from the
		// direct neighbour. With a limit of 0.5 mm and frames at 0, 0.3, 0.6 and 0.9 mm, those at
		// 0 and 0.6 stay; measured against the neighbour, every frame after the first would go. A
		// change of orientation alone does not count as distance.
		if ((p - last).norm() >= spacing)
		{
			last = p;
			++i;
		}
		else
		{
			// The next frame slides into index i, so i stays where it is.
			sweep->remove(i, 1);
			++removed;
		}
	}
	Log::logf(Log::Info, "", "Skipped {} oversampled frames.", removed);
}

Eigen::Vector3d SweepProcessingAlgorithm::averageOutOfPlaneSpacing() const
{
	const int n = m_sweep.size();
	if (n < 2)
		return Eigen::Vector3d::Zero();
	Eigen::Vector3d points[3];
	const std::unique_ptr<FrameGeometry> g = m_sweep.frameGeometry(CoordinateSystem::Image);
	if (const FrameGeometryConvex* convex = g->asConvex())
	{
		const Eigen::Vector3d o(convex->offset().x(), convex->offset().y(), 0.0);
		points[0] = o;
		points[1] = o + Eigen::Vector3d(0.0, convex->depth() / 2, 0.0);
		points[2] = o + Eigen::Vector3d(0.0, convex->depth(), 0.0);
	}
	else
	{
		const double ey = m_sweep.img(0)->descriptor().extent().y();
		points[0] = Eigen::Vector3d(0.0, -ey / 2, 0.0);
		points[1] = Eigen::Vector3d::Zero();
		points[2] = Eigen::Vector3d(0.0, ey / 2, 0.0);
	}
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	// The difference of two poses applied to a point is that point's movement between the frames,
	// so a tilting probe gives different values at top and bottom. Movements of 0.2 and 0.4 mm
	// average to 0.3 mm, divided by the n - 1 gaps.
	for (int i = 1; i < n; ++i)
		for (int k = 0; k < 3; ++k)
			sum[k] += ((m_sweep.matrix(i) - m_sweep.matrix(i - 1)) * points[k].homogeneous()).head<3>().norm();
	return sum / (n - 1);
}

std::string SweepProcessingAlgorithm::analyze()
{
	if (m_sweep.empty())
		return "The sweep has no frames.";
	const Eigen::Vector3d s = m_sweep.img(0)->descriptor().spacing();
	// Spacings of 0.2 and 0.3 mm switch resampling on at 0.3 mm, the coarser one, provided the
	// frame size would change.
	if (s.x() != s.y() && isDifferentSpacing(std::max(s.x(), s.y())))
	{
		resample = true;
		resampleSpacing = std::max(s.x(), s.y());
	}
	Eigen::Matrix4d pose;
	Eigen::Vector3d localExtent, centre, globalExtent;
	m_sweep.localBoundingBox(false, true, pose, localExtent);
	m_sweep.globalBoundingBox(false, true, centre, globalExtent);
	std::string text = fmt::format("Bounding volumes: {:.3g} / {:.3g} liters", localExtent.prod() * 1e-6, globalExtent.prod() * 1e-6);
	const Eigen::Vector3d spacing = averageOutOfPlaneSpacing();
	if ((spacing.array().abs() > 1e-12).any())
		text += fmt::format("\nElevational spacing: {:.3g} top, {:.3g} center, {:.3g} bottom (mm)", spacing[0], spacing[1], spacing[2]);
	return text;
}

// Indices outside the sweep are dropped. If none is left the selection is empty, which compute
// treats as keeping every frame.
void SweepProcessingAlgorithm::setSweepSelection(const std::vector<int>& indices)
{
	Selection selection;
	for (int i : indices)
		if (i >= 0 && i < m_sweep.size())
			selection.setSelected(i, true);
	m_sweep.setSelection(selection);
}

void SweepProcessingAlgorithm::resetSweepSelection()
{
	Selection all;
	all.setAll(m_sweep.size());
	m_sweep.setSelection(all);
}

void SweepProcessingAlgorithm::compute()
{
	if (resample && !(resampleSpacing > 0.0))
	{
		Log::logf(Log::Error, "", "Sweep processing: the resampling spacing must be positive, not {}.", resampleSpacing.value());
		setStatus(InvalidInput);
		return;
	}
	if (m_sweep.empty())
	{
		Log::log(Log::Warning, "", "Sweep processing: the sweep has no frames; nothing was changed.");
		setStatus(Success);
		return;
	}
	// Resampling that cannot work fails the run before anything changes.
	if (resample && isDifferentSpacing(resampleSpacing))
		if (const std::string why = ImageResamplingAlgorithm::resamplingProblem(m_sweep, Eigen::Vector3d::Constant(resampleSpacing)); !why.empty())
		{
			Log::logf(Log::Error, "", "Sweep processing: {}; nothing was changed.", why);
			setStatus(Error);
			return;
		}
	// A spacing as wide as the frames leaves a pixel or two of each: frames
	// of no use, written as if they were a result.
	if (resample)
		for (int i = 0; i < m_sweep.size(); ++i)
			if (const Image* image = m_sweep.img(i))
			{
				const Eigen::Vector3d extent = image->descriptor().extent();
				// Checked for each frame, since sizes may differ within the sweep: at 30 mm a
				// frame 40 mm wide rounds to 1 pixel and is refused, while at 25 mm it rounds to 2
				// and passes.
				if (std::round(extent.x() / resampleSpacing) < 2.0 || std::round(extent.y() / resampleSpacing) < 2.0)
				{
					Log::logf(Log::Error, "",
						"Sweep processing: the resampleSpacing of {} mm leaves less than 2 pixels across or down frame {} of {:.4g} x {:.4g} mm; "
						"nothing was changed.",
						resampleSpacing.value(), i, extent.x(), extent.y());
					setStatus(Error);
					return;
				}
			}
	// No selection means every frame, as everywhere else. A selection that
	// holds none of the frames would empty the sweep: that is refused
	// before anything changes.
	const Selection selection = m_sweep.selection();
	const bool keepSelected = frameMode == SelectedFrames && !selection.isNone();
	if (keepSelected && !std::any_of(selection.selectedIndices().begin(), selection.selectedIndices().end(),
	                                 [&](int i) { return i >= 0 && i < m_sweep.size(); }))
	{
		Log::logf(Log::Error, "", "Sweep processing: the selection holds none of the sweep's {} frames; nothing was changed.", m_sweep.size());
		setStatus(InvalidInput);
		return;
	}
	UltrasoundSweep* s = &m_sweep;
	if (createNew)
	{
		m_output = m_sweep.clone();
		s = m_output.get();
	}
	if (frameMode == SelectedFrames)
	{
		// Going backwards keeps the indices still to be visited valid: with frames 1 and 3 of five
		// selected, 4, 2 and 0 go in that order. The test reads the copy of the selection taken
		// earlier, so removals cannot disturb it.
		if (keepSelected)
			for (int i = s->size() - 1; i >= 0; --i)
				if (!selection.isSelected(i, Selection::EmptyIsNone))
					s->remove(i, 1);
		Selection all;
		all.setAll(s->size());
		all.setFocus(0);
		s->setSelection(all);
	}
	if (removeDuplicates)
	{
		RemoveDuplicateFrames duplicates(s);
		duplicates.compute();
	}
	if (resample && isDifferentSpacing(resampleSpacing))
	{
		// Geometry in millimetres stays valid when the pixel size changes, so it is taken before
		// the resampling and put back afterwards.
		const std::unique_ptr<FrameGeometry> geometry = s->frameGeometry(CoordinateSystem::Image);
		ImageResamplingAlgorithm resampling(*s);
		resampling.setCreateNew(false);
		resampling.setTargetSpacing(resampleSpacing);
		resampling.compute();
		s->setFrameGeometry(*geometry);
	}
	if (skipFrames)
		skipOversampledFrames(s);
	if (setMask)
	{
		std::shared_ptr<FanMask> mask;
		if (maskTopMargin <= 0.0)
			mask = std::make_shared<FanMask>(s->frameGeometry());
		else
		{
			std::unique_ptr<FrameGeometry> g = s->frameGeometry(CoordinateSystem::Image);
			// A linear frame 50 mm deep with a margin of 5 mm starts 5 mm further from the probe
			// and is 45 mm deep, so its far edge stays put. For the curved kinds the short radius
			// grows by the same amount as the offset moves.
			const double m = g->isTopDown() ? maskTopMargin.value() : -maskTopMargin.value();
			g->setOffset(g->offset() + Eigen::Vector2d(0.0, m));
			if (auto* linear = g->asLinear())
				linear->setDepth(linear->depth() - maskTopMargin);
			else if (auto* convex = g->asConvex())
				convex->setShortRadius(convex->shortRadius() + maskTopMargin);
			else if (auto* sector = g->asSector())
				sector->setShortRadius(sector->shortRadius() + maskTopMargin);
			mask = std::make_shared<FanMask>(std::move(g));
		}
		for (int i = 0; i < s->size(); ++i)
			s->setMask(mask, i);
	}
	else if (s->mask(0))
		for (int i = 0; i < s->size(); ++i)
			s->setMask(nullptr, i);
	setStatus(Success);
}

OwningDataList SweepProcessingAlgorithm::takeOutput()
{
	// The copy is moved out, so a second call returns an empty list until compute has run again
	// with createNew.
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren::US

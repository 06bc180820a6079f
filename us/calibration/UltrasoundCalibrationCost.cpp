// The cost function of the image-based calibration: parameters applied to
// the sweeps, then either the similarity of frames and reslices or the
// geometric measure of the first two sweeps' paths.

#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Plane.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlIntensityMask.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Dense>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Talvoren::US {

namespace {

// Whether the render target still fits the frames: same size and type.
bool ultrasoundCalibrationTargetFits(const SharedImage* target, const ImageDescriptor& frame)
{
	// With no target yet, the caller makes one. A differing spacing is no misfit, because
	// `evaluateImages` can update it on the existing target.
	if (!target)
		return false;
	const ImageDescriptor& d = target->descriptor();
	return d.width() == frame.width() && d.height() == frame.height() && d.pixelType() == frame.pixelType() && d.channels() == frame.channels();
}

}    // namespace

// An empty selection means all frames, and a `maxFrames` of zero or less means no limit. Otherwise
// every step-th selected frame is kept, starting with the first: 10 frames with a limit of 4 give
// a step of (10 + 3) / 4 = 3 and keep entries 0, 3, 6 and 9.
std::vector<int> UltrasoundCalibration::framesToCompare(const Selection& selection, int frameCount, int maxFrames)
{
	// Thinning steps through the selected frames only: frames the user left
	// out never enter, whatever the spacing of the selection.
	std::vector<int> selected = selection.selectedIndices();
	// This must come before the test for emptiness, so that a selection holding nothing but
	// out-of-range indices falls back to all frames too.
	selected.erase(std::remove_if(selected.begin(), selected.end(), [&](int f) { return f < 0 || f >= frameCount; }), selected.end());
	if (selected.empty())
		for (int f = 0; f < frameCount; ++f)
			selected.push_back(f);
	if (maxFrames <= 0 || static_cast<int>(selected.size()) <= maxFrames)
		return selected;
	// The division rounds up so that the limit holds: 50 frames with a limit of 20 give step 3 and
	// 17 frames, where rounding down would give step 2 and 25 frames.
	const size_t step = (selected.size() + static_cast<size_t>(maxFrames) - 1) / static_cast<size_t>(maxFrames);
	std::vector<int> thinned;
	for (size_t i = 0; i < selected.size(); i += step)
		thinned.push_back(selected[i]);
	return thinned;
}

// The result lies between 10 and 20 and bounds how many render targets exist per image size. A
// limit of 45 gives 45 / 3 = 15, 21 gives 21 / 2 = 10, and zero or less (no limit) gives 20.
int UltrasoundCalibration::framesPerBatch(int maxFrames)
{
	if (maxFrames <= 20)
		return 20;
	return maxFrames / static_cast<int>(std::ceil(maxFrames / 20.0));
}

double UltrasoundCalibration::overlapWeight(double o, double m, double r)
{
	// A ramp wider than m would begin below zero overlap, and no overlap at all would then still
	// earn some weight.
	const double e = std::min(m, r);
	// Without a ramp the weight is a plain threshold, which also avoids the division by zero
	// below.
	if (e <= 0.0)
		return o >= m ? 1.0 : 0.0;
	const double t = (o - m + e) / e;
	if (t <= 0.0)
		return 0.0;
	if (t >= 1.0)
		return 1.0;
	return t * t * (3.0 - 2.0 * t);
}

// Layout of x: 0 to 5 calibration, 6 temporal offset, 7 and 8 image size. A group is applied only
// when x is long enough and the optimiser has selected one of its entries. The values go to the
// first sweep, from which the others then take them.
void UltrasoundCalibration::applyCalibrationParameters(int n, const double* x)
{
	const std::vector<bool> selection = m_optimizer ? m_optimizer->selection() : std::vector<bool>{};
	auto flag = [&](size_t k) { return k < selection.size() && selection[k]; };
	TrackingSequence* tracking = m_sweeps[0]->tracking(-1);
	// The signal stays blocked while the groups are applied one by one, so listeners hear of one
	// finished change instead of half-applied ones. The earlier blocking state is put back, since
	// a caller may have blocked it already.
	const bool wasBlocked = tracking->trackingChanged.isBlocked();
	tracking->trackingChanged.setBlocked(true);
	bool changed = false;
	if (n >= 6 && selection.size() > 5 && std::any_of(selection.begin(), selection.begin() + 6, [](bool b) { return b; }))
		changed = applyCalibrationPars(x) || changed;
	// The apply call stands before `|| changed` on purpose: the other way round, an earlier change
	// would short-circuit it and the offset would never be applied.
	if (n >= 7 && selection.size() > 6 && flag(6))
		changed = applyTemporalOffsetPar(x + 6, 0.1) || changed;
	const bool sizeOptimised = n >= 9 && selection.size() > 8 && (flag(7) || flag(8));
	if (sizeOptimised)
		applyImageSizePars(x + 7, 1.0);
	tracking->trackingChanged.setBlocked(wasBlocked);
	if (sizeOptimised || changed)
		tracking->emitTrackingChanged();

	// Without an optimiser or a selection nothing was applied above, and both flags are set for
	// the transfer. Otherwise size and offset are flagged only when they are being optimised.
	const bool all = !m_optimizer || selection.empty();
	transferCalibrationToOtherSweeps(0, all || flag(7) || flag(8), all || flag(6));
}

// Layout of x: six registration values, k motion parameters of the reference, m of the second
// motion, then deformation values. With k = 4 and m = 3 they start at 0, 6, 10 and 13. Each block
// is applied only if x reaches its end, so a shorter x leaves the later blocks as they are.
void UltrasoundCalibration::applyMotionParameters(int n, const double* x)
{
	const std::vector<bool> selection = m_optimizer ? m_optimizer->selection() : std::vector<bool>{};
	const int k = static_cast<int>(referenceMotionParameters().size());
	if (n >= 6 && selection.size() > 5 && std::any_of(selection.begin(), selection.begin() + 6, [](bool b) { return b; }))
		applyRegistrationPars(x, nullptr);
	if (n >= 6 + k && k > 0)
		applyMotionPars(k, x + 6);
	if (!m_motion2 || !m_secondSweepOptimization)
		return;
	const int m = m_motion2->numberOfParameters();
	if (n >= 6 + k + m)
		m_secondSweepOptimization->applyMotionPars(m, x + 6 + k);
	if (n > 6 + k + m)
		m_secondSweepOptimization->applyDeformationPars(n - 6 - k - m, x + 6 + k + m);
}

// Leaves the parameters applied to the sweeps as a side effect. With n = 0 it rates the sweeps as
// they stand, as `mirrorScoresAsWell` does. Motion parameters and calibration parameters exclude
// each other, and a mode below -1 picks the geometric measure instead of the images.
double UltrasoundCalibration::evaluate(int n, const double* x, double* /*gradient*/)
{
	if (n > 0 && !x)
		n = 0;
	if (motion() || m_motion2)
		applyMotionParameters(n, x);
	else
		applyCalibrationParameters(n, x);
	if (m_mode < -1)
		return evaluateGeometric();
	// Only a cost that belongs to x may be remembered. With n = 0 there is no key, the preview
	// compares nothing and yields 0, and a NaN never equals itself, so it could not be looked up.
	if (!m_rememberCosts || n <= 0 || !x || m_previewMode || !std::all_of(x, x + n, [](double v) { return std::isfinite(v); }))
		return evaluateImages(n);
	std::vector<double> parameters(x, x + n);
	if (const auto known = m_rememberedCosts.find(parameters); known != m_rememberedCosts.end())
	{
		// The parameters were applied before the lookup, so a hit only has to restore the figures
		// that the image comparison would have set.
		m_overlap = known->second.overlap;
		m_frameCount = known->second.frames;
		return known->second.cost;
	}
	const double cost = evaluateImages(n);
	m_rememberedCosts.emplace(std::move(parameters), RememberedCost{cost, m_overlap, m_frameCount});
	return cost;
}

// Sums, in length units, how far the first two sweeps are from an ideal crossing: middle frames
// meeting at the centre and at b, b staying put within each sweep (weighted five times), and each
// centre path as long as the other sweep's image is wide. It needs two non-empty sweeps.
double UltrasoundCalibration::evaluateGeometric() const
{
	const UltrasoundSweep& S = *m_sweeps[0];
	const UltrasoundSweep& T = *m_sweeps[1];
	const int NS = S.size(), NT = T.size();
	const Eigen::Matrix4d Sm = S.matrix(NS / 2), Tm = T.matrix(NT / 2);
	const double h = 0.5 * S.sizeY();
	const Eigen::Vector4d c(0, 0, 0, 1), b(0, -h, 0, 1), ePlus(0, 0, h, 1), eMinus(0, 0, -h, 1), l(h, 0, 0, 1);
	auto dist = [](const Eigen::Vector4d& p, const Eigen::Vector4d& q) { return (p - q).head<3>().norm(); };
	const double d1 = dist(Sm * c, Tm * c);
	const double d2 = dist(Sm * b, Tm * b);
	const double d3 = dist(S.matrix(NS - 1) * b, S.matrix(0) * b);
	const double d4 = dist(T.matrix(NT - 1) * b, T.matrix(0) * b);
	// The side point of T's middle frame should lie on the normal of S's middle frame, at either
	// side of it, hence the smaller of the two distances.
	const double d5 = std::min(dist(Sm * eMinus, Tm * l), dist(Sm * ePlus, Tm * l));
	const Eigen::Vector3d uS = (S.matrix(NS - 1) * c - S.matrix(0) * c).head<3>();
	const Eigen::Vector3d uT = (T.matrix(NT - 1) * c - T.matrix(0) * c).head<3>();
	// Stays at h when one of the centres hardly moves and has no direction. Otherwise it is 0 for
	// perpendicular paths whose frames face along their movement, and h for parallel ones.
	double g = h;
	if (uS.cwiseAbs().maxCoeff() > 1e-12 && uT.cwiseAbs().maxCoeff() > 1e-12)
	{
		const Eigen::Vector3d nS = uS.normalized(), nT = uT.normalized();
		const Eigen::Vector3d zS = Sm.block<3, 1>(0, 2), zT = Tm.block<3, 1>(0, 2);
		g = h * std::abs(nS.dot(nT)) + h * (1.0 - zS.dot(nS)) + h * (1.0 - zT.dot(nT));
	}
	return (d1 + d2 + 5.0 * d3 + 5.0 * d4 + d5 + g + std::abs(uS.norm() - T.sizeX()) + std::abs(uT.norm() - S.sizeX())) / 6.0;
}

// Each chosen sweep in turn is the fixed one: the other sweeps are resliced at its frames, and
// each frame is compared with its reslice. The cost is the mean similarity weighted by overlap,
// lowered when the overlap is too small. It needs a current GL context.
double UltrasoundCalibration::evaluateImages(int /*n*/)
{
	const int batchSize = framesPerBatch(m_maxFrames);
	double weightedSum = 0.0, weightSum = 0.0;
	int frames = 0;
	if (!m_reconstruction)
	{
		m_reconstruction = std::make_unique<GlSweepReconstruction>();
		m_reconstruction->setMode(GlSweepReconstruction::Orthogonal);
	}
	if (!m_framebuffer)
		m_framebuffer = std::make_unique<GL::Framebuffer>();
	const int count = numSweeps();
	for (int i = 0; i < count; ++i)
	{
		// Mode -1 lets every sweep be the fixed one in turn; a mode of 0 or more picks just that
		// sweep.
		if (m_mode != -1 && m_mode != i)
			continue;
		UltrasoundSweep& fixed = *m_sweeps[static_cast<size_t>(i)];
		if (m_multiMode == 0 && count != 2)
		{
			// Each half is compared with the whole other half: of four sweeps, 0 and 1 are
			// compared with 2 and 3 together, and 2 and 3 with 0 and 1. A single sweep gives an
			// empty half and ends in the error below.
			const int half = count / 2;
			std::vector<const UltrasoundSweep*> others;
			for (int j = i < half ? half : 0; j < (i < half ? 2 * half : half); ++j)
				others.push_back(m_sweeps[static_cast<size_t>(j)]);
			if (others.empty())
			{
				Log::log(Log::Error, "UltrasoundCalibration", "Second sweep is empty in Concatenate mode");
				return 0.0;
			}
			m_reconstruction->setSweeps(others);
		}
		else
		{
			// Neighbours form pairs, 0 with 1 and 2 with 3. The last of an odd number of sweeps
			// has no partner and is skipped.
			const int partner = i % 2 == 0 ? i + 1 : i - 1;
			if (partner >= count)
				continue;
			const UltrasoundSweep* other = m_sweeps[static_cast<size_t>(partner)];
			const Selection all = Selection::fromAll(other->size());
			m_reconstruction->setSweep(other, &all);
		}

		const ImageDescriptor frameDesc = fixed.get(0)->descriptor();
		const int width = frameDesc.width(), height = frameDesc.height();
		// Targets are kept between evaluations under their pixel size, so sweeps of equal size
		// share them. Each batch draws over the previous contents.
		std::vector<std::unique_ptr<SharedImage>>& targets = m_renderTargets[{width, height}];
		targets.resize(static_cast<size_t>(batchSize));
		for (std::unique_ptr<SharedImage>& target : targets)
		{
			if (!ultrasoundCalibrationTargetFits(target.get(), frameDesc))
			{
				ImageDescriptor desc(frameDesc.pixelType(), width, height, 1, frameDesc.channels());
				desc.setSpacing(frameDesc.spacing(), true);
				target = std::make_unique<SharedImage>(std::make_shared<GlImage>(desc));
				// The measure was last handed a target at the end of a batch, and that may be the
				// one just replaced.
				if (m_similarityMeasure)
					m_similarityMeasure->setImage2(nullptr);
			}
			else if (target->descriptor().spacing() != frameDesc.spacing())
				target->setSpacing(frameDesc.spacing(), true);
			// Every target follows the setting, however it changed since the
			// target was made (`setZeroMask` or the settings).
			if (m_zeroMask != (target->mask() != nullptr))
				target->setMask(m_zeroMask ? std::make_shared<GlIntensityMask>(frameDesc.pixelType(), 0.0) : nullptr);
		}
		const Eigen::Vector3d extent = frameDesc.extent();
		const double halfX = 0.5 * extent.x(), halfY = 0.5 * extent.y();
		const double pixels = static_cast<double>(width) * static_cast<double>(height);
		if (!m_similarityMeasure)
		{
			// Made once and then kept, so these are only starting values and later settings are
			// not overwritten by an evaluation.
			m_similarityMeasure = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, 2);
			m_similarityMeasure->enableMasks(true, true);
			m_similarityMeasure->setPatchSize(9, 1, 0);
		}

		const std::vector<int> selected = m_previewMode ? std::vector<int>{fixed.focus()} : framesToCompare(fixed.selection(), fixed.size(), m_maxFrames);
		GL::StateGuard state;
		auto bound = m_framebuffer->guardedBind();
		for (size_t first = 0; first < selected.size(); first += static_cast<size_t>(batchSize))
		{
			const size_t last = std::min(selected.size(), first + static_cast<size_t>(batchSize));
			glViewport(0, 0, width, height);
			for (size_t j = first; j < last; ++j)
			{
				SharedImage& target = *targets[j - first];
				// The inverse pose brings the frame's plane to z = 0, and the projection spans the
				// frame's extent, so each target pixel covers the same spot as the frame's pixel.
				const Eigen::Matrix4d M = fixed.matrix(selected[j]);
				GL::ViewState view;
				view.viewport = Eigen::Vector4i(0, 0, width, height);
				view.projection = GL::createOrtho(-halfX, halfX, -halfY, halfY, -1.0, 1.0);
				view.modelView = M.inverse();
				m_framebuffer->attach(*target.gl(), 0);
				m_framebuffer->setDrawBuffers();
				glClearColor(0.f, 0.f, 0.f, 0.f);
				glClear(GL_COLOR_BUFFER_BIT);
				m_reconstruction->renderSlice(view, Geometry::Plane::fromPointAndNormal(M.block<3, 1>(0, 3), M.block<3, 1>(0, 2)));
				target.setDirtyGl();
			}
			// The preview only needs the drawn slice. No weight is summed, so the cost and the
			// overlap end up as 0.
			if (m_previewMode)
				continue;
			// The pixels are read here, on the GL context's thread (the
			// reslices' from the GPU); the frames are then compared on the
			// CPU's cores, each frame's value kept and all of them added in
			// frame order, the same sums whatever the threads. Float images,
			// which the comparison reads from their GPU copy, keep the
			// batch on this thread instead.
			const int batch = static_cast<int>(last - first);
			std::vector<SharedImage*> images(static_cast<size_t>(batch), nullptr);
			bool memoryOnly = true;
			auto readHere = [&memoryOnly](SharedImage& image) {
				if (memoryOnly && !SimilarityMeasureWrapper::readsGpuCopy(image))
					image.mem();
				memoryOnly = memoryOnly && SimilarityMeasureWrapper::readsMemoryOnly(image);
			};
			for (int k = 0; k < batch; ++k)
			{
				images[static_cast<size_t>(k)] = fixed.get(selected[first + static_cast<size_t>(k)]);
				if (images[static_cast<size_t>(k)])
					readHere(*images[static_cast<size_t>(k)]);
				readHere(*targets[static_cast<size_t>(k)]);
			}
			std::vector<double> values(static_cast<size_t>(batch), 0.0);
			std::vector<int> counts(static_cast<size_t>(batch), 0);
			// The threads share this one measure through a const reference, and each writes only
			// its own entries of `values` and `counts`, so no lock is needed.
			const SimilarityMeasureWrapper& measure = *m_similarityMeasure;
#pragma omp parallel for schedule(static) if (memoryOnly && batch > 1)
			for (int k = 0; k < batch; ++k)
				values[static_cast<size_t>(k)] =
				    measure.compute(images[static_cast<size_t>(k)], targets[static_cast<size_t>(k)].get(), &counts[static_cast<size_t>(k)]);
			for (int k = 0; k < batch; ++k)
			{
				// The weight is the share of the image that was compared: 5000 counted pixels of a
				// 200 x 100 image weigh 0.25.
				const double w = counts[static_cast<size_t>(k)] / pixels;
				weightedSum += w * values[static_cast<size_t>(k)];
				weightSum += w;
				++frames;
			}
			m_similarityMeasure->setImage1(images.back());
			m_similarityMeasure->setImage2(targets[static_cast<size_t>(batch - 1)].get());
		}
	}

	double cost = 0.0;
	if (weightSum > 0.0)
	{
		cost = weightedSum / weightSum;
		// Frames without overlap count here too and pull the mean down. Two frames with weights
		// 0.5 and 0.25 and values 0.8 and 0.2 give a cost of 0.45 / 0.75 = 0.6 and an overlap of
		// 0.375. A minimum of 40 percent then scales the cost by about 0.84.
		m_overlap = weightSum / frames;
		if (m_minOverlap > 0)
			cost *= overlapWeight(m_overlap, m_minOverlap * 0.01, 0.1);
	}
	else
		m_overlap = 0.0;
	if (!m_previewMode)
		m_frameCount = frames;
	return cost;
}

}    // namespace Talvoren::US

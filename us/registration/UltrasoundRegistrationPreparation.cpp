// Data preparation of the registration: the compounded sweep, the reduced
// copies of both sides with their pose links, and the start-pose correction.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlCroppingMask.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <Eigen/LU>

#include <cmath>
#include <exception>

namespace Talvoren::US {

namespace {

// Turns the inputs into the images the registration compares. prepareData() guards
// prepareDataImpl(), which compounds the sweep if there is one, reduces the ultrasound side,
// builds the weights for it, reduces the tomographic volume and last corrects the start pose. The
// steps share the member images and two links, m_usLink and m_volumeLink, through which a pose
// change on one image reaches its copies, so the order matters. outputPreProcessed() then hands
// the prepared images out and leaves their members empty.
constexpr const char* kPreparationCategory = "US.UltrasoundRegistrationAlgorithm";

// Rows (2.5 mm) next to the transducer that a linear probe images badly.
constexpr double kPreparationCropMillimetres = 2.5;

}    // namespace

double UltrasoundRegistrationAlgorithm::compoundingSpacing(double pixelSizeX, double pixelSizeY) const
{
	double s = double(relativeSweepSpacing()) * 0.01 * targetVolumeSpacing();
	const double m = std::max(pixelSizeX, pixelSizeY);
	// Never coarser than twice the larger pixel size.
	if (2.0 * m <= s)
		s = std::min((m + s) * 0.5, 2.0 * m);
	return s;
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::compoundSweep()
{
	if (!m_sweep || m_sweep->empty() || !m_sweep->img(0))
	{
		Log::log(Log::Error, kPreparationCategory, "Cannot compound: there is no sweep with frames.");
		return nullptr;
	}
	UltrasoundSweep& sweep = *m_sweep;
	const ImageDescriptor first = sweep.img(0)->descriptor();

	// Crop the transducer side only when no frame carries a mask of its own.
	bool anyMask = false;
	for (int i = 0; i < sweep.size() && !anyMask; ++i)
		anyMask = sweep.mask(i) != nullptr;
	bool cropped = false;
	bool linear = false;
	try
	{
		// If reading the geometry throws, linear stays false and the sweep is compounded uncropped
		// instead of being rejected.
		linear = !anyMask && sweep.frameGeometry().isLinear();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Warning, kPreparationCategory, std::string("The frame geometry cannot be read: ") + e.what());
	}
	const double rowSpacing = first.spacing().y();
	if (linear && rowSpacing > 0.0 && std::isfinite(rowSpacing))
	{
		const bool topDown = sweep.properties().param<bool>("topDown", false);
		// The cast rounds down: at 0.2 mm per row, 2.5 / 0.2 is 12.5 and 12 rows go. Rows thicker
		// than 2.5 mm give 0, and no mask is made. The check above keeps a zero spacing out of the
		// division.
		const int rows = std::min(static_cast<int>(kPreparationCropMillimetres / rowSpacing), first.height());
		if (rows > 0)
		{
			auto mask = std::make_shared<GlCroppingMask>(first.dimensions());
			mask->setBorder(topDown ? Eigen::Vector3i(0, rows, 0) : Eigen::Vector3i::Zero(), topDown ? Eigen::Vector3i::Zero() : Eigen::Vector3i(0, rows, 0));
			for (int i = 0; i < sweep.size(); ++i)
				sweep.setMask(mask, i);
			cropped = true;
			Log::log(Log::Info, kPreparationCategory, "Cropping top of ultrasound images");
		}
	}

	const double spacing = compoundingSpacing(first.spacing().x(), first.spacing().y());
	std::unique_ptr<SharedImageSet> volume;
	// The handlers drop the volume and carry on instead of returning, because the temporary masks
	// still have to come off the sweep.
	try
	{
		if (compoundingOverride)
			volume = compoundingOverride(sweep, spacing);
		else
		{
			GlSweepCompounding compounding(sweep);
			compounding.setSpacing(spacing);
			compounding.compute();
			OwningDataList output = compounding.takeOutput();
			volume = output.extractFirstImage();
		}
		if (volume)
			volume->setName(sweep.name());
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kPreparationCategory, std::string("Compounding the sweep failed: ") + e.what());
		volume.reset();
	}
	catch (...)
	{
		Log::log(Log::Error, kPreparationCategory, "Compounding the sweep failed.");
		volume.reset();
	}
	// Setting null restores the earlier state, since cropped can be true only if no frame had a
	// mask before.
	if (cropped)
		for (int i = 0; i < sweep.size(); ++i)
			sweep.setMask(nullptr, i);
	return volume;
}

bool UltrasoundRegistrationAlgorithm::prepareData()
{
	// The registration object holds the reduced copies that are made anew.
	m_registration.reset();
	try
	{
		return prepareDataImpl();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, kPreparationCategory, std::string("Preparing the registration data failed: ") + e.what());
	}
	catch (...)
	{
		Log::log(Log::Error, kPreparationCategory, "Preparing the registration data failed.");
	}
	m_usWeightVolume.reset();
	return false;
}

bool UltrasoundRegistrationAlgorithm::prepareDataImpl()
{
	m_usLink = std::make_unique<LinkPose>();
	// The reduced copy of a single image is made again on each run, while one with several images
	// is kept for preProcessReferenceVolume() to reuse. The test must come before m_ultrasound is
	// cleared below, or the copy would be lost whenever there is a sweep.
	if (!m_ultrasound || m_ultrasound->size() == 1)
		m_reducedUltrasound.reset();
	if (m_sweep)
	{
		// m_ultrasound may point at m_compounded, so it is cleared before its target is destroyed.
		m_ultrasound = nullptr;
		m_compounded.reset();
		if (!(sliceBased() && p_initializationMode == NoInitialization))
		{
			std::unique_ptr<SharedImageSet> volume = compoundSweep();
			if (!volume)
				return false;
			volume->setModality(Data::Ultrasound);
			m_compounded = std::move(volume);
			m_ultrasound = m_compounded.get();
			m_usLink->add(m_sweep);
		}
	}
	if (!sliceBased())
		preProcessReferenceVolume();
	// The weights are computed for the reduced ultrasound, so that copy must exist by now. If they
	// fail, the return below comes before initTransform() has changed a pose.
	preProcessReferenceWeights();
	if (weightingAskedForButMissing())
		return false;
	preProcessTomographicVolume();
	initTransform();
	if (m_reducedUltrasound && m_ultrasound)
		m_reducedUltrasound->setSelection(m_ultrasound->selection());
	return true;
}

void UltrasoundRegistrationAlgorithm::preProcessReferenceVolume()
{
	if (!m_ultrasound || m_ultrasound->empty())
		return;
	m_usLink->add(m_ultrasound);
	const double t = double(relativeSweepSpacing()) * 0.01 * targetVolumeSpacing();
	// The negated comparison also sends a NaN spacing out here. The image is then used at full
	// resolution.
	if (!(t > m_ultrasound->img(-1)->descriptor().spacing().x()))
		return;
	if (m_reducedUltrasound && m_reducedUltrasound->size() > 1 && m_reducedUltrasound->img(-1) &&
	    t == m_reducedUltrasound->img(-1)->descriptor().spacing().minCoeff())
	{
		// The images are reused, but the gating metadata is copied again, so that changes made to
		// it since the reduction reach the reduced set.
		if (optimizeGatingOffset())
		{
			auto* from = m_ultrasound->components().get<GatingMetadata>();
			auto* to = m_reducedUltrasound->components().get<GatingMetadata>();
			if (from && to)
				*to = *from;
		}
		m_usLink->add(m_reducedUltrasound.get());
		return;
	}
	ImageResamplingAlgorithm resampler(*m_ultrasound);
	resampler.setTargetSpacing(t);
	resampler.setKeepZeroValues(true);
	resampler.setCreateNew(true);
	resampler.compute();
	OwningDataList output = resampler.takeOutput();
	if (std::unique_ptr<SharedImageSet> reduced = output.extractFirstImage())
		m_reducedUltrasound = std::move(reduced);
	if (!m_reducedUltrasound)
		return;

	// The mask of the full-resolution data, carried over to the reduced grid.
	bool maskEverywhere = m_ultrasound->mask(0) != nullptr;
	for (int i = 1; i < m_ultrasound->size() && maskEverywhere; ++i)
		maskEverywhere = m_ultrasound->mask(i) == m_ultrasound->mask(0);
	// Sharing is tested by pointer, so equal masks held as separate objects do not count. One
	// common mask is needed because a single explicit mask is built here and set on each reduced
	// image.
	if (maskEverywhere && m_reducedUltrasound->img(-1))
	{
		std::unique_ptr<TypedImage<uint8_t>> explicitMask = m_ultrasound->mask(-1)->createExplicitMask(*m_ultrasound->get(-1), Mask::MaskValues);
		if (explicitMask)
		{
			std::shared_ptr<TypedImage<uint8_t>> reducedMask =
			    createResampledToSpacing(*explicitMask, m_reducedUltrasound->img(-1)->descriptor().spacing());
			if (reducedMask)
			{
				auto mask = std::make_shared<ExplicitMask>(std::move(reducedMask));
				for (int i = 0; i < m_reducedUltrasound->size(); ++i)
					m_reducedUltrasound->setMask(mask, i);
			}
		}
	}
	m_usLink->add(m_reducedUltrasound.get());
}

void UltrasoundRegistrationAlgorithm::preProcessReferenceWeights()
{
	m_usWeightVolume.reset();
	const SharedImageSet* reference = m_reducedUltrasound ? m_reducedUltrasound.get() : m_ultrasound;
	const int bits = p_weightingMode;
	if (!reference || bits == 0)
		return;
	// Passing a null first volume makes combineWeighting() scale the weights in place. The custom
	// weights below have no factor and skip this.
	auto scaled = [](std::unique_ptr<SharedImageSet> weights, double factor) {
		if (weights && factor != 1.0)
			weights = combineWeighting(nullptr, std::move(weights), factor, Multiplication);
		return weights;
	};
	switch (bits)
	{
		case SegmentationWeighting:
			m_usWeightVolume = scaled(computeSegmentationWeighting(m_sweep, *reference), p_segmentationWeighting->scalingFactor);
			break;
		case LandmarkWeighting: m_usWeightVolume = scaled(computeLandmarkWeighting(*reference), p_landmarkWeighting->scalingFactor); break;
		case CustomWeighting: m_usWeightVolume = computeCustomWeighting(*reference); break;
		default:
			// Clearing the lowest set bit leaves 0 when there was just one: 8 & 7 is 0, but 6 & 5
			// is 4. Mixtures therefore go to computeCombinedWeighting(), which applies the factors
			// itself.
			if ((bits & (bits - 1)) == 0)
				Log::log(Log::Warning, kPreparationCategory, "Unhandled weighting mode. Using default weighting.");
			else
				m_usWeightVolume = computeCombinedWeighting(m_sweep, *reference);
	}
}

bool UltrasoundRegistrationAlgorithm::weightingAskedForButMissing() const
{
	// The reference must be chosen as in preProcessReferenceWeights(). Without one nothing counts
	// as missing, so slice-based registration without a volume can go on.
	const SharedImageSet* reference = m_reducedUltrasound ? m_reducedUltrasound.get() : m_ultrasound;
	if (p_weightingMode == 0 || !reference || m_usWeightVolume)
		return false;
	// Run unweighted, the registration would answer another question than
	// the one asked, and its result would pass for the weighted one. The
	// warning logged just before says why the weights could not be made.
	Log::log(Log::Error, kPreparationCategory,
	         fmt::format("The weighting asked for (weightingMode {}) could not be made, so nothing was registered; see the warning above, or set "
	                     "weightingMode to 0 to register without weights.",
	                     int(p_weightingMode)));
	return true;
}

void UltrasoundRegistrationAlgorithm::preProcessTomographicVolume()
{
	// The link holds a pointer to the reduced volume, so it goes first.
	m_volumeLink.reset();
	m_reducedVolume.reset();
	ImageResamplingAlgorithm resampler(m_volume);
	if (!resampler.setTargetMinSpacing(targetVolumeSpacing()))
		return;
	resampler.setCreateNew(true);
	resampler.compute();
	OwningDataList output = resampler.takeOutput();
	m_reducedVolume = output.extractFirstImage();
	if (!m_reducedVolume)
		return;
	// From here on a pose set on m_volume also reaches the reduced copy, which initTransform()
	// relies on.
	m_volumeLink = std::make_unique<LinkPose>(std::vector<Data*>{&m_volume, m_reducedVolume.get()});
	for (int i = 0; i < m_reducedVolume->size(); ++i)
		m_reducedVolume->setDeformation(m_volume.deformation(i), i);
	m_reducedVolume->setSelection(m_volume.selection());
}

// Corrects the start pose only if the middle frame lies outside the volume along at least one
// axis. With an extent of 200 mm, an offset of 90 mm gives 0.45 and the poses stay; 120 mm gives
// 0.6 and they are corrected.
void UltrasoundRegistrationAlgorithm::initTransform()
{
	if (!m_sweep || m_sweep->empty() || m_volume.empty() || !m_volume.img(-1))
		return;
	// Poses map data to world: the middle frame in the volume's coordinates
	// is V⁻¹ · M, measured against the volume's extent.
	const Eigen::Matrix4d M = m_sweep->matrix(m_sweep->size() / 2);
	const Eigen::Matrix4d V = m_volume.matrixToWorld();
	const Eigen::Matrix4d P = V.inverse() * M;
	const Eigen::Vector3d extent = m_volume.img(-1)->descriptor().extent();
	const Eigen::Vector3d r = P.block<3, 1>(0, 3).cwiseQuotient(extent);
	// Half the extent is still inside (within rounding of the poses).
	if (!(r.cwiseAbs().maxCoeff() > 0.5 + 1e-9))
		return;
	// The volume is centred on the middle frame.
	m_volume.setMatrixToWorld(M);
	SharedImageSet* ultrasound = m_ultrasound ? m_ultrasound : m_sweep;
	if (ultrasoundIsMoving() && ultrasound)
	{
		// The volume keeps its pose; the ultrasound side takes the opposite correction.
		LinkPose back({ultrasound, &m_volume});
		// The link has to be made after the volume went to M and before it returns to V. The
		// ultrasound side then shares just this second move, which carries the middle frame from M
		// to V. Linked earlier, it would share both moves and end where it began.
		m_volume.setMatrixToWorld(V);
	}
}

// Each image leaves its link before it is moved out, so the link keeps no pointer to an image the
// caller may delete. The moves leave the members null, so a second call returns an empty list.
OwningDataList UltrasoundRegistrationAlgorithm::outputPreProcessed()
{
	OwningDataList out;
	if (m_compounded)
	{
		if (m_usLink)
		{
			m_usLink->remove(m_compounded.get());
			m_usLink->remove(m_ultrasound);
		}
		m_ultrasound = nullptr;
		out.add(std::move(m_compounded));
	}
	if (m_reducedUltrasound)
	{
		if (m_usLink)
			m_usLink->remove(m_reducedUltrasound.get());
		out.add(std::move(m_reducedUltrasound));
	}
	if (m_reducedVolume)
	{
		if (m_volumeLink)
			m_volumeLink->remove(m_reducedVolume.get());
		out.add(std::move(m_reducedVolume));
	}
	return out;
}

void UltrasoundRegistrationAlgorithm::outputPreProcessed(DataList& out)
{
	OwningDataList owned = outputPreProcessed();
	for (std::unique_ptr<Data>& d : owned.extractAll())
		out.add(d.release());
}

}    // namespace Talvoren::US

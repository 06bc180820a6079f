/*
 * Turns a fixed and a moving volume into two feature volumes and hands them to a feature-map
 * registration. `compute` makes the fixed features and then calls `computeMoving`;
 * `setMovingVolume` calls it too, so new moving data does not cost the fixed features again. Both
 * sides go through `features`, which resamples, runs the model and, for the moving side, may leave
 * a coverage weight in `m_coverage`. The registration refers to these sets without owning them, so
 * `replaceRegistration` drops it before they are replaced. Failures in the helpers are thrown, and
 * the two public methods turn them into an error status.
 */
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr const char* kDescriptorsCategory = "Reg.DescriptorsRegistration";

/// 1 where the volume and every voxel within the margin hold data, else 0.
std::unique_ptr<SharedImageSet> coverageWeight(const SharedImageSet& volume, int margin)
{
	const MemImage& image = *volume.mem(0);
	const Eigen::Vector3i size = image.dimensions();
	ImageDescriptor descriptor(Float, size.x(), size.y(), size.z(), 1);
	descriptor.setSpacing(image.descriptor().spacing(), image.descriptor().isMetric());
	auto weight = std::make_shared<TypedImage<float>>(descriptor);
	std::vector<uint8_t> covered(static_cast<size_t>(size.prod()));
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
				covered[(size_t(z) * size.y() + y) * size.x() + x] = image.valueAsDouble(x, y, z) > 0.0 ? 1 : 0;
	// Separable erosion: a voxel stays when every voxel of the cube around it is covered.
	const int m = std::max(0, margin);
	for (int axis = 0; axis < 3; ++axis)
	{
		// An axis of one voxel is not eroded: its neighbours at -1 and 1 lie outside, so a margin
		// above 0 would clear a single-slice volume.
		if (size[axis] == 1)
			continue;
		// Reads come from the previous axis's result and writes go to a second buffer; eroding in
		// place would let a cleared voxel clear the next one and so on along the line.
		std::vector<uint8_t> out(covered.size());
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					Eigen::Vector3i p(x, y, z);
					uint8_t keep = 1;
					for (int d = -m; d <= m && keep; ++d)
					{
						Eigen::Vector3i q = p;
						q[axis] += d;
						// Beyond the volume counts as uncovered, so the volume's border is eroded
						// like the edge of the data. With 10 covered voxels along an axis and a
						// margin of 2, indices 2 to 7 stay.
						keep = q[axis] >= 0 && q[axis] < size[axis] && covered[(size_t(q.z()) * size.y() + q.y()) * size.x() + q.x()];
					}
					out[(size_t(z) * size.y() + y) * size.x() + x] = keep;
				}
		covered.swap(out);
	}
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
				weight->at(x, y, z) = covered[(size_t(z) * size.y() + y) * size.x() + x];
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(weight));
	set->setMatrix(volume.matrix(0), 0);
	set->setName("coverage weight");
	return set;
}

}    // namespace

DescriptorsRegistrationAlgorithm::DescriptorsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving, const SharedImageSet* movingWeight)
    : m_fixed(fixed)
    , m_moving(&moving)
    , m_movingWeight(movingWeight)
    , m_poseHistory(&moving)
{
	p_spacing.setAttribute("suffix", "mm");
	p_spacing.setDescription("The grid spacing of the feature volumes, in millimetres.");
	p_weighMovingByCoverage.setDescription("Without a given weight, weigh the moving side by where it holds data.");
	p_coverageMargin.setDescription("Voxels along the edge of the moving data left out of its coverage weight.");
}

DescriptorsRegistrationAlgorithm::~DescriptorsRegistrationAlgorithm() = default;

void DescriptorsRegistrationAlgorithm::setModelPaths(std::string fixedModel, std::string movingModel)
{
	m_fixedModelPath = std::move(fixedModel);
	m_movingModelPath = std::move(movingModel);
}

const SharedImageSet* DescriptorsRegistrationAlgorithm::weightInUse() const
{
	if (m_movingWeight)
		return m_movingWeight;
	return p_weighMovingByCoverage ? m_coverage.get() : nullptr;
}

// `keepZeros` also marks the moving side: it lets this method refresh `m_coverage`, so passing
// true for the fixed volume would overwrite the moving side's weight. The coverage is taken from
// the resampled volume, because the margin is counted in its voxels. Throws on failure and does
// not return null.
std::unique_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::features(const std::string& modelPath, const SharedImageSet& volume, bool keepZeros)
{
	if (volume.empty() || !volume.mem(0))
		throw std::runtime_error("a volume holds no image");
	if (modelPath.empty())
		throw std::runtime_error("no feature model is set");
	auto model = ML::MachineLearningModel::create(modelPath, ML::ImagePrediction);
	if (!model)
		throw std::runtime_error(fmt::format("the feature model '{}' cannot be used", modelPath));
	model->setProgress(progress());
	ImageResamplingAlgorithm resampling(const_cast<SharedImageSet&>(volume));
	resampling.setTargetSpacing(p_spacing.value());
	resampling.setKeepZeroValues(keepZeros);
	resampling.compute();
	if (resampling.status() != Success)
		throw std::runtime_error(fmt::format("the volume cannot be resampled to {} mm", p_spacing.value()));
	std::unique_ptr<SharedImageSet> resampled = resampling.takeOutput().extractFirstImage();
	if (!resampled || resampled->empty())
		throw std::runtime_error("resampling gave no volume");
	std::unique_ptr<SharedImageSet> result = model->predict(*resampled);
	if (!result || result->empty() || !result->mem(0) || result->mem(0)->type() != Float)
		throw std::runtime_error(fmt::format("the feature model '{}' gave no float features", modelPath));
	if (keepZeros && !m_movingWeight && p_weighMovingByCoverage)
		m_coverage = coverageWeight(*resampled, p_coverageMargin);
	return result;
}

// Replacing a pointer by an equal one, such as null by null, sends no signals. Listeners must let
// go of their shared pointer on the first signal: a registration kept alive longer would refer to
// feature sets that are about to be freed.
void DescriptorsRegistrationAlgorithm::replaceRegistration(std::shared_ptr<FeatureMapsRegistrationAlgorithm> registration)
{
	if (registration == m_registration)
		return;
	registrationAboutToChange.emitSignal();
	m_registration = std::move(registration);
	registrationChanged.emitSignal();
}

// Expects `m_featuresFixed` to exist and leaves catching exceptions to its callers.
bool DescriptorsRegistrationAlgorithm::computeMoving()
{
	replaceRegistration(nullptr);
	m_coverage.reset();
	m_featuresMoving = features(m_movingModelPath, *m_moving, true);
	if (m_featuresMoving->mem(0)->channels() != m_featuresFixed->mem(0)->channels())
		throw std::runtime_error(fmt::format("the fixed model gives {} channels and the moving one {}", m_featuresFixed->mem(0)->channels(),
		                                     m_featuresMoving->mem(0)->channels()));
	// Must come after `features`, which fills the coverage weight that `weightInUse` may return.
	auto registration = std::make_shared<FeatureMapsRegistrationAlgorithm>(*m_featuresFixed, *m_featuresMoving, *m_moving, weightInUse());
	if (registration->voxelCount() == 0)
	{
		// Ready, with nothing to optimise: the caller keeps the pose it has.
		Log::log(Log::Warning, kDescriptorsCategory, "The moving side holds no voxel of positive weight; there is nothing to register.");
		return true;
	}
	registration->setProgress(progress());
	replaceRegistration(std::move(registration));
	return true;
}

void DescriptorsRegistrationAlgorithm::compute()
{
	setStatus(Error);
	replaceRegistration(nullptr);
	try
	{
		m_featuresFixed = features(m_fixedModelPath, m_fixed, false);
		computeMoving();
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		replaceRegistration(nullptr);
		Log::log(Log::Error, kDescriptorsCategory, fmt::format("The descriptor registration cannot be prepared: {}.", e.what()));
	}
}

void DescriptorsRegistrationAlgorithm::setMovingVolume(SharedImageSet& moving, const SharedImageSet* movingWeight)
{
	m_moving = &moving;
	m_movingWeight = movingWeight;
	m_poseHistory.setData(&moving);
	replaceRegistration(nullptr);
	m_featuresMoving.reset();
	m_coverage.reset();
	// Without fixed features there is nothing to pair the new data with; the status stays as it
	// was, and a later `compute` makes both sides.
	if (!m_featuresFixed)
		return;
	try
	{
		computeMoving();
		setStatus(Success);
	}
	catch (const std::exception& e)
	{
		replaceRegistration(nullptr);
		setStatus(Error);
		Log::log(Log::Error, kDescriptorsCategory, fmt::format("The descriptor registration cannot take the new moving volume: {}.", e.what()));
	}
}

}    // namespace Talvoren

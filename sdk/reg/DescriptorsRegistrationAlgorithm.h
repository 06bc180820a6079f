#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/PoseHistory.h"

#include <memory>
#include <string>

namespace Talvoren {

class FeatureMapsRegistrationAlgorithm;
class SharedImageSet;

/// Registers a moving volume to a fixed one through learned dense features:
/// both sides are resampled to `spacing`, each goes through its own feature
/// model (3D networks of the same number of output channels), and a
/// `FeatureMapsRegistrationAlgorithm` on the two feature volumes moves the
/// moving volume.
///
/// The moving side is weighted by the given weight; without one, and with
/// `weighMovingByCoverage`, by where the moving volume holds data (values
/// above 0), leaving out voxels within `coverageMargin` of the edge of that
/// region: the step from data to the empty background is no tissue, and
/// features of it pull the registration towards matching the data's
/// outline.
///
/// `compute` makes the feature volumes and the feature-map registration;
/// status 0 means ready. Models and resampling run on the caller's thread;
/// the feature-map registration needs an OpenCL device.
class DescriptorsRegistrationAlgorithm : public Algorithm
{
public:
	/// `movingWeight` may be null; none of the three is owned.
	DescriptorsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving, const SharedImageSet* movingWeight = nullptr);
	~DescriptorsRegistrationAlgorithm() override;

	/// Millimetres; the feature volumes' grid spacing.
	Parameter<double> p_spacing{"spacing", 2.0, this};
	Parameter<bool> p_weighMovingByCoverage{"weighMovingByCoverage", true, this};
	/// Voxels (at `spacing`) left out along the edge of the covered region.
	Parameter<int> p_coverageMargin{"coverageMargin", 2, this};

	/// Model descriptions of the fixed side's and the moving side's features.
	void setModelPaths(std::string fixedModel, std::string movingModel);
	const std::string& fixedModelPath() const { return m_fixedModelPath; }
	const std::string& movingModelPath() const { return m_movingModelPath; }

	/// Status 0 when both feature volumes and the feature-map registration
	/// exist; 1 (with a message) when a model cannot be made or predicts
	/// nothing, the channel counts differ or a side is empty. Never throws.
	void compute() override;

	/// Hands over new moving data (and its weight, may be null): the moving
	/// features are computed again when the fixed ones exist, and the
	/// feature-map registration is rebuilt on them. The pose history follows
	/// the new data.
	void setMovingVolume(SharedImageSet& moving, const SharedImageSet* movingWeight);

	SharedImageSet& fixedVolume() const { return m_fixed; }
	SharedImageSet& movingVolume() const { return *m_moving; }
	const SharedImageSet* movingWeight() const { return m_movingWeight; }
	const SharedImageSet* featuresFixed() const { return m_featuresFixed.get(); }
	const SharedImageSet* featuresMoving() const { return m_featuresMoving.get(); }
	/// The weight in use: the given one, the coverage weight, or null.
	const SharedImageSet* weightInUse() const;
	/// Empty until `compute` succeeded, and when the moving side holds no
	/// voxel of positive weight (status 0 then: nothing to register).
	std::shared_ptr<FeatureMapsRegistrationAlgorithm> registrationAlgorithm() const { return m_registration; }
	PoseHistory& poseHistory() { return m_poseHistory; }

	/// Around every replacement of the feature-map registration (by
	/// `compute` and `setMovingVolume`): whoever shows or edits the old one
	/// lets go of it on the first and takes the new one on the second.
	Signal<> registrationAboutToChange;
	Signal<> registrationChanged;

private:
	std::unique_ptr<SharedImageSet> features(const std::string& modelPath, const SharedImageSet& volume, bool keepZeros);
	bool computeMoving();
	void replaceRegistration(std::shared_ptr<FeatureMapsRegistrationAlgorithm> registration);

	SharedImageSet& m_fixed;
	SharedImageSet* m_moving;
	const SharedImageSet* m_movingWeight;
	std::string m_fixedModelPath, m_movingModelPath;
	std::unique_ptr<SharedImageSet> m_featuresFixed, m_featuresMoving, m_coverage;
	std::shared_ptr<FeatureMapsRegistrationAlgorithm> m_registration;
	PoseHistory m_poseHistory;
};

}    // namespace Talvoren

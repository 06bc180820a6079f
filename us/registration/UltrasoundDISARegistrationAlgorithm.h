#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {
class Data;
class DataList;
class Deformation;
class DescriptorsRegistrationAlgorithm;
class FeatureMapsRegistrationAlgorithm;
class LinkPose;
class PointsOnData;
class RegistrationResults;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class SweepPointCorrAlgorithm;
class UltrasoundSweep;

/// Registers ultrasound (a tracked sweep, compounded first, or an ultrasound
/// volume) to a CT or MR volume through learned dense features: one network
/// turns the ultrasound into features, another the volume, and the platform's
/// descriptor registration moves the ultrasound until the two agree, locally
/// from the current pose or by a global search over poses.
///
/// The sweep's own pixels are never changed: the fan mask goes on a copy that
/// the weighting model and the compounding read. Compounding, the networks
/// and the feature-map registration need the host's OpenGL context and an
/// OpenCL device.
class UltrasoundDISARegistrationAlgorithm
    : public Algorithm
    , public SignalReceiver
{
public:
	enum Mode : int
	{
		LocalRegistration = 0,
		GlobalRegistration = 1
	};
	enum WeightType : int
	{
		Generic = 0,
		Abdominal = 1,
		Brain = 2
	};
	/// On an ultrasound image set; `customWeight` may be null. Nothing is computed.
	UltrasoundDISARegistrationAlgorithm(SharedImageSet& images, SharedImageSet& volume, SharedImageSet* customWeight);
	/// On a sweep, compounded at every preparation.
	UltrasoundDISARegistrationAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, SharedImageSet* customWeight);
	~UltrasoundDISARegistrationAlgorithm() override;

	/// The registered settings; then an explicit feature model given without
	/// its partner (`ultrasoundModelPath` or `volumeModelPath` alone) is
	/// refused and keeps the value it had.
	void configure(const Properties* properties) override;

	/// A sweep and one volume, or an ultrasound volume and another volume (in
	/// either order).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// The data `createCompatible` takes, in words, for help texts and refusals.
	static std::string inputsDescription();
	/// Its results are the moved (or deformed) inputs; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// Prepares, registers in the selected mode, writes the pose back and
	/// records the result. Status 0 after writing a pose, 1 after any
	/// failure. Never throws.
	void compute() override;
	/// Masking (once), weighting model (until `weighting` changes),
	/// compounding and the descriptor registration with its options; true when
	/// the descriptor registration is ready. Never throws.
	bool prepare();
	/// Prepares, then puts the ultrasound on the volume's centre (a sweep's
	/// box centre, axes along the world's), recording the poses before and
	/// after. Never throws.
	void initializePose();
	/// Only on a sweep: sets its registration, compounds again and hands the
	/// new compounding to the descriptor registration.
	bool setRegistration(const Eigen::Matrix4d& registration);

	std::shared_ptr<DescriptorsRegistrationAlgorithm> registrationAlgorithm() const { return m_registration; }
	SharedImageSet* volume() const { return &m_volume; }
	SharedImageSet* customWeight() const { return m_customWeight; }
	UltrasoundSweep* sweep() const { return m_sweep; }
	UltrasoundSweep* weight() const { return m_weightSweep.get(); }
	/// The image set the descriptor registration moves (null before compounding).
	SharedImageSet* movingImages() const { return m_moving; }
	void setRegistrationResults(RegistrationResults* results) { m_results = results; }
	/// The landmark pairs of the sweep and the volume that the penalty of
	/// `considerPointCorrespondences` holds the registration to: made by the
	/// first preparation that needs it, on the point sets the landmark
	/// panel and US.SweepPointCorr use. Null before.
	SweepPointCorrAlgorithm* landmarkAlgorithm() const { return m_landmarks.get(); }

	/// The extension of model descriptions for the engines registered now:
	/// "-Torch.yaml", "-ONNX.yaml" or empty.
	static std::string modelExtension();
	std::string weightModelPath() const;
	/// Why the explicit feature models cannot be used as set (one of the
	/// pair given without the other), naming the key; empty when they can.
	std::string featureModelsProblem() const;

	/// Around every replacement or release of the descriptor registration
	/// (each preparation makes a new one): whoever shows the old one lets
	/// go of it on the first signal and may take the new one on the second.
	Signal<> registrationAboutToChange;
	Signal<> registrationChanged;

	Parameter<double> p_spacing{"spacing", 1.0, this};
	Parameter<Mode> p_mode{"mode", LocalRegistration, this};
	Parameter<WeightType> p_weighting{"weighting", Generic, this};
	Parameter<bool> p_probeDeformation{"probeDeformation", false, this};
	Parameter<bool> p_considerPointCorrespondences{"considerPointCorrespondences", false, this};
	Parameter<std::string> p_ultrasoundModelPath{"ultrasoundModelPath", "", this};
	Parameter<std::string> p_volumeModelPath{"volumeModelPath", "", this};
	Parameter<std::string> p_weightModel{"weightModel", "", this};

private:
	UltrasoundDISARegistrationAlgorithm(SharedImageSet* images, UltrasoundSweep* sweep, SharedImageSet& volume, SharedImageSet* customWeight);
	void initializeParameters();
	bool prepareImpl();
	/// Makes the landmark algorithm for the pairs penalty, noting the point
	/// sets (and point storage) it had to add to the sweep and the volume.
	void makeLandmarkAlgorithm();
	/// Takes off the sweep and the volume what `makeLandmarkAlgorithm` added
	/// and what is still empty: a run leaves no empty helper sets on the
	/// user's data. A set the data held before, or one given points since, stays.
	void removeAddedLandmarkSets();
	void computeImpl();
	void initializePoseImpl();
	void compoundSweeps();
	void releaseCompounding();
	void replaceRegistration(std::shared_ptr<DescriptorsRegistrationAlgorithm> registration);
	void onProbeDeformationChanged();
	void onWeightingChanged();
	Eigen::Matrix4d movingPose() const;
	/// Why the global search found no pose: the part of the failure line after "Global search failed: ".
	std::string globalSearchFailure(FeatureMapsRegistrationAlgorithm& features) const;
	/// The closing line's level and text after a search that moved the
	/// moving data away from `movingStart`: how far, the similarities at the
	/// start and the end, and, at level 3, why the end is doubtful (no
	/// similarity at the start, an end no better than it, a global search
	/// whose best pose lies at the edge of its reach).
	std::pair<int, std::string> closingJudgement(FeatureMapsRegistrationAlgorithm& features, const Eigen::Matrix4d& movingStart) const;
	void writePose(const Eigen::Matrix4d& pose);

	SharedImageSet& m_volume;
	UltrasoundSweep* m_sweep = nullptr;
	SharedImageSet* m_moving = nullptr;
	std::unique_ptr<SharedImageSet> m_compoundedSweep;
	std::unique_ptr<UltrasoundSweep> m_weightSweep;
	std::unique_ptr<SharedImageSet> m_compoundedWeight;
	SharedImageSet* m_customWeight = nullptr;
	SharedImageSet* m_callerWeight = nullptr;
	/// The sweep with the fan mask applied: what the models and the
	/// compounding read, so that the recording stays as it was.
	std::unique_ptr<UltrasoundSweep> m_maskedSweep;
	std::shared_ptr<DescriptorsRegistrationAlgorithm> m_registration;
	std::unique_ptr<LinkPose> m_poseLink;
	std::shared_ptr<Deformation> m_stashedDeformation;
	RegistrationResults* m_results = nullptr;
	std::shared_ptr<SweepPointCorrAlgorithm> m_landmarks;
	struct AddedLandmarkSet
	{
		Data* data = nullptr;
		std::string name;
		std::weak_ptr<PointsOnData> set;
		bool addedStorage = false;    ///< the data had no point storage before
	};
	std::vector<AddedLandmarkSet> m_addedLandmarkSets;
	bool m_masked = false;
};

}    // namespace Talvoren::US

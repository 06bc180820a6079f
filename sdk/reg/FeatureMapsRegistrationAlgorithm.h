#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {

class ClDeformation;
class ClDeformationKernel;
class ClEnvironment;
class ClImage;
class Data;
class SharedImageSet;

/// Rigid registration of two dense feature volumes on OpenCL: the
/// similarity of a pose is the weighted mean, over the moving voxels, of the
/// dot product of the moving voxel's features with the fixed features
/// sampled (trilinearly) at that voxel's world position. Fixed samples
/// outside the fixed volume count as 0, so a pose that leaves the fixed
/// volume loses similarity instead of gaining from fewer voxels; a pose
/// that keeps less than a tenth of the moving weight inside has none (NaN):
/// it is no candidate of a search.
///
/// The feature volumes are float volumes of the same number of channels;
/// the moving features follow the pose of `moving` (their pose relative to
/// it at construction is kept). The weight, when given, may lie on any grid:
/// it is sampled at each moving voxel's world position once, at
/// construction; voxels of weight not above `weightThreshold` are left out.
///
/// Parameters: translation (mm) and rotation (degrees, Rz·Ry·Rx) about the
/// moving features' centre, in world coordinates, applied on the left of the
/// moving pose at the start of the search; then the parameters of a set
/// `ClDeformation` (optimiser units), whose code moves each voxel through
/// the `ClDeformationKernel` frame before the fixed features are sampled.
///
/// `compute` optimises locally (BOBYQA) from the current pose and leaves
/// the moving data at the best pose; `globalSearch` scores a grid of
/// rotations and translations around the current pose on smoothed fixed
/// features (screened on a few voxels first, the best of it on more),
/// searches around its distinct peaks again on a grid of half the
/// steps and half the smoothing, refines the best few distinct candidates
/// locally and returns every candidate that passed the screening, best
/// first, without moving anything.
/// Needs an OpenCL device (the default environment).
class FeatureMapsRegistrationAlgorithm : public Algorithm
{
public:
	struct Candidate
	{
		Eigen::VectorXd parameters;
		double score = 0.0;
	};
	/// Landmark pairs in world coordinates at the current pose: (moving, fixed).
	using PointPairs = std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>>;
	using PointPairsSource = std::function<PointPairs()>;

	/// Throws std::invalid_argument when a feature set is empty, the channel
	/// counts differ or the features are not float.
	FeatureMapsRegistrationAlgorithm(const SharedImageSet& fixedFeatures, const SharedImageSet& movingFeatures, Data& moving,
	                                 const SharedImageSet* movingWeight = nullptr);
	~FeatureMapsRegistrationAlgorithm() override;

	/// Voxels of a weight not above this are left out (0: all voxels of
	/// positive weight).
	Parameter<double> p_weightThreshold{"weightThreshold", 0.0, this};
	Parameter<int> p_maxEvaluations{"maxEvaluations", 400, this};
	/// The global search's grid: rotations within ±range in steps, per axis,
	/// and translations the same way.
	Parameter<double> p_rotationSearchRange{"rotationSearchRange", 20.0, this};
	Parameter<double> p_rotationSearchStep{"rotationSearchStep", 10.0, this};
	Parameter<double> p_translationSearchRange{"translationSearchRange", 30.0, this};
	Parameter<double> p_translationSearchStep{"translationSearchStep", 10.0, this};
	/// How many distinct peaks of the grid are searched again on a grid of
	/// half the steps around them (0: none). A similarity whose peak is
	/// narrower than a step can fall between the grid's points and rank
	/// below broad ridges elsewhere; the finer grid finds it again.
	Parameter<int> p_finerGridPeaks{"finerGridPeaks", 8, this};
	/// The fixed features are smoothed for the grids, by a Gaussian of this
	/// fraction of the translation step (0: not): a peak narrower than a
	/// step then still rises at the grid's points near it. The local
	/// refinement uses them as they are.
	Parameter<double> p_gridSmoothing{"gridSmoothing", 0.4, this};
	/// How many of the best candidates, at least one step apart from each
	/// other, are refined locally.
	Parameter<int> p_refinedCandidates{"refinedCandidates", 3, this};
	/// The global grid is scored on every n-th voxel.
	Parameter<int> p_globalVoxelStride{"globalVoxelStride", 4, this};
	/// The first grid is screened on every n-th of those voxels (1: not
	/// screened), and only its best `gridScreenedFraction` of poses are
	/// scored on them all: on features smoothed in proportion to the step,
	/// a few of the voxels rank the grid's poses nearly as all do.
	Parameter<int> p_gridScreeningStride{"gridScreeningStride", 4, this};
	Parameter<double> p_gridScreenedFraction{"gridScreenedFraction", 0.1, this};

	int numberOfParameters() const;
	/// The similarity of one parameter vector (OpenCL).
	double similarity(const Eigen::VectorXd& parameters);
	/// The similarities of many, in batches on the device.
	std::vector<double> similarities(const std::vector<Eigen::VectorXd>& parameters);
	/// Where similarities sampled at evenly spaced `offsets` along a line
	/// peak: the offset of the highest finite value, refined by a parabola
	/// through it and its neighbours (the end offset when it lies at an end).
	static double peakAlongLine(const std::vector<double>& offsets, const std::vector<double>& values);
	/// The same sum on the CPU (OpenMP), double precision: the reference the
	/// device's sum is checked against.
	double similarityReference(const Eigen::VectorXd& parameters);
	/// Similarity minus the landmark penalty.
	double score(const Eigen::VectorXd& parameters);

	/// Status 0 after a local optimisation that found a finite similarity;
	/// the moving data (and the deformation) then hold the best parameters.
	void compute() override;
	std::vector<Candidate> globalSearch();
	/// Moves the moving data to a candidate's pose (parameters relative to
	/// the pose the last search started from).
	void applyRegistration(const Eigen::VectorXd& parameters);

	/// Takes the deformation whose parameters join the rigid ones.
	void setDeformation(std::unique_ptr<ClDeformation> deformation);
	ClDeformation* deformation() const { return m_deformation.get(); }

	/// Adds weight · mean((|moved − fixed| / scale)²) / 1000 to the cost: at
	/// weight 10 and scale 1, 10 mm of mean landmark distance cost as much
	/// as the whole similarity range.
	void setPointCorrespondencesPenalty(PointPairsSource pairs, double weight, double scale);
	double penalty(const Eigen::VectorXd& parameters) const;

	/// The world change of a parameter vector (rigid part).
	Eigen::Matrix4d transform(const Eigen::VectorXd& parameters) const;
	/// The rigid parameters of a world change (what `transform` undoes);
	/// deformation parameters as they stand.
	Eigen::VectorXd parametersOf(const Eigen::Matrix4d& change) const;
	/// Moving voxels that take part.
	int voxelCount();
	/// The moving data's pose the parameters are relative to.
	const Eigen::Matrix4d& referencePose() const { return m_referencePose; }

	/// Similarity evaluations since the last search started: on the
	/// screening's voxels, on the grid's thinned voxels and on all of them.
	struct Evaluations
	{
		long long screened = 0;
		long long thinned = 0;
		long long full = 0;
	};
	const Evaluations& evaluations() const { return m_evaluations; }

private:
	struct Voxels
	{
		std::vector<Eigen::Vector3f> pixels;
		std::vector<float> features;    // voxel after voxel, channels interleaved
		std::vector<float> weights;
		double weightSum = 0.0;
	};
	struct DeviceVoxels;

	void buildVoxels();
	void ensureVoxels();
	Eigen::Matrix4d movingPixelToWorld() const;
	Eigen::VectorXd startParameters() const;
	void beginSearch();
	/// `blur`: the Gaussian (sigma, mm) the fixed features are smoothed with; 0: none.
	std::vector<double> evaluate(const Voxels& voxels, DeviceVoxels& device, const std::vector<Eigen::VectorXd>& parameters, double blur = 0.0);
	void ensureDevice();
	/// Features (voxel after voxel) on the device, each voxel's channels
	/// padded to the kernel's vectors.
	std::unique_ptr<ClImage> uploadFeatures(const float* values, size_t voxels) const;
	/// Sets `m_optimizationStopped` when the optimiser failed or was cancelled.
	Eigen::VectorXd optimizeFrom(const Eigen::VectorXd& start, double& best);
	/// `start` with each deformation parameter that lies on its lower bound
	/// moved to the best of a coarse scan over the lowest part of its range.
	Eigen::VectorXd deformationStart(const Eigen::VectorXd& start);
	void setDeformationParameters(const Eigen::VectorXd& parameters);

	const SharedImageSet* m_weight = nullptr;
	double m_builtThreshold = 0.0;
	int m_builtStride = 0;
	int m_builtScreening = 0;
	const SharedImageSet& m_fixed;
	const SharedImageSet& m_movingFeatures;
	Data& m_moving;
	int m_channels = 0;
	Eigen::Matrix4d m_featuresOffset = Eigen::Matrix4d::Identity();    // moving pose → feature pose
	Eigen::Matrix4d m_referencePose = Eigen::Matrix4d::Identity();
	Eigen::Vector3d m_centre = Eigen::Vector3d::Zero();
	Voxels m_all, m_sparse, m_screen;
	std::unique_ptr<DeviceVoxels> m_deviceAll, m_deviceSparse, m_deviceScreen;
	struct Device;
	std::unique_ptr<Device> m_device;
	std::unique_ptr<ClDeformation> m_deformation;
	std::unique_ptr<ClDeformationKernel> m_deformationKernel;
	PointPairsSource m_pairsSource;
	PointPairs m_pairs;
	double m_penaltyWeight = 0.0;
	double m_penaltyScale = 1.0;
	Evaluations m_evaluations;
	/// Why the last fit of `compute` ended without a result; empty when it did not.
	std::string m_optimizationStopped;
};

}    // namespace Talvoren

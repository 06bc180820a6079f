#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/CostFunction.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {

class ErrorFunction;
class MemImage;
class PointDistanceReg;
class SharedImageSet;
template <typename T>
class TypedImage;

/// A coarse rigid registration of two volumes through maps of their
/// anatomy: the moving side's structure voxels are drawn onto the fixed
/// side's surfaces by minimising their mean chamfer distance (mm).
///
/// Maps may be given (a label map: non-zero voxels; a float map: values
/// above 0.5). Without them the algorithm makes its own: on ultrasound the
/// bright ridges along the beam (voxels among the brightest that are no
/// darker than their neighbours along the image's y axis), on CT and MR the
/// surfaces where the intensity changes steeply (bone and fascia).
///
/// `compute` moves the moving volume: a bounded translation search on a
/// coarse then a fine grid, then a local rigid search (translations only on
/// request). A penalty provider, when set, judges every candidate pose: the
/// moving volume takes each candidate before it is scored, so that whatever
/// is linked to it (a sweep) stands where the provider measures. Status 0
/// after a run, 1 (with a level-4 message, nothing moved) when either side
/// has no structure to match.
class RegistrationFromPredictionMapAlgorithm : public Algorithm
{
public:
	RegistrationFromPredictionMapAlgorithm(SharedImageSet& moving, SharedImageSet& fixed, SharedImageSet* movingMaps = nullptr,
	                                       SharedImageSet* fixedMaps = nullptr);
	~RegistrationFromPredictionMapAlgorithm() override;

	void compute() override;
	/// With `setOutputMaps(true)`, the maps the algorithm made itself: the
	/// fixed side's surface distance (float, mm, on the fixed grid) and the
	/// moving side's structure mask. Otherwise nothing: the result is the
	/// moved volume, and a caller that writes a run's outputs in place of
	/// its changed inputs (the host) gets those.
	OwningDataList takeOutput() override;
	void setOutputMaps(bool on) { m_outputMaps = on; }
	bool outputMaps() const { return m_outputMaps; }

	void setTranslationOnly(bool on) { m_translationOnly = on; }
	bool translationOnly() const { return m_translationOnly; }
	/// Half the side of the translation search box (mm, default 30).
	void setSearchRange(double mm) { m_searchRange = mm; }
	double searchRange() const { return m_searchRange; }
	void setErrorFunction(ErrorFunction* function) { m_errorFunction = function; }
	ErrorFunction* errorFunction() const { return m_errorFunction; }

	/// The cost: evaluated with no parameters, the mean distance at the
	/// moving volume's current pose (NaN when there is nothing to match).
	CostFunction& costFunction() { return m_cost; }
	/// Number of structure voxels of the moving side that the cost averages.
	int structurePointCount() const { return static_cast<int>(m_movingPoints.size()); }
	/// Those structure points, in the moving data's image coordinates (mm;
	/// empty before the first `compute` or cost evaluation).
	const std::vector<Eigen::Vector3d>& structurePoints() const { return m_movingPoints; }
	/// The fixed side's surface points found from its gradient, in the fixed
	/// data's image coordinates (mm; empty for a given map).
	std::vector<Eigen::Vector3d> surfacePoints() const;

private:
	/// Cost of a pose change (3 translations [+ 3 angles]) applied to the start pose.
	struct PoseCost : public CostFunction
	{
		explicit PoseCost(RegistrationFromPredictionMapAlgorithm& owner) : m_owner(owner) {}
		double evaluate(int n, const double* x, double* gradient) override;
		RegistrationFromPredictionMapAlgorithm& m_owner;
	};

	/// The fixed side's surface points and, per fixed voxel, the nearest of
	/// them within reach of the cap (defined with the algorithm).
	struct Surface;

	bool prepare();
	void makeFixedDistance();
	void makeMovingPoints();
	Eigen::Matrix4d poseOf(int n, const double* x) const;
	double costAt(const Eigen::Matrix4d& movingPose);
	double penalized(double cost);

	SharedImageSet& m_moving;
	SharedImageSet& m_fixed;
	SharedImageSet* m_movingMaps;
	SharedImageSet* m_fixedMaps;
	ErrorFunction* m_errorFunction = nullptr;
	bool m_translationOnly = false;
	bool m_outputMaps = false;
	double m_searchRange = 30.0;

	std::unique_ptr<TypedImage<float>> m_fixedDistance;
	std::unique_ptr<SharedImageSet> m_fixedDistanceOut;
	std::unique_ptr<SharedImageSet> m_movingMaskOut;
	std::unique_ptr<PointDistanceReg> m_distance;
	std::unique_ptr<Surface> m_surface;
	/// Structure voxels in the moving data's image coordinates (mm).
	std::vector<Eigen::Vector3d> m_movingPoints;
	Eigen::Matrix4d m_start = Eigen::Matrix4d::Identity();
	PoseCost m_cost{*this};
};

}    // namespace Talvoren

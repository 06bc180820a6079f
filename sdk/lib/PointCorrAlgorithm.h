#pragma once

#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Talvoren {

class Data;
class DataList;
class PointCorrespondences;
class PointsOnImage;

/// Registers one data object onto another by their point annotations: point
/// i of the first is paired with point i of the second, in the order they
/// were placed, and the first data object is moved by the rigid fit of the
/// pairs (`PointCorrespondences::fitRigid` over every pair: one pair a
/// translation, two the smallest turn, three or more the best rigid fit).
/// The second data object stays where it is.
///
/// The points live in each data object's point storage under "PointCorr", so
/// they move with their data. When that set is empty at construction and an
/// annotation reader is installed (the host's main window installs one over
/// its annotation model), the data object's point annotations are taken over.
///
/// Status 0 after moving the first data, 3 without a pair (nothing moved).
class PointCorrAlgorithm : public Algorithm
{
public:
	/// The world positions of the point annotations on a data object, in the
	/// order they were made.
	using AnnotationReader = std::function<std::vector<Eigen::Vector3d>(const Data&)>;

	/// Neither data object is owned; both must outlive the algorithm.
	PointCorrAlgorithm(Data& moving, Data& fixed);
	~PointCorrAlgorithm() override;

	/// Two data objects.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	/// One reader for the process (null: none); returns the previous one.
	static AnnotationReader setAnnotationReader(AnnotationReader reader);

	void compute() override;

	Data& moving() const { return m_moving; }
	Data& fixed() const { return m_fixed; }
	PointsOnImage& movingPoints() const { return *m_movingPoints; }
	PointsOnImage& fixedPoints() const { return *m_fixedPoints; }
	PointCorrespondences& correspondences() const { return *m_correspondences; }
	/// The mean distance left between the pairs' points after the last run.
	double fitError() const { return m_fitError; }

private:
	Data& m_moving;
	Data& m_fixed;
	std::shared_ptr<PointsOnImage> m_movingPoints;
	std::shared_ptr<PointsOnImage> m_fixedPoints;
	std::unique_ptr<PointCorrespondences> m_correspondences;
	double m_fitError = 0.0;
};

}    // namespace Talvoren

#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class PointsOnData;

/// Pairs point i of one point set with point i of another (landmarks on two
/// data objects that show the same place). The two sets are shared with the
/// data objects that store them; the pairing holds no points of its own, so
/// a pair moves as its points move. Pairs beyond the shorter set do not exist.
///
/// A pair is selected when both its points are; names are kept on the points.
class PointCorrespondences : public SignalReceiver
{
public:
	/// How `computePairwiseDistances` reduces the pair distances to one value.
	enum Reduction : int
	{
		Mean = 0,             ///< weighted mean of the distances
		Maximum = 1,          ///< the largest distance (weights ignored)
		RootMeanSquare = 2    ///< weighted root mean square of the distances
	};

	/// Throws std::invalid_argument when either set is null.
	PointCorrespondences(std::shared_ptr<PointsOnData> first, std::shared_ptr<PointsOnData> second);
	~PointCorrespondences() override;
	PointCorrespondences(const PointCorrespondences&) = delete;
	PointCorrespondences& operator=(const PointCorrespondences&) = delete;

	/// Emitted after points of either set were added, moved, removed or
	/// renamed, and after the pairing's own selection changed.
	SignalImpl<> correspondencesChanged;

	/// Point set 0 or 1 (any other index: set 1).
	PointsOnData& pointHandler(int i) const;
	/// The number of pairs: the size of the shorter set.
	int size() const;
	/// The world positions of pair i; zeros out of range.
	Eigen::Vector3d first(int i) const;
	Eigen::Vector3d second(int i) const;

	/// Whether both points of pair i are selected.
	bool isSelected(int i) const;
	/// Selects or deselects both points of pair i (ignored out of range).
	void setSelected(int i, bool selected);
	int selectedSize() const;
	std::vector<int> selectedIndices() const;

	/// The name of pair i: the name of its first point, or of its second
	/// when the first has none.
	std::string name(int i) const;
	/// Names both points of pair i (ignored out of range).
	void setName(int i, const std::string& name);

	/// The rigid transformation that carries the first points of the pairs
	/// `indices` (null: the selected pairs) onto their second points, in
	/// the least-squares sense. One pair gives the translation between its
	/// points; two pairs the smallest turn that aligns their directions,
	/// about their midpoints; three or more the best rigid fit. `error`, when
	/// given, receives the mean distance left between the pairs' points. No
	/// pair (or only indices out of range): the identity and an error of 0.
	Eigen::Matrix4d fitRigid(double* error, const std::vector<int>* indices = nullptr) const;

	/// The distances between the points of every pair, reduced to one value
	/// (`Reduction`). `weights`, when given, weigh pair i by weights[i]
	/// (missing entries weigh 1). No pair, or weights summing to 0 or less:
	/// 0; a reduction outside `Reduction`: as `Mean`.
	double computePairwiseDistances(int reduction, const std::vector<double>* weights = nullptr) const;

private:
	std::shared_ptr<PointsOnData> m_sets[2];
};

}    // namespace Talvoren

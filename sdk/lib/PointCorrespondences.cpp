/*
 * Treats two point sets as one list of pairs by index and measures or fits what lies between them.
 * Positions, names and selection are read from the sets at each call, so nothing here needs
 * updating when they change; the sets' signals are merely passed on as correspondencesChanged.
 * fitRigid collects the wanted pairs, picks a method by how many remain, and measures the error
 * with the resulting matrix.
 */
#include "sdk/lib/PointCorrespondences.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/MathUtils.h"
#include "sdk/lib/PointsOnData.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren {

PointCorrespondences::PointCorrespondences(std::shared_ptr<PointsOnData> first, std::shared_ptr<PointsOnData> second)
	: m_sets{std::move(first), std::move(second)}
{
	if (!m_sets[0] || !m_sets[1])
		throw std::invalid_argument("Point correspondences need two point sets.");
	for (const auto& set : m_sets)
	{
		set->pointsChanged.connect(this, [this] { correspondencesChanged.emitSignal(); });
		set->pointsRenamed.connect(this, [this](int, int) { correspondencesChanged.emitSignal(); });
	}
}

PointCorrespondences::~PointCorrespondences()
{
	// The sets are shared and can outlive the pairing, while the connected handlers capture
	// `this`, so they must be cut off here.
	disconnectAll();
}

PointsOnData& PointCorrespondences::pointHandler(int i) const
{
	return *m_sets[i == 0 ? 0 : 1];
}

int PointCorrespondences::size() const
{
	return std::min(m_sets[0]->size(), m_sets[1]->size());
}

Eigen::Vector3d PointCorrespondences::first(int i) const
{
	return i >= 0 && i < size() ? m_sets[0]->point(i) : Eigen::Vector3d::Zero();
}

Eigen::Vector3d PointCorrespondences::second(int i) const
{
	return i >= 0 && i < size() ? m_sets[1]->point(i) : Eigen::Vector3d::Zero();
}

bool PointCorrespondences::isSelected(int i) const
{
	return i >= 0 && i < size() && m_sets[0]->isSelected(i) && m_sets[1]->isSelected(i);
}

void PointCorrespondences::setSelected(int i, bool selected)
{
	if (i < 0 || i >= size())
		return;
	m_sets[0]->setSelected(i, selected);
	m_sets[1]->setSelected(i, selected);
	// PointsOnData::setSelected emits nothing, so the pairing reports the change itself, once for
	// both points.
	correspondencesChanged.emitSignal();
}

int PointCorrespondences::selectedSize() const
{
	return static_cast<int>(selectedIndices().size());
}

std::vector<int> PointCorrespondences::selectedIndices() const
{
	std::vector<int> result;
	for (int i = 0; i < size(); ++i)
		if (isSelected(i))
			result.push_back(i);
	return result;
}

std::string PointCorrespondences::name(int i) const
{
	std::string n = m_sets[0]->name(i);
	return n.empty() ? m_sets[1]->name(i) : n;
}

void PointCorrespondences::setName(int i, const std::string& name)
{
	if (i < 0 || i >= size())
		return;
	// No signal is emitted here: each set's pointsRenamed is already passed on, so listeners are
	// told once per set.
	m_sets[0]->setName(i, name);
	m_sets[1]->setName(i, name);
}

Eigen::Matrix4d PointCorrespondences::fitRigid(double* error, const std::vector<int>* indices) const
{
	std::vector<Eigen::Vector3d> from, to;
	// Indices out of range are dropped before the method is chosen: with 4 pairs, {0, 2, 9} leaves
	// two and takes the two-pair branch. A repeated index counts again.
	for (int i : indices ? *indices : selectedIndices())
		if (i >= 0 && i < size())
		{
			from.push_back(m_sets[0]->point(i));
			to.push_back(m_sets[1]->point(i));
		}

	Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
	if (from.size() >= 3)
		result = Math::fitRigidTransform(from, to, nullptr, false);
	else if (from.size() == 2)
	{
		// Two pairs leave the turn about their common direction open; the
		// smallest turn keeps the rest of the pose as it was.
		const Eigen::Matrix3d turn = Math::rotationBetween(from[1] - from[0], to[1] - to[0]);
		result.block<3, 3>(0, 0) = turn;
		// The turned midpoint is moved onto the target midpoint, which splits a difference in
		// length evenly. From (0,0,0), (2,0,0) to (1,1,0), (1,3,0) the turn is 90 degrees about z,
		// the midpoint (1,0,0) turns to (0,1,0), and the translation is (1,2,0) - (0,1,0) =
		// (1,1,0).
		result.block<3, 1>(0, 3) = 0.5 * (to[0] + to[1]) - turn * (0.5 * (from[0] + from[1]));
	}
	else if (from.size() == 1)
		result.block<3, 1>(0, 3) = to[0] - from[0];

	if (error)
	{
		double sum = 0.0;
		for (std::size_t i = 0; i < from.size(); ++i)
			sum += (Math::transformPointAffine(result, from[i]) - to[i]).norm();
		*error = from.empty() ? 0.0 : sum / static_cast<double>(from.size());
	}
	return result;
}

double PointCorrespondences::computePairwiseDistances(int reduction, const std::vector<double>* weights) const
{
	const int n = size();
	double sum = 0.0, weightSum = 0.0, largest = 0.0;
	for (int i = 0; i < n; ++i)
	{
		const double d = (m_sets[0]->point(i) - m_sets[1]->point(i)).norm();
		const double w = weights && i < static_cast<int>(weights->size()) ? (*weights)[static_cast<std::size_t>(i)] : 1.0;
		largest = std::max(largest, d);
		sum += w * (reduction == RootMeanSquare ? d * d : d);
		weightSum += w;
	}
	if (n == 0)
		return 0.0;
	if (reduction == Maximum)
		return largest;
	// Written as a negation so that a NaN sum also gives 0. With distances 3 and 4 and weights
	// {3}, the second pair weighs 1 and the mean is (9 + 4) / 4 = 3.25.
	if (!(weightSum > 0.0))
		return 0.0;
	return reduction == RootMeanSquare ? std::sqrt(sum / weightSum) : sum / weightSum;
}

}    // namespace Talvoren

#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class Data;
class Properties;

/// A set of points that lie on a data object (landmarks, annotations).
/// The data object is not owned; it keeps the points alive through its
/// `PointsStorageComponent`.
class PointsOnData
{
public:
	explicit PointsOnData(Data* data) : m_data(data) {}
	PointsOnData(const PointsOnData& other) : m_data(other.m_data), m_names(other.m_names), m_selected(other.m_selected) {}
	PointsOnData& operator=(const PointsOnData&) = delete;
	virtual ~PointsOnData() = default;

	/// Emitted after points were added, moved or removed.
	SignalImpl<> pointsChanged;
	/// The ranged signals, with the first and last index concerned (both
	/// inclusive), emitted before `pointsChanged`: points appended; points
	/// moved; points removed (the indices they had); points given new names.
	SignalImpl<int, int> pointsAdded;
	SignalImpl<int, int> pointsModified;
	SignalImpl<int, int> pointsRemoved;
	SignalImpl<int, int> pointsRenamed;

	Data* data() const { return m_data; }
	/// Moves the points onto another data object (a copy of theirs).
	virtual void setData(Data* data) { m_data = data; }

	/// The class's name, as files store it ("PointsOnImage").
	virtual std::string typeName() const = 0;
	virtual int size() const = 0;
	/// Point i in world coordinates; zero out of range.
	virtual Eigen::Vector3d point(int i) const = 0;
	/// Every point in world coordinates.
	std::vector<Eigen::Vector3d> allPoints() const;
	virtual void clear() = 0;
	/// Removes `count` points starting at `first` (clamped to the points).
	virtual void remove(int first, int count = 1) = 0;

	/// The name of point i; empty out of range or when it has none.
	virtual std::string name(int i) const;
	/// Names point i (ignored out of range); emits `pointsRenamed`.
	virtual void setName(int i, const std::string& name);
	/// Whether point i is selected (a user picked it in a list).
	virtual bool isSelected(int i) const;
	/// Selects or deselects point i (ignored out of range).
	virtual void setSelected(int i, bool selected);
	/// The selected points in world coordinates, in index order.
	std::vector<Eigen::Vector3d> selectedPoints() const;
	/// How many points are selected.
	int selectedSize() const;
	/// Tells listeners that the points changed as a whole (`pointsChanged`),
	/// after their drawings were handed on elsewhere, say.
	virtual void notifyChanged() { pointsChanged.emitSignal(); }

	/// A deep copy on the same data object.
	virtual std::unique_ptr<PointsOnData> clone() const = 0;
	/// Same class and same points (exact).
	virtual bool equals(const PointsOnData& other) const = 0;

	virtual void configuration(Properties* p) const = 0;
	virtual void configure(const Properties* p) = 0;

protected:
	/// Keeps names and selection as long as the points: derived classes
	/// call these when they add or remove points.
	void insertPointInfo(int count);
	void removePointInfo(int first, int last);
	void clearPointInfo();

	Data* m_data = nullptr;
	std::vector<std::string> m_names;
	std::vector<bool> m_selected;
};

}    // namespace Talvoren

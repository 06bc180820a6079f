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
	PointsOnData(const PointsOnData& other) : m_data(other.m_data) {}
	PointsOnData& operator=(const PointsOnData&) = delete;
	virtual ~PointsOnData() = default;

	/// Emitted after points were added, moved or removed.
	SignalImpl<> pointsChanged;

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

	/// A deep copy on the same data object.
	virtual std::unique_ptr<PointsOnData> clone() const = 0;
	/// Same class and same points (exact).
	virtual bool equals(const PointsOnData& other) const = 0;

	virtual void configuration(Properties* p) const = 0;
	virtual void configure(const Properties* p) = 0;

protected:
	Data* m_data = nullptr;
};

}    // namespace Talvoren

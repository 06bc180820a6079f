/*
 * Holds the name and selection bookkeeping shared by point sets, and the set whose points sit on
 * image frames. A world position is converted to its frame's coordinates when stored and back when
 * read, so points follow later changes of the frame's pose. Positions, frames, names and selection
 * flags are parallel lists that must grow and shrink together. Signals go out only after all four
 * agree, the ranged one before pointsChanged, so a listener can read the set from its handler.
 */
#include "sdk/lib/PointsOnImage.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>

namespace Talvoren {

std::vector<Eigen::Vector3d> PointsOnData::allPoints() const
{
	std::vector<Eigen::Vector3d> result;
	result.reserve(static_cast<size_t>(size()));
	for (int i = 0; i < size(); ++i)
		result.push_back(point(i));
	return result;
}

std::string PointsOnData::name(int i) const
{
	// The name list may be shorter than the point list; a point beyond its end simply has no name.
	return i >= 0 && i < static_cast<int>(m_names.size()) ? m_names[static_cast<size_t>(i)] : std::string();
}

void PointsOnData::setName(int i, const std::string& name)
{
	if (i < 0 || i >= size())
		return;
	// The list is filled up to the point count on the first naming, in case it was not kept in
	// step.
	if (static_cast<int>(m_names.size()) < size())
		m_names.resize(static_cast<size_t>(size()));
	m_names[static_cast<size_t>(i)] = name;
	pointsRenamed.emitSignal(i, i);
}

bool PointsOnData::isSelected(int i) const
{
	return i >= 0 && i < static_cast<int>(m_selected.size()) && m_selected[static_cast<size_t>(i)];
}

void PointsOnData::setSelected(int i, bool selected)
{
	if (i < 0 || i >= size())
		return;
	// Points that had no flag yet start out unselected.
	if (static_cast<int>(m_selected.size()) < size())
		m_selected.resize(static_cast<size_t>(size()), false);
	m_selected[static_cast<size_t>(i)] = selected;
}

std::vector<Eigen::Vector3d> PointsOnData::selectedPoints() const
{
	std::vector<Eigen::Vector3d> result;
	for (int i = 0; i < size(); ++i)
		if (isSelected(i))
			result.push_back(point(i));
	return result;
}

int PointsOnData::selectedSize() const
{
	int n = 0;
	for (int i = 0; i < size(); ++i)
		n += isSelected(i) ? 1 : 0;
	return n;
}

void PointsOnData::insertPointInfo(int count)
{
	m_names.resize(m_names.size() + static_cast<size_t>(std::max(count, 0)));
	// Sized from the name list just grown, so both end up equally long even if the flags lagged
	// behind.
	m_selected.resize(m_names.size(), false);
}

void PointsOnData::removePointInfo(int first, int last)
{
	// `last` is inclusive while erase wants an exclusive end, and a list shorter than the points
	// is cut only as far as it reaches: with 3 entries, removing 1 to 3 gives end = min(4, 3) = 3
	// and drops entries 1 and 2. `first` must not be negative.
	const auto cut = [&](auto& list) {
		const int end = std::min(last + 1, static_cast<int>(list.size()));
		if (first < end)
			list.erase(list.begin() + first, list.begin() + end);
	};
	cut(m_names);
	cut(m_selected);
}

void PointsOnData::clearPointInfo()
{
	m_names.clear();
	m_selected.clear();
}

// For data that is not an image set m_set is null, and positions are then stored and returned
// unconverted.
PointsOnImage::PointsOnImage(Data* data) : PointsOnData(data), m_set(dynamic_cast<SharedImageSet*>(data)) {}

// The base copy takes the data pointer, names and selection but not the signals, so a copy starts
// without listeners.
PointsOnImage::PointsOnImage(const PointsOnImage& other)
	: PointsOnData(other)
	, m_set(other.m_set)
	, m_points(other.m_points)
	, m_frames(other.m_frames)
{
}

void PointsOnImage::setData(Data* data)
{
	// Stored positions and frame indices stay as they are, so the same image positions are now
	// read through the new data's poses. No signal is emitted.
	PointsOnData::setData(data);
	m_set = dynamic_cast<SharedImageSet*>(data);
}

int PointsOnImage::resolveFrame(int frame) const
{
	// -1 stands for the focused frame, or frame 0 when the focus is negative. Without an image set
	// it stays -1; other values pass unchecked.
	if (frame == -1 && m_set)
		return std::max(m_set->focus(), 0);
	return frame;
}

void PointsOnImage::emitAdded(int first, int last)
{
	pointsAdded.emitSignal(first, last);
	pointsChanged.emitSignal();
}

void PointsOnImage::emitModified(int first, int last)
{
	pointsModified.emitSignal(first, last);
	pointsChanged.emitSignal();
}

int PointsOnImage::addImagePoint(const Eigen::Vector3d& position, int frame)
{
	m_points.push_back(position);
	// The frame is fixed at this moment, so a later change of focus does not move the point to
	// another frame.
	m_frames.push_back(resolveFrame(frame));
	m_names.resize(m_points.size());
	m_selected.resize(m_points.size(), false);
	emitAdded(size() - 1, size() - 1);
	return size() - 1;
}

int PointsOnImage::addWorldPoint(const Eigen::Vector3d& world, bool notify)
{
	const int f = resolveFrame(-1);
	Eigen::Vector3d position = world;
	// Without an image at this frame the world position is stored as given. Taking the first three
	// components relies on the matrix being affine, which leaves the fourth at 1.
	if (m_set && m_set->get(f))
		position = (m_set->matrixFromWorld(f) * world.homogeneous()).head<3>();
	m_points.push_back(position);
	m_frames.push_back(f);
	m_names.resize(m_points.size());
	m_selected.resize(m_points.size(), false);
	// A caller that passes false has to announce the change itself, as with notifyChanged after a
	// batch.
	if (notify)
		emitAdded(size() - 1, size() - 1);
	return size() - 1;
}

void PointsOnImage::setWorldPoint(int i, const Eigen::Vector3d& world, bool notify)
{
	if (i < 0 || i >= size())
		return;
	// The point keeps the frame it was placed on, whatever frame has the focus now.
	const int f = m_frames[static_cast<size_t>(i)];
	Eigen::Vector3d position = world;
	if (m_set && m_set->get(f))
		position = (m_set->matrixFromWorld(f) * world.homogeneous()).head<3>();
	m_points[static_cast<size_t>(i)] = position;
	if (notify)
		emitModified(i, i);
}

int PointsOnImage::addPoint(const Eigen::Vector3d& world, int frame)
{
	const int f = resolveFrame(frame);
	Eigen::Vector3d position = world;
	if (m_set && m_set->get(f))
		position = (m_set->matrixFromWorld(f) * world.homogeneous()).head<3>();
	// Passing the resolved frame makes conversion and storage use the same one; resolving it a
	// second time changes nothing.
	return addImagePoint(position, f);
}

std::pair<Eigen::Vector3d, int> PointsOnImage::imagePoint(int i) const
{
	// Frame -1 marks an index out of range, but a point stored without an image set can carry -1
	// too.
	if (i < 0 || i >= size())
		return {Eigen::Vector3d::Zero(), -1};
	return {m_points[static_cast<size_t>(i)], m_frames[static_cast<size_t>(i)]};
}

void PointsOnImage::setImagePoint(int i, const Eigen::Vector3d& position, int frame)
{
	if (i < 0 || i >= size())
		return;
	m_points[static_cast<size_t>(i)] = position;
	m_frames[static_cast<size_t>(i)] = resolveFrame(frame);
	emitModified(i, i);
}

Eigen::Vector3d PointsOnImage::point(int i) const
{
	if (i < 0 || i >= size())
		return Eigen::Vector3d::Zero();
	const Eigen::Vector3d& p = m_points[static_cast<size_t>(i)];
	const int frame = m_frames[static_cast<size_t>(i)];
	// A point on a frame that is gone keeps its image position as it is.
	if (!m_set || frame < 0 || frame >= m_set->size())
		return p;
	return (m_set->matrixToWorld(frame) * p.homogeneous()).head<3>();
}

void PointsOnImage::clear()
{
	if (m_points.empty())
		return;
	// The last index is taken before the lists are emptied, since the signal reports the indices
	// the points had.
	const int last = size() - 1;
	m_points.clear();
	m_frames.clear();
	clearPointInfo();
	pointsRemoved.emitSignal(0, last);
	pointsChanged.emitSignal();
}

void PointsOnImage::remove(int first, int count)
{
	first = std::clamp(first, 0, size());
	// Here `last` is exclusive. With 5 points, remove(3, 4) gives clamp(7, 3, 5) = 5, erases
	// points 3 and 4, and reports the inclusive range 3 to 4.
	const int last = std::clamp(first + std::max(count, 0), first, size());
	if (first == last)
		return;
	m_points.erase(m_points.begin() + first, m_points.begin() + last);
	m_frames.erase(m_frames.begin() + first, m_frames.begin() + last);
	removePointInfo(first, last - 1);
	pointsRemoved.emitSignal(first, last - 1);
	pointsChanged.emitSignal();
}

bool PointsOnImage::equals(const PointsOnData& other) const
{
	const auto* o = dynamic_cast<const PointsOnImage*>(&other);
	// Names, selection and the data object are not compared.
	return o && m_points == o->m_points && m_frames == o->m_frames;
}

void PointsOnImage::configuration(Properties* p) const
{
	if (!p)
		return;
	// Names are not written, so points read back by configure have none.
	p->setParam("positions", m_points);
	p->setParam("frames", m_frames);
	// Files of sets without a selection stay as they always were.
	if (selectedSize() > 0)
	{
		std::vector<int> selected(m_points.size(), 0);
		for (int i = 0; i < size(); ++i)
			selected[static_cast<size_t>(i)] = isSelected(i) ? 1 : 0;
		p->setParam("selected", selected);
	}
}

void PointsOnImage::configure(const Properties* p)
{
	if (!p)
		return;
	// Everything is read into locals and checked first, so a rejected set leaves the present
	// points untouched and emits nothing.
	std::vector<Eigen::Vector3d> points;
	std::vector<int> frames;
	p->param("positions", points);
	p->param("frames", frames);
	if (points.size() != frames.size())
	{
		Log::logf(3, "PointsOnImage", "Ignoring a stored point set with {} positions but {} frame indices.", points.size(), frames.size());
		return;
	}
	std::vector<int> selected;
	const bool hasSelection = p->param("selected", selected);
	if (hasSelection && selected.size() != points.size())
	{
		Log::logf(3, "PointsOnImage", "Ignoring a stored point set with {} positions but {} selection flags.", points.size(), selected.size());
		return;
	}
	const int before = size();
	m_points = std::move(points);
	m_frames = std::move(frames);
	// The old entries must go first, because insertPointInfo appends to what is there; the new
	// points start unnamed and unselected.
	clearPointInfo();
	insertPointInfo(size());
	// Without stored flags the list is empty and nothing gets selected.
	for (std::size_t i = 0; i < selected.size(); ++i)
		m_selected[i] = selected[i] != 0;
	// Listeners see a full replacement: going from 5 points to 2 emits removed 0 to 4, added 0 to
	// 1, then pointsChanged. The new points are already in place when the removal is reported.
	if (before > 0)
		pointsRemoved.emitSignal(0, before - 1);
	if (size() > 0)
		pointsAdded.emitSignal(0, size() - 1);
	pointsChanged.emitSignal();
}

}    // namespace Talvoren

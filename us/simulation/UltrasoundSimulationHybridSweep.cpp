// Slices and sweeps of the hybrid simulation: the results it hands over.
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace Talvoren::US {

namespace {

// Runs the hybrid simulation along a whole sweep or for a single slice and hands over the images.
// runSweep settles which sweep to follow, checks it and calls computeSweep; both computeSlice
// overloads go through simulateOneFrame. The two routes share m_rfFrame and one order of steps:
// simulateFrame fills the scan lines, logCompress works on them, and scanlinesToFrame leaves an
// image in m_outputFrame. Results wait in m_outputSweep and m_outputFrame until takeOutput moves
// them out.
const char* const ultrasoundSimulationHybridSweepCategory = "UltrasoundSimulationHybrid";

}    // namespace

// Callers multiply this on the right of a pose, so it mirrors the slice's own axes before the pose
// places it in the world. With only flips[0] set, the local point (10, 5, 0) becomes (-10, 5, 0).
Eigen::Matrix4d UltrasoundSimulationHybrid::flipMatrix() const
{
	Eigen::Matrix4d F = Eigen::Matrix4d::Identity();
	if (flips[0])
		F(0, 0) = -1.0;
	if (flips[1])
		F(1, 1) = -1.0;
	return F;
}

// Needs a non-null m_sweep with an image behind get(-1); the callers check that first.
void UltrasoundSimulationHybrid::adoptSweepGeometry()
{
	const FrameGeometry& geometry = m_sweep->frameGeometry();
	if (const FrameGeometryLinear* linear = geometry.asLinear())
		lateralWidth = linear->width();
	else if (const FrameGeometryConvex* convex = geometry.asConvex())
		lateralWidth = 2.0 * convex->shortRadius() * std::sin(convex->openingAngle() * std::numbers::pi / 180.0);
	const Eigen::Vector3d extent = m_sweep->get(-1)->descriptor().extent();
	m_slice.setWidth(extent.x());
	m_slice.setHeight(extent.y());
	m_frameGeometry = geometry.convertTo(CoordinateSystem::Image);
	// Read from the converted copy, so the depth is in millimetres even when the sweep keeps its
	// geometry in pixels.
	depth = m_frameGeometry->depth();
}

bool UltrasoundSimulationHybrid::simulateOneFrame(const Eigen::Matrix4d& pose)
{
	// Both factors are widened before they are multiplied, so the product is not formed in int.
	// Assigning also zeroes what an earlier frame left behind.
	m_rfFrame.assign(static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints), 0.0f);
	m_slice.setMatrix(pose * flipMatrix());
	if (!simulateFrame(m_rfFrame.data()))
		return false;
	logCompress();
	scanlinesToFrame(m_rfFrame.data());
	return true;
}

void UltrasoundSimulationHybrid::runSweep()
{
	if (m_syntheticSweepAlgorithm)
	{
		m_syntheticSweepAlgorithm->compute();
		if (m_syntheticSweepAlgorithm->status() != Success)
		{
			setStatus(Error);
			Log::log(Log::Error, ultrasoundSimulationHybridSweepCategory, "Splines are not defined correctly.");
			return;
		}
		OwningDataList list = m_syntheticSweepAlgorithm->takeOutput();
		if (auto made = list.extractFirst<UltrasoundSweep>())
		{
			Selection all;
			all.setAll(made->size());
			made->setSelection(all);
			m_simulatedSweep = std::move(made);
			m_sweep = m_simulatedSweep.get();
		}
	}
	m_outputSweep.reset();
	// Error stands until the end is reached: the checks below replace it with a more precise
	// status, and the catch block relies on it being set already.
	setStatus(Error);
	if (!m_sweep || m_sweep->size() == 0 || !m_sweep->mem(-1))
	{
		Log::log(Log::Error, ultrasoundSimulationHybridSweepCategory, "The hybrid simulation needs a sweep with images to follow.");
		setStatus(IncompleteInput);
		return;
	}
	if (!m_sweep->frameGeometry().isLinear() && !m_sweep->frameGeometry().isConvex())
	{
		Log::log(Log::Error, ultrasoundSimulationHybridSweepCategory, "The hybrid simulation traces linear and convex frame geometries only.");
		setStatus(InvalidInput);
		return;
	}
	try
	{
		m_outputSweep = computeSweep();
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", std::string("Ultrasound Simulation: Sweep simulation failed! ") + e.what());
		m_outputSweep.reset();
		// An exception leaves computeSweep before its own removeData call, so the call is made
		// here instead.
		removeData();
		return;
	}
	if (m_outputSweep)
	{
		Selection all;
		all.setAll(m_outputSweep->size());
		m_outputSweep->setSelection(all);
	}
	setStatus(Success);
}

std::unique_ptr<UltrasoundSweep> UltrasoundSimulationHybrid::computeSweep()
{
	if (!m_sweep || !m_sweep->mem(-1))
		return nullptr;
	UltrasoundSweep& in = *m_sweep;
	adoptSweepGeometry();
	m_outputFrame.reset();
	auto result = std::make_unique<UltrasoundSweep>();

	// With usable timestamps the input's tracking sequences are copied whole. Otherwise the result
	// gets one new sequence, which receives a pose per simulated frame in the loop below.
	const bool carryTimestamps = in.hasTimestamps() && in.useTimestamps() && in.tracking(-1) && in.tracking(-1)->hasTimestamps();
	TrackingSequence* poses = nullptr;
	if (carryTimestamps)
	{
		for (int i = 0; i < in.numTracking(); ++i)
			result->addTracking(std::make_unique<TrackingSequence>(*in.tracking(i)));
		result->setUseTracking(in.trackingUsed());
	}
	else
		poses = result->tracking(result->addTracking(std::make_unique<TrackingSequence>("")));
	result->setUseTimestamps(carryTimestamps);

	// Result frames are numbered by position in this list: with frames 3 and 7 selected, k = 0
	// simulates frame 3 and k = 1 simulates frame 7.
	std::vector<int> frames = in.selection().selectedIndices();
	if (frames.empty())
	{
		// Nothing chosen means the whole sweep, as for a sweep read from a file.
		frames.resize(static_cast<size_t>(in.size()));
		std::iota(frames.begin(), frames.end(), 0);
	}
	const int n = static_cast<int>(frames.size());
	std::unique_ptr<Progress::Task> task;
	if (progress())
		task = progress()->addTask(n, "Computing ultrasound simulation...");

	const size_t frameValues = static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints);
	// One buffer holds the scan lines of all chosen frames, because logCompress runs once over all
	// of them. 128 lines of 1024 samples over 100 frames take 13,107,200 floats, about 52 MB.
	m_rfFrame.assign(frameValues * static_cast<size_t>(n), 0.0f);
	std::vector<double> timestamps;
	int simulated = 0;
	for (int k = 0; k < n; ++k)
	{
		const int f = frames[static_cast<size_t>(k)];
		if (in.hasTimestamps())
			timestamps.push_back(in.timestamp(f));
		const Eigen::Matrix4d P = in.matrixToWorld(f);
		m_slice.setMatrix(P * flipMatrix());
		if (poses)
			poses->add(P);
		// A black frame in a sweep reported as simulated would hide the failure.
		if (!simulateFrame(m_rfFrame.data() + frameValues * static_cast<size_t>(k)))
			throw std::runtime_error("frame " + std::to_string(f) + " could not be simulated.");
		++simulated;
		if (task)
		{
			task->setCurrentStep(k + 1);
			if (task->wasCanceled())
				break;
		}
	}
	// After a cancel the buffer still has zeroed room for frames that were not reached. It is cut
	// to the simulated ones before compression; the frame during which the cancel was noticed is
	// kept.
	m_rfFrame.resize(frameValues * static_cast<size_t>(simulated));
	logCompress();
	for (int k = 0; k < simulated; ++k)
	{
		scanlinesToFrame(m_rfFrame.data() + frameValues * static_cast<size_t>(k));
		if (!m_outputFrame)
			continue;
		const int index = result->add(std::move(m_outputFrame));
		// Emptied so that a later pass that produces no image cannot add this one again.
		m_outputFrame.reset();
		if (in.hasTimestamps())
			result->setTimestamp(timestamps[static_cast<size_t>(k)], index);
	}
	m_rfFrame.clear();
	m_rfFrame.shrink_to_fit();
	result->setFrameGeometry(m_frameGeometry->clone());
	bool topDown = true;
	in.properties().param("topDown", topDown);
	result->properties().setParam("topDown", topDown);
	removeData();
	return result;
}

OwningDataList UltrasoundSimulationHybrid::takeOutput()
{
	OwningDataList list;
	if (m_outputSweep)
		list.add(std::move(m_outputSweep));
	if (m_outputFrame)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::move(m_outputFrame));
		m_outputFrame.reset();
		list.add(std::move(set));
	}
	return list;
}

void UltrasoundSimulationHybrid::computeSlice(const Slice& slice, const FrameGeometry* geometry)
{
	// Stored before the simulation runs, so sliceChanged compares with the last slice requested,
	// whether or not it succeeded.
	m_lastSlice = slice;
	m_slice.setWidth(slice.width());
	m_slice.setHeight(slice.height());
	if (geometry)
		m_frameGeometry = geometry->convertTo(CoordinateSystem::Image);
	simulateOneFrame(slice.matrix());
}

void UltrasoundSimulationHybrid::computeSlice(int frame)
{
	if (!m_sweep || !m_sweep->mem(-1))
		return;
	if (frame < 0 || frame >= m_sweep->size())
	{
		Log::logf(Log::Warning, ultrasoundSimulationHybridSweepCategory, "Frame {} is not in the sweep of {} frames.", frame, m_sweep->size());
		return;
	}
	adoptSweepGeometry();
	m_outputFrame.reset();
	simulateOneFrame(m_sweep->matrixToWorld(frame));
}

// Compares pose and size exactly, with no tolerance. The negated equality makes a NaN count as a
// change, since NaN equals nothing.
bool UltrasoundSimulationHybrid::sliceChanged(const Slice& slice) const
{
	const Eigen::Matrix4d& a = slice.matrix();
	const Eigen::Matrix4d& b = m_lastSlice.matrix();
	for (int i = 0; i < 16; ++i)
		if (!(a(i) == b(i)))
			return true;
	return !(slice.halfWidth() == m_lastSlice.halfWidth()) || !(slice.halfHeight() == m_lastSlice.halfHeight());
}

}    // namespace Talvoren::US

/*
 * Mirrors the node arrays of a ray tree in device buffers. Buffers are made on first use, by an
 * accessor or by synchronize(), and synchronize() refreshes those that exist. An accessor does not
 * refresh a buffer it already has, so after the host arrays change, synchronize() has to run
 * before a kernel reads them.
 */
#include "us/simulation/ClRayModel.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/core/Log.h"
#include "sdk/lib/PixelType.h"

namespace Talvoren::US {

namespace {

// One element per node in a single row, sized by the capacity rather than by the nodes in use, so
// the buffers fit whichever level is current.
ImageDescriptor nodeDescriptor(std::uint32_t capacity, int pixelType, int channels)
{
	return ImageDescriptor(pixelType, static_cast<int>(capacity), 1, 1, channels);
}

}    // namespace

ClRayModel::ClRayModel(unsigned rays_, unsigned maxDepth_, int lines_, unsigned axialSamples_, double depth_, double speedOfSound_,
                       ClEnvironment* environment)
    : RayTreeBuffer(rays_, maxDepth_, lines_, axialSamples_, depth_, speedOfSound_)
    , m_environment(environment ? environment : ClEnvironment::defaultEnvironment())
{
}

ClRayModel::~ClRayModel()
{
	dropBuffers();
}

void ClRayModel::dropBuffers()
{
	m_states.reset();
	m_directions.reset();
	m_startPoints.reset();
	m_lineIndices.reset();
}

// Start points and directions are three floats per node on the host and four on the device.
const std::vector<float>& ClRayModel::staging(const std::vector<float>& values, int valuesPerNode) const
{
	// One scratch vector serves all three float arrays, which avoids an allocation per upload; the
	// returned reference holds its values only until the next call.
	std::vector<float>& padded = m_staging;
	// Clearing first leaves 0 in the fourth float. With three values per node, node 2 is copied
	// from values[6..8] to padded[8..10], and padded[11] stays 0. The source needs at least
	// capacity * valuesPerNode elements, with at most four per node.
	padded.assign(static_cast<size_t>(capacity) * 4, 0.0f);
	for (size_t n = 0; n < capacity; ++n)
		for (int i = 0; i < valuesPerNode; ++i)
			padded[n * 4 + static_cast<size_t>(i)] = values[n * static_cast<size_t>(valuesPerNode) + static_cast<size_t>(i)];
	return padded;
}

std::unique_ptr<ClImage> ClRayModel::makeFloat4Buffer(const std::vector<float>& values, int valuesPerNode) const
{
	const std::vector<float>& padded = staging(values, valuesPerNode);
	return std::make_unique<ClImage>(nodeDescriptor(capacity, Float, 4), ClImage::Buffer, ClImage::ReadOnly, padded.data(), m_environment);
}

void ClRayModel::updateFloat4Buffer(std::unique_ptr<ClImage>& buffer, const std::vector<float>& values, int valuesPerNode) const
{
	if (!buffer)
	{
		buffer = makeFloat4Buffer(values, valuesPerNode);
		return;
	}
	buffer->update(staging(values, valuesPerNode).data(), true);
}

void ClRayModel::synchronize()
{
	if (capacity == 0)
		return;
	try
	{
		// An existing buffer is overwritten in place; a missing one is created from the current
		// host array, so it needs no update afterwards.
		if (m_lineIndices)
			m_lineIndices->update(lineIndices.data(), true);
		else
			lineIndexBuffer();
		updateFloat4Buffer(m_startPoints, startPoints, 3);
		updateFloat4Buffer(m_directions, directions, 3);
		updateFloat4Buffer(m_states, states, 4);
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", "ClRayModel synchronize failed!");
		Log::log(Log::Diagnostic, "", e.what());
		// A failure may come after some arrays were copied. Dropping all four keeps nodes of the
		// new frame from being combined with those of the old one.
		dropBuffers();
	}
}

ClImage* ClRayModel::lineIndexBuffer()
{
	// With a capacity of 0 nothing is created, so the result is null as long as no buffer exists.
	if (!m_lineIndices && capacity > 0)
		m_lineIndices = std::make_unique<ClImage>(nodeDescriptor(capacity, UInt, 1), ClImage::Buffer, ClImage::ReadOnly, lineIndices.data(),
		                                          m_environment);
	return m_lineIndices.get();
}

ClImage* ClRayModel::startPointBuffer()
{
	if (!m_startPoints && capacity > 0)
		m_startPoints = makeFloat4Buffer(startPoints, 3);
	return m_startPoints.get();
}

ClImage* ClRayModel::directionBuffer()
{
	if (!m_directions && capacity > 0)
		m_directions = makeFloat4Buffer(directions, 3);
	return m_directions.get();
}

ClImage* ClRayModel::stateBuffer()
{
	// States already have four floats per node, so the padding step copies them without adding
	// anything.
	if (!m_states && capacity > 0)
		m_states = makeFloat4Buffer(states, 4);
	return m_states.get();
}

}    // namespace Talvoren::US

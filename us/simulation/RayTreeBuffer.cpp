/*
 * Sizes and fills the flat arrays of the ray tree. The constructor allocates once for the deepest
 * level; after that setDepth only moves the current level and its node count, and setRay writes
 * roots at the start of their blocks.
 */
#include "us/simulation/RayTreeBuffer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Talvoren::US {

namespace {

std::uint64_t powerOfTwo(unsigned exponent)
{
	// In double precision and truncated, as the node counts are defined.
	return static_cast<std::uint64_t>(std::pow(2.0, static_cast<double>(exponent)));
}

}    // namespace

std::uint64_t RayTreeBuffer::capacityFor(unsigned rays, unsigned maxDepth)
{
	if (maxDepth < 1 || maxDepth > 32)
		return 0;
	// The product stays below 2^63, so it is exact before the limit is tested: 1000 rays at 5
	// levels give 16000, while 2 rays at 32 levels give 2^32 and so 0.
	const std::uint64_t count = static_cast<std::uint64_t>(rays) * powerOfTwo(maxDepth - 1);
	return count > std::numeric_limits<std::uint32_t>::max() ? 0 : count;
}

RayTreeBuffer::RayTreeBuffer(unsigned rays_, unsigned maxDepth_, int lines_, unsigned axialSamples_, double depth_, double speedOfSound_)
    : rays(rays_)
    , maxDepth(maxDepth_)
    , currentNodeCount(rays_)
    , currentLevel(1)
    , lines(lines_)
    , axialSamples(axialSamples_)
    , depth(depth_)
    , speedOfSound(speedOfSound_)
{
	const std::uint64_t nodes = capacityFor(rays_, maxDepth_);
	// Zero rays also give zero nodes, but that is an empty tree and no error.
	if (nodes == 0 && rays_ > 0)
		throw std::length_error(fmt::format("A ray tree of {} rays and {} levels does not fit in memory.", rays_, maxDepth_));
	capacity = static_cast<std::uint32_t>(nodes);
	lineIndices.assign(capacity, 0u);
	startPoints.resize(static_cast<size_t>(capacity) * 3);
	directions.resize(static_cast<size_t>(capacity) * 3);
	states.assign(static_cast<size_t>(capacity) * 4, 0.0f);
}

std::uint64_t RayTreeBuffer::nodesPerRay() const
{
	return powerOfTwo(maxDepth - 1);
}

void RayTreeBuffer::setDepth(unsigned level)
{
	currentLevel = level;
	// Level 0 counts like level 1, the roots alone; 100 rays at level 3 give 400 nodes.
	currentNodeCount = static_cast<std::uint32_t>(static_cast<std::uint64_t>(rays) * powerOfTwo(level > 0 ? level - 1 : 0));
}

void RayTreeBuffer::setRay(unsigned ray, unsigned line, const float start[3], const float direction[3], const float state[4])
{
	if (ray >= rays)
		throw std::out_of_range(fmt::format("Ray {} is not among the {} rays of the tree.", ray, rays));
	// With 4 levels, ray 3 starts at node 24: floats 72 to 74 of the points and directions, 96 to
	// 99 of the states.
	const size_t node = static_cast<size_t>(static_cast<std::uint64_t>(ray) * nodesPerRay());
	lineIndices[node] = line;
	for (size_t i = 0; i < 3; ++i)
	{
		startPoints[node * 3 + i] = start[i];
		directions[node * 3 + i] = direction[i];
	}
	for (size_t i = 0; i < 4; ++i)
		states[node * 4 + i] = state[i];
}

}    // namespace Talvoren::US

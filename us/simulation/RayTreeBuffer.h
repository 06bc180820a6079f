#pragma once

#include <cstdint>
#include <vector>

namespace Talvoren::US {

/// The host arrays of a binary ray tree: every root ray may continue, at the
/// tissue boundaries it meets, as reflected rays, one tree level per
/// reflection order.
///
/// Ray r owns the block of nodes r * 2^(maxDepth - 1) .. (r + 1) * 2^(maxDepth - 1) - 1,
/// its root first. The host writes only the roots; the rest of a block
/// belongs to the tracing kernel.
class RayTreeBuffer
{
public:
	/// Sizes the node arrays for the deepest level; line indices and states
	/// start zero, start points and directions are left unset.
	RayTreeBuffer(unsigned rays, unsigned maxDepth, int lines, unsigned axialSamples, double depth, double speedOfSound);

	/// Makes `level` the current one: rays * 2^(level - 1) nodes.
	void setDepth(unsigned level);
	/// Writes the root node of `ray`.
	void setRay(unsigned ray, unsigned line, const float start[3], const float direction[3], const float state[4]);

	/// The number of nodes one root ray owns.
	std::uint64_t nodesPerRay() const;

	std::vector<std::uint32_t> lineIndices;
	std::vector<float> startPoints;    ///< x, y, z per node
	std::vector<float> directions;     ///< x, y, z per node
	std::vector<float> states;         ///< four values per node
	float elevationDirection[3] = {0.0f, 0.0f, 1.0f};
	std::uint32_t rays = 0;
	std::uint32_t maxDepth = 1;
	std::uint32_t currentNodeCount = 0;
	std::uint32_t currentLevel = 1;
	std::int32_t lines = 0;
	std::uint32_t axialSamples = 0;
	std::uint32_t capacity = 0;
	double depth = 0.0;           ///< imaging depth in millimetres
	double speedOfSound = 0.0;    ///< m/s

	/// The node count of a tree of `rays` roots and `maxDepth` levels, or 0
	/// when it does not fit 32 bits; lets callers refuse a tree before
	/// allocating it.
	static std::uint64_t capacityFor(unsigned rays, unsigned maxDepth);
	/// Host and device bytes one node takes (four host arrays, four device buffers).
	static constexpr std::uint64_t bytesPerNode = 4 + 3 * 4 + 3 * 4 + 4 * 4 + 4 + 3 * 16;
};

}    // namespace Talvoren::US

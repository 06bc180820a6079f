#pragma once

#include "us/simulation/RayTreeBuffer.h"

#include <memory>

namespace Talvoren {
class ClEnvironment;
class ClImage;
}    // namespace Talvoren

namespace Talvoren::US {

/// A ray tree with its device buffers: the line indices as a flat buffer of
/// unsigned integers, start points, directions and states as four floats per
/// node (the fourth float of a point or direction is padding).
class ClRayModel : public RayTreeBuffer
{
public:
	/// The environment is the platform's default one when null.
	ClRayModel(unsigned rays, unsigned maxDepth, int lines, unsigned axialSamples, double depth, double speedOfSound,
	           ClEnvironment* environment = nullptr);
	~ClRayModel();

	ClRayModel(const ClRayModel&) = delete;
	ClRayModel& operator=(const ClRayModel&) = delete;

	/// Copies the four node arrays to the device; on failure logs it and
	/// drops the device buffers, which the accessors then make anew.
	void synchronize();

	/// Each makes its buffer from the current host array when there is none.
	ClImage* lineIndexBuffer();
	ClImage* startPointBuffer();
	ClImage* directionBuffer();
	ClImage* stateBuffer();

	ClEnvironment* environment() const { return m_environment; }

private:
	/// Drops the state, direction, start and line buffers, in this order.
	void dropBuffers();
	/// The values padded to four per node, in a buffer kept from one frame to the next.
	const std::vector<float>& staging(const std::vector<float>& values, int valuesPerNode) const;
	std::unique_ptr<ClImage> makeFloat4Buffer(const std::vector<float>& values, int valuesPerNode) const;
	void updateFloat4Buffer(std::unique_ptr<ClImage>& buffer, const std::vector<float>& values, int valuesPerNode) const;

	ClEnvironment* m_environment = nullptr;
	std::unique_ptr<ClImage> m_lineIndices;
	std::unique_ptr<ClImage> m_startPoints;
	std::unique_ptr<ClImage> m_directions;
	std::unique_ptr<ClImage> m_states;
	mutable std::vector<float> m_staging;
};

}    // namespace Talvoren::US

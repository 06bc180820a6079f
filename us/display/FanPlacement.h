#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren {
class GlObject;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

/// Where a fan drawn over an image set's frames belongs: on the set's focus
/// frame, at that frame's pose. Frame views show the focus frame where its
/// pose puts it in the world, so a fan (outline, editable fan, detected fan)
/// drawn anywhere else shows edge-on or not at all on a tracked sweep.
///
/// Keeps the objects it is given on the focus frame: it places them at once
/// and again whenever the set moves (its tracking, calibration or
/// registration change) or its focus frame changes. The objects and the set
/// are not owned; the placement ends with this object or with the set.
class FanPlacement : public SignalReceiver
{
public:
	explicit FanPlacement(SharedImageSet& set);
	~FanPlacement() override;
	FanPlacement(const FanPlacement&) = delete;
	FanPlacement& operator=(const FanPlacement&) = delete;

	/// The pose of a set's focus frame (image coordinates to world); the
	/// identity for a set without frames.
	static Eigen::Matrix4d pose(const SharedImageSet& set);

	/// Places the object now and keeps it placed; null is ignored.
	void add(GlObject* object);
	/// Stops placing the object (it keeps its last matrix).
	void remove(GlObject* object);
	/// Puts every object on the current focus frame.
	void place();

	SharedImageSet* set() const { return m_set; }

private:
	SharedImageSet* m_set;
	std::vector<GlObject*> m_objects;
};

}    // namespace Talvoren::US

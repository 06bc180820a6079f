#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/processing/DetectionState.h"

#include <Eigen/Dense>

#include <memory>

namespace Talvoren {
class DataList;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry3D;

/// Works out a 3D probe's geometry from a Cartesian ultrasound volume alone:
/// voxels inside the scanned region hold data, voxels outside are exactly
/// zero, and the shape of the data region (a pyramid, or a convex wedge)
/// gives the beam depths, the steering ranges, `zAxialMin` and the layout.
///
/// The result is attached to the input as its `FrameGeometry3D` component
/// (created when missing; an attached component keeps its scanline counts),
/// which 3D scan conversion then reads. Nothing is handed over.
///
/// Status: 0 after a successful run, 1 after a failed one (the reason logged
/// at level 4 in "US.Geometry3DDetection"); a failed run applies nothing.
class Geometry3DDetectionAlgorithm : public Algorithm
{
public:
	explicit Geometry3DDetectionAlgorithm(SharedImageSet& input);
	~Geometry3DDetectionAlgorithm() override;

	/// Exactly one ultrasound volume (or set of volumes).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	void compute() override;

	/// Centre of the beam spheres in the volume's millimetre grid (voxel
	/// (i, j, k) at (i·sx, j·sy, k·sz)), as the last run left it.
	Eigen::Vector3d apex() const { return m_state.apex; }
	/// A copy of the fitted geometry, also when it was not applied.
	std::unique_ptr<FrameGeometry3D> geometry3D() const;
	const DetectionState& state() const { return m_state; }

	Parameter<bool> applyGeometry{"Apply geometry", true, this};
	Parameter<bool> checkVolume{"Check if scan fills input Volume", false, this};

private:
	void run();

	DetectionState m_state;
};

}    // namespace Talvoren::US

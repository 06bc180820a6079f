#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {
class Mesh;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// The volume a sweep covers, as a closed triangle mesh in world
/// coordinates: the fan outline at the pose of every n-th frame of the
/// range, neighbouring outlines joined by bands of triangles, the first and
/// the last closed by caps (fans around the frames' centres).
///
/// With N outline points and K outlines the mesh has 2 + K·N vertices (the
/// first and last frame's centres, then the outlines frame by frame) and
/// 2·N·K triangles. Failures leave status 1 (a sweep without frames, a fan
/// with fewer than three distinct points, an empty selection with
/// `useSelection`) or 2 (a skip below 1), with the reason in the log.
class SweepToMeshAlgorithm : public Algorithm
{
public:
	explicit SweepToMeshAlgorithm(const UltrasoundSweep* sweep);
	~SweepToMeshAlgorithm() override;

	/// Exactly one item, a sweep with at least one tracking sequence.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// One mesh; see `AlgorithmFactory::Descriptor`.
	static constexpr int resultCount() { return 1; }

	void compute() override;
	/// The mesh, once; an empty list before `compute`, after a failure or a
	/// second time.
	OwningDataList takeOutput() override;

	/// The frames that get an outline: first, first + skip, … and always the
	/// last. Empty for a skip below 1 or an empty range.
	static std::vector<int> frameList(int first, int last, int skip);

	Parameter<int> skipFrames{"skipFrames", 4, this};
	Parameter<bool> useSelection{"useSelection", true, this};

private:
	/// The fan outline in image coordinates (z = 0), once around; throws
	/// what the sweep's geometry throws.
	std::vector<Eigen::Vector3d> computeFanPoints() const;

	const UltrasoundSweep* m_sweep = nullptr;
	std::unique_ptr<Mesh> m_output;
};

}    // namespace Talvoren::US

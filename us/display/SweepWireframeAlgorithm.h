#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

namespace Talvoren::US {

class UltrasoundSweep;

/// The settings of a sweep's 3D wireframe: the fan outline of every few
/// frames at their tracked poses. The drawing is the panel's
/// (`SweepWireframeController`); `compute` changes nothing.
class SweepWireframeAlgorithm : public Algorithm
{
public:
	/// The sweep is not owned.
	explicit SweepWireframeAlgorithm(UltrasoundSweep* sweep);
	~SweepWireframeAlgorithm() override;

	/// Exactly one item, a sweep with at least one tracking sequence.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	/// Reads the settings; a colour with a component outside 0 … 1 is
	/// refused and the colour stays.
	void configure(const Properties* properties) override;

	/// Succeeds and does nothing else.
	void compute() override;

	UltrasoundSweep* sweep() const { return m_sweep; }

	/// Frames left out between drawn frames at least (the selection's own
	/// skip wins when larger).
	Parameter<int> minimumSkip{"Minimum skip", 4, this};
	/// RGBA, each 0 … 1: magenta, opaque.
	Parameter<Eigen::Vector4d> color{"Color", Eigen::Vector4d::Zero(), this};
	Parameter<bool> connectSlices{"connectSlices", true, this};
	Parameter<float> lineWidth{"lineWidth", 1.0f, this};

private:
	UltrasoundSweep* m_sweep = nullptr;
};

}    // namespace Talvoren::US

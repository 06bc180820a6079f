#pragma once

#include "sdk/core/Signal.h"
#include "us/processing/BaseGeometryDetectionAlgorithm.h"

namespace Talvoren {
class DataList;
}

namespace Talvoren::US {

/// Finds the fan of the frames of an image set (usually a grabbed sweep):
/// takes up to `numFramesLimit` frames from the set's selection (or from its
/// focus on), mirrors them for detection when the set is stored bottom-up,
/// and, with `applyGeometry`, gives the sweep the geometry (and with `mask`
/// a fan mask on every frame). With `useSelection`, moving the set's focus
/// far enough recomputes at once.
///
/// Status 0 when a fan was found; 1 when the set is missing or empty, no
/// frame could be used, or nothing was found (the sweep is then left as it
/// was).
class GeometryDetectionAlgorithm
	: public SignalReceiver
	, public BaseGeometryDetectionAlgorithm
{
public:
	explicit GeometryDetectionAlgorithm(SharedImageSet* images);
	~GeometryDetectionAlgorithm() override;

	/// Exactly one set of 2D ultrasound images of 8-bit pixels.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// This algorithm's parameters, then the detector's, as flat keys.
	void configuration(Properties* p) const override;
	void configure(const Properties* p) override;

	void compute() override;
	/// With `applyGeometry`, the sweep itself takes the fan found.
	bool changesInputsInPlace() const override { return applyGeometry; }

	/// Recomputes when `useSelection` is set and the set's focus is at least
	/// `numFramesLimit` - 1.
	void selectionChanged();

	Parameter<bool> useSelection{"useSelection", true, this};
	Parameter<bool> applyGeometry{"applyGeometry", false, this};

protected:
	/// The set's property "topDown"; false without it.
	bool topDown() const override;

private:
	std::vector<int> chosenFrames() const;

	SharedImageSet* m_input;
};

}    // namespace Talvoren::US

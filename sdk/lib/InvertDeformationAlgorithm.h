#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

namespace Talvoren {

class SharedImageSet;

/// Inverts, in place, the dense displacement fields attached to the images
/// of a set (`DenseDeformation`): afterwards each field holds v with
/// v(x) = −u(x + v(x)), the displacement that undoes the old field u.
///
/// The inverse is found by fixed-point iteration from v = −u, `iterations`
/// times per pixel. A field the iteration does not settle on (one that
/// folds, so no inverse exists) fails the run with status 1 and a level-4
/// message, and every field is left as it was: nothing is handed on half
/// inverted. The set's own deformation objects are changed; nothing is
/// handed over.
class InvertDeformationAlgorithm : public Algorithm
{
public:
	explicit InvertDeformationAlgorithm(SharedImageSet* set);
	~InvertDeformationAlgorithm() override;

	/// The first item an image set with at least one dense deformation;
	/// further items (the sweep the set was made from) are accepted and left
	/// alone.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;

	Parameter<int> iterations{"iterations", 50, this};

private:
	SharedImageSet* m_set;
};

}    // namespace Talvoren

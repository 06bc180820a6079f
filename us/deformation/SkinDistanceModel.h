#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {
class DataList;
class SharedImage;
class SharedImageSet;
namespace GL {
class Program;
}
}    // namespace Talvoren

namespace Talvoren::US {

/// Where each voxel of a label map lies relative to the boundaries of its two
/// lowest label values, as a float image:
/// - two values a < b, normalised: d / (−0.75 · m) + 1, with d the signed
///   distance to the region of a (negative inside it, `DistanceTransform::
///   computeChamferSigned`) and m its minimum, so the deepest voxel of a is
///   −1/3 and the region of b lies above 1;
/// - two values with `keepMetricValues`: d itself, in millimetres, and the
///   output's property "metricValues" set (a body voxel's depth below the skin
///   when a is the outside);
/// - three or more values (those above b ignored): with d_a, d_b the signed
///   distances to the regions of a and b, d_a / (d_b − d_a) + 1 where both are
///   positive, else d_b / (d_b − d_a); 1 where the two are equal.
/// No output voxel is infinite or NaN.
///
/// Also a GPU include ("TalvorenUS/SkinDistanceModel.glh", define
/// "SKIN_DIST") through which a program reads a skin distance texture bound
/// to "texDist".
///
/// Status after `compute`: 0 output made; 2 not an 8-bit label map, or a
/// constant one ("Label map is constant"); 4 no distance could be computed
/// (a level-4 message says why). A failed run keeps an earlier output.
class SkinDistanceModel
    : public Algorithm
    , public GL::AbstractInclude
{
public:
	explicit SkinDistanceModel(SharedImageSet* labelMap);
	~SkinDistanceModel() override;

	/// Exactly one volume of modality label whose focus image is one channel of unsigned bytes.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void compute() override;
	OwningDataList takeOutput() override;

	/// The model has no settings.
	void configure(const Properties* properties) override {}
	void configuration(Properties* properties) const override {}

	/// Binds the distance texture of `image` to "texDist"; returns 1, the
	/// number of texture units used.
	int setIncludeArguments(GL::Program& program, const SharedImage* image) const;

	/// Distances in millimetres instead of normalised ones (two label values only).
	bool keepMetricValues = false;

private:
	SharedImageSet* m_labelMap = nullptr;
	std::unique_ptr<SharedImageSet> m_output;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/SequentialImageProcessor.h"

#include <memory>

namespace Talvoren {
class Mask;
class SharedImage;
class SharedImageSet;
namespace GL {
class ImageProgram;
}
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;
class GlGeometricTransform;
class UltrasoundMetadata;

/// Converts 2D ultrasound frames between the scanline layout a probe records
/// (one column per scan line, one row per sample along it) and the Cartesian
/// B-mode image with its fan, on the GPU, one image pass per frame.
///
/// The direction follows the frames' `UltrasoundMetadata`: frames that are not
/// scan-converted go forward into the B-mode layout, all others (also frames
/// without metadata) back into the scanline layout. Every result carries the
/// frame geometry of its new layout and the metadata with `scanConverted`
/// toggled, so a second conversion restores the first layout.
///
/// Two faces: `compute` converts a whole set into a new one (a sweep gives a
/// sweep), `processImage` one frame with its own component list. Both need the
/// caller's current OpenGL context, and calls on one object must not overlap.
class ScanConversion
    : public Algorithm
    , public SequentialImageProcessor
{
public:
	/// Null is allowed (nothing to convert). An input that lacks what the
	/// conversion needs is logged and kept all the same.
	explicit ScanConversion(const SharedImageSet* input = nullptr);
	~ScanConversion() override;

	/// Exactly one image set: a sweep, or 2D ultrasound images, whose geometry
	/// is known (and, to go back into scan lines, knows the scanline size).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// One converted image set; the inputs stay as they are.
	static constexpr int resultCount() { return 1; }

	void compute() override;
	OwningDataList takeOutput() override;

	/// The frame converted in the direction its metadata says, with a fresh
	/// list holding the toggled metadata and the output geometry. A frame that
	/// cannot be converted gives a null image (and, when the components were
	/// usable, the list all the same).
	Result processImage(const SharedImage& image, const DataComponentList& components) const override;

private:
	struct Programs;
	struct Pass;

	/// What every frame of one conversion shares: the output geometry and
	/// metadata, the transform (linked into the enabled program), the outside
	/// value and the output mask. Null (logged) when the conversion cannot go
	/// ahead.
	std::unique_ptr<Pass> prepare(const SharedImage& image, const FrameGeometry& geometry, const UltrasoundMetadata& metadata) const;

	GL::ImageProgram* enableProgram(bool inverse, const GlGeometricTransform& transform) const;
	static bool attachMask(GL::ImageProgram& program, const std::shared_ptr<Mask>& mask);
	static std::shared_ptr<Mask> createOutputMask(const SharedImage& image, const FrameGeometry& outputGeometry, bool inverse,
	                                              float outsideValue);
	std::shared_ptr<SharedImage> processImageImpl(const SharedImage& image, const GlGeometricTransform& transform,
	                                              const FrameGeometry& outputGeometry, const UltrasoundMetadata& inputMetadata,
	                                              float outsideValue) const;
	/// Unlinks the transform and mask includes, so the programs never refer to
	/// an include that is gone.
	void releaseIncludes() const;

	const SharedImageSet* m_input = nullptr;
	std::unique_ptr<SharedImageSet> m_output;
	// Built on first use, in the context the caller made current.
	mutable std::unique_ptr<Programs> m_programs;
};

}    // namespace Talvoren::US

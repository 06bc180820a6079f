#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/InterpolationMode.h"
#include "sdk/lib/SequentialImageProcessor.h"

#include "sdk/lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Talvoren {

class DataList;
class SharedImageSet;

/// Resamples every frame of an image set to a target spacing (millimetres,
/// per axis; the third applies only to images of more than one slice), with
/// linear interpolation between pixel centres, or the nearest pixel (for
/// label maps). A frame keeps its centre and pose, so every point keeps its
/// place in the world; its size along an axis becomes its extent divided by
/// the spacing, rounded (at least 1). With `setKeepExtent(true)` the spacing
/// is then adjusted to extent / size, so the frame covers exactly the extent
/// it had (what a prediction made on the resampled frames needs to map back
/// onto the original pixels). In place, or into a new set
/// (`setCreateNew(true)`, the default).
///
/// Frames of a stream go one at a time through `processImage` (the
/// sequential face): a resampler made without inputs and kept serves every
/// frame with the spacing and interpolation set on it, without an image set
/// around the frames.
class ImageResamplingAlgorithm : public Algorithm, public SequentialImageProcessor
{
public:
	/// A resampler without inputs, for `processImage`; its `compute` has
	/// nothing to do.
	ImageResamplingAlgorithm();
	explicit ImageResamplingAlgorithm(SharedImageSet& images);
	~ImageResamplingAlgorithm() override;

	/// One image set of 2D frames.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	/// The same spacing along every axis.
	void setTargetSpacing(double spacing) { m_spacing.setConstant(spacing); }
	void setTargetSpacing(const Eigen::Vector3d& spacing) { m_spacing = spacing; }
	const Eigen::Vector3d& targetSpacing() const { return m_spacing; }
	void setKeepExtent(bool keepExtent) { m_keepExtent = keepExtent; }
	bool keepExtent() const { return m_keepExtent; }
	/// Linear unless set.
	void setInterpolation(InterpolationMode mode) { m_interpolation = mode; }
	InterpolationMode interpolation() const { return m_interpolation; }
	/// Sets the spacing so that no axis of the focus image is finer than
	/// `spacing` (finer axes get it, coarser ones keep theirs). False, and
	/// the spacing left as it was, when no axis needs reducing or the set is
	/// empty.
	bool setTargetMinSpacing(double spacing);
	/// Keeps the zeros of the input: an output value that is read from a
	/// zero input value with a non-zero weight is 0 (zeros mark where an
	/// ultrasound volume holds no data, and must not be blurred into it).
	void setKeepZeroValues(bool keep) { m_keepZeroValues = keep; }
	bool keepZeroValues() const { return m_keepZeroValues; }
	void setCreateNew(bool createNew) { m_createNew = createNew; }
	bool createNew() const { return m_createNew; }

	/// Why resampling the images to the spacing cannot work (a spacing that
	/// is not positive and finite, or a frame that would grow past what an
	/// image may hold), or empty when it can.
	static std::string resamplingProblem(const SharedImageSet& images, const Eigen::Vector3d& spacing);

	/// A `targetSpacing` that is not positive and finite is refused.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Status 0; 2 for a spacing that is not positive and finite, or one that
	/// would make frames too large (nothing changed). The value mapping and the other properties of each frame stay.
	void compute() override;
	OwningDataList takeOutput() override;

	/// The frame resampled to the target spacing as a new image at the
	/// frame's pose (the same size, value mapping and channels rules as
	/// `compute`), with clones of the components. Null with a level-4 message
	/// for a frame without pixels in memory or a spacing it cannot take.
	/// Keeps no state, so the sequential mode changes nothing.
	Result processImage(const SharedImage& image, const DataComponentList& components) const override;

private:
	std::unique_ptr<SharedImageSet> m_noImages;    // the input of a resampler made without inputs
	SharedImageSet& m_images;
	std::unique_ptr<SharedImageSet> m_output;
	Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
	bool m_createNew = true;
	bool m_keepExtent = false;
	bool m_keepZeroValues = false;
	InterpolationMode m_interpolation = Linear;
};

/// An 8-bit mask resampled to the spacing with the nearest pixel, on the
/// grid `ImageResamplingAlgorithm` gives an image of the same layout (same
/// size rule, centre kept). Null for a spacing that is not positive and
/// finite or a result too large to hold.
std::unique_ptr<TypedImage<uint8_t>> createResampledToSpacing(const TypedImage<uint8_t>& mask, const Eigen::Vector3d& spacing);

}    // namespace Talvoren

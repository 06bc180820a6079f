#pragma once

#include "sdk/dicom/Extension.h"

namespace Talvoren::Dicom {

class UltrasoundROIModule;

/// Turns the standard ultrasound regions of a data set into the frames'
/// spacing, the image-set properties "dicomRoi",
/// "UltrasoundReferencePixel", "sliceSpacing" (Philips iU22) and "topDown",
/// and frame times. For some GE linear probes it narrows the region of
/// interest to the probe's aperture.
///
/// Of one or two regions, the first 2D region is used (the first region
/// when neither is 2D), so that a Doppler or ECG strip ahead of the tissue
/// never becomes the region of interest. Spacing comes only from positive,
/// finite deltas. A used region with an element holding an unreadable
/// value is reported and changes nothing.
class UltrasoundROIExtension : public Extension
{
public:
	UltrasoundROIExtension() = default;
	UltrasoundROIExtension(const UltrasoundROIExtension& other) = default;
	~UltrasoundROIExtension() override = default;

	std::unique_ptr<Extension> clone() const override;
	std::string name() const override { return "Ultrasound ROI"; }
	/// Acts on the first frame of the first group only; hands back nothing.
	std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet& set) override;
	/// The regions are the file's own: nothing to write back.
	void save(const SharedImageSet& set, DcmDataset& dataset) override {}

	/// Does the work of `load` with the module of the data set.
	void loadRegions(UltrasoundROIModule& module, SharedImageSet& set);
};

}    // namespace Talvoren::Dicom

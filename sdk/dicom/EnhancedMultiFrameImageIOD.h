#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/dicom/SequenceItem.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Talvoren::Dicom {

/// Multi-frame images whose frames carry their own geometry in the
/// Per-frame Functional Groups Sequence (5200,9230): Plane Position and
/// Plane Orientation give each frame's pose, Pixel Measures its spacing
/// (per frame, else from the shared groups), Frame Content its timestamp.
///
/// Writing: `savePixelData` stores a set of 2D frames of one channel of 8-
/// or 16-bit integers with one functional-group item per frame and the
/// set's modality; `save` adds the SOP class and instance identity. The
/// conversion between frame poses and DICOM's plane position is in
/// docs/conventions.md ("DICOM frame poses").
class EnhancedMultiFrameImageIOD : public MultiFrameImageIOD
{
public:
	/// One item of a functional-groups sequence; its elements are found in
	/// the item's nested macro sequences.
	class FunctionalGroupMacro : public SequenceItem
	{
	public:
		explicit FunctionalGroupMacro(DcmItem& item, bool searchIntoSubItems = true);

		/// Image Position (Patient) (0020,0032): the first pixel's centre.
		Element<std::vector<double>> imagePosition;
		/// Image Orientation (Patient) (0020,0037): row, then column cosines.
		Element<std::vector<double>> imageOrientation;
		/// Pixel Spacing (0028,0030): row spacing first.
		Element<std::vector<double>> pixelSpacing;
		Element<double> sliceThickness;
		/// Frame Acquisition DateTime (0018,9074).
		Element<std::string> acquisitionDateTime;
	};

	/// `sopClassUid` is what `save` writes; empty for reading.
	EnhancedMultiFrameImageIOD(DcmDataset* dataset, std::string name, std::string sopClassUid = {});
	~EnhancedMultiFrameImageIOD() override;

	std::vector<FrameDescriptor> loadFrames() override;
	void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set, int index) override;
	bool save() override;
	/// Throws std::runtime_error naming what cannot be stored; the data set
	/// is then left without pixels.
	bool savePixelData(const SharedImageSet& set) override;

	const std::string& sopClassUid() const { return m_sopClassUid; }

	/// Whether the data set has a Per-frame Functional Groups Sequence.
	static bool hasPerFrameGroups(DcmDataset* dataset);

	/// Frame Acquisition DateTime for a timestamp in seconds (from
	/// 1970-01-01), to the microsecond; empty outside years 0 to 9999.
	static std::string dateTimeFromSeconds(double seconds);
	/// The inverse; nothing for text that is not a date and time.
	static std::optional<double> secondsFromDateTime(const std::string& text);

private:
	std::string m_sopClassUid;
	std::vector<double> m_frameTimes;
	bool m_hasFrameTimes = false;
};

}    // namespace Talvoren::Dicom

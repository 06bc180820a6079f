/*
 * Recognises the data sets of one ultrasound device and gives their frames the geometry that makes
 * them a volume. `canLoad` is the gate that creates the object; `sortAndGroupFrames` later picks
 * one spacing and writes it, with a pose, into a copy of every frame, keeping the order in which
 * the frames arrive.
 */
#include "us/dicom/DicomEigenArtemisIOD.h"

#include "sdk/core/Log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <sstream>

namespace Talvoren::US {

namespace {

const DcmTag sliceSpacingTag(0x1129, 0x1016, EVR_DS);

}    // namespace

DicomEigenArtemisIOD::DicomEigenArtemisIOD(DcmDataset* dataset, std::string name)
	: MultiFrameImageIOD(dataset, std::move(name)), m_sliceSpacing(dataset, sliceSpacingTag, Dicom::ElementBase::Optional, false)
{
}

DicomEigenArtemisIOD::~DicomEigenArtemisIOD() = default;

std::unique_ptr<Dicom::IOD> DicomEigenArtemisIOD::canLoad(DcmDataset* dataset, const std::string& name)
{
	if (!dataset)
		return nullptr;
	// Text elements read without their trailing padding, as devices pad
	// them to an even length.
	if (Dicom::Element<std::string>(dataset, DCM_Manufacturer, Dicom::ElementBase::Optional, false).value(std::string()) != "Eigen")
		return nullptr;
	if (Dicom::Element<std::string>(dataset, DCM_ManufacturerModelName, Dicom::ElementBase::Optional, false).value(std::string()) != "Artemis")
		return nullptr;
	// Written as a negated comparison so that NaN is refused along with zero, negative and absent
	// values.
	if (!(Dicom::Element<double>(dataset, sliceSpacingTag, Dicom::ElementBase::Mandatory, false).value(0.0) > 0.0))
		return nullptr;
	return std::make_unique<DicomEigenArtemisIOD>(dataset, name);
}

std::vector<std::vector<Dicom::FrameDescriptor>> DicomEigenArtemisIOD::sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> frames)
{
	if (frames.empty())
		return {};
	const double privateSpacing = m_sliceSpacing.value(0.0);
	double s = privateSpacing;
	const ImageDescriptor& first = frames.front().imageDescriptor;
	// The first frame speaks for all: its own metric spacing wins over the private element, which
	// serves only when that frame is not metric. A difference is logged and loading goes on.
	if (first.isMetric())
	{
		s = first.spacing().x();
		if (s != privateSpacing)
		{
			std::ostringstream message;
			message << "Contradicting spacing, " << s << " in image plane, " << privateSpacing << " in private tag";
			Log::log(Log::Warning, "", message.str());
		}
	}
	// c is the middle index, so the offsets are symmetric about 0: five frames at s = 0.5 get t =
	// -1, -0.5, 0, 0.5 and 1, and four get -0.75 to 0.75.
	const double c = (static_cast<double>(frames.size()) - 1.0) * 0.5;
	std::vector<Dicom::FrameDescriptor> group;
	group.reserve(frames.size());
	for (size_t i = 0; i < frames.size(); ++i)
	{
		Dicom::FrameDescriptor copy = frames[i];
		copy.imageDescriptor.setSpacing(Eigen::Vector3d(s, s, 1.0), true);
		const double t = (static_cast<double>(i) - c) * s;
		// Applied to frame coordinates, this sends x to -z, y to x and z to -y, a rotation without
		// mirroring; t is the shift along y.
		copy.matrix << 0, 1, 0, 0,    //
			0, 0, -1, t,              //
			-1, 0, 0, 0,              //
			0, 0, 0, 1;
		copy.matrixSet = true;
		group.push_back(std::move(copy));
	}
	return {std::move(group)};
}

}    // namespace Talvoren::US

#include "us/dicom/UltrasoundDicomRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/ElementList.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/dicom/DicomEigenArtemisIOD.h"
#include "us/dicom/DicomGeVividE9IOD.h"
#include "us/dicom/GeVividScanlineVolumeDatasetHandler.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"
#include "us/dicom/Sequence.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"
#include "us/sweep/UltrasoundSweep.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

namespace {

using FunctionalGroups = Dicom::Sequence<Dicom::EnhancedMultiFrameImageIOD::FunctionalGroupMacro>;

bool sameNumbers(const std::vector<double>& a, const std::vector<double>& b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (std::isnan(a[i]) || std::isnan(b[i]) || a[i] != b[i])
			return false;
	return true;
}

bool allFinite(const std::vector<double>& values)
{
	return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

/// Why one per-frame item gives its frame no pose or no spacing, as the
/// loader reads them; empty when it gives both.
std::string framePoseProblem(const Dicom::EnhancedMultiFrameImageIOD::FunctionalGroupMacro& item, const std::vector<double>& sharedSpacing)
{
	for (const Dicom::ElementBase* element : item.elements())
		if (element->exists() && !element->isValid())
			return "an unreadable " + element->tag().name() + " (" + element->valueString() + ")";
	if (!item.imagePosition.exists())
		return "no Plane Position (Image Position (Patient))";
	const std::vector<double> position = item.imagePosition.value();
	if (position.size() != 3 || !allFinite(position))
		return fmt::format("an Image Position (Patient) of \"{}\", not three finite numbers", item.imagePosition.valueString());
	// A frame a kilometre from the patient's origin is a corrupted number, as
	// it is in a tracked pose.
	if (std::any_of(position.begin(), position.end(), [](double v) { return std::abs(v) > TrackingSequence::maximumTranslation; }))
		return fmt::format("an Image Position (Patient) of \"{}\", beyond {:g} mm", item.imagePosition.valueString(),
		                   TrackingSequence::maximumTranslation);
	if (!item.imageOrientation.exists())
		return "no Plane Orientation (Image Orientation (Patient))";
	const std::vector<double> orientation = item.imageOrientation.value();
	if (orientation.size() != 6 || !allFinite(orientation))
		return fmt::format("an Image Orientation (Patient) of \"{}\", not six finite numbers", item.imageOrientation.valueString());
	const Eigen::Vector3d x(orientation[0], orientation[1], orientation[2]), y(orientation[3], orientation[4], orientation[5]);
	// The loader's own test: directions it cannot normalise or cross give no pose.
	if (x.norm() <= 1e-6 || y.norm() <= 1e-6 || x.normalized().cross(y.normalized()).norm() <= 1e-6)
		return fmt::format("a degenerate Image Orientation (Patient) \"{}\" (row and column must be two directions that are not parallel)",
		                   item.imageOrientation.valueString());
	// Row and column are unit directions at right angles; a skewed or scaled
	// pair would move the frame's corners when taken as a rotation.
	constexpr double orientationTolerance = 1e-3;
	if (std::abs(x.norm() - 1.0) > orientationTolerance || std::abs(y.norm() - 1.0) > orientationTolerance)
		return fmt::format("an Image Orientation (Patient) \"{}\" whose row and column are not of length 1 (they are {:.4g} and {:.4g})",
		                   item.imageOrientation.valueString(), x.norm(), y.norm());
	if (const double cosine = x.normalized().dot(y.normalized()); std::abs(cosine) > orientationTolerance)
		return fmt::format("an Image Orientation (Patient) \"{}\" whose row and column meet at {:.4g} degrees, not 90",
		                   item.imageOrientation.valueString(), std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / 3.14159265358979323846);
	// A frame without a spacing of its own takes the shared one, as the loader does.
	const bool own = item.pixelSpacing.exists();
	if (!own && sharedSpacing.empty())
		return "no Pixel Measures (Pixel Spacing), neither in its item nor in the shared ones";
	const std::vector<double> spacing = own ? item.pixelSpacing.value() : sharedSpacing;
	// A pixel larger than a metre belongs to no ultrasound image.
	constexpr double mostSpacing = 1000.0;
	if (spacing.size() < 2 || !allFinite(spacing) || !(spacing[0] > 0.0) || !(spacing[1] > 0.0) || spacing[0] > mostSpacing ||
		spacing[1] > mostSpacing)
		return fmt::format("a {}Pixel Spacing of \"{}\", not two positive numbers of at most {:g} mm", own ? "" : "shared ",
		                   own ? item.pixelSpacing.valueString() : fmt::format("{}", fmt::join(spacing, "\\")), mostSpacing);
	return {};
}

/// The spacing of the shared functional groups; empty when they give none.
std::vector<double> sharedPixelSpacing(DcmDataset* dataset)
{
	DcmSequenceOfItems* shared = nullptr;
	if (dataset->findAndGetSequence(DCM_SharedFunctionalGroupsSequence, shared).bad() || !shared || shared->card() == 0 || !shared->getItem(0))
		return {};
	const Dicom::EnhancedMultiFrameImageIOD::FunctionalGroupMacro macro(*shared->getItem(0));
	return macro.pixelSpacing.exists() ? macro.pixelSpacing.value() : std::vector<double>{};
}

}    // namespace

std::string sweepPoseProblem(DcmDataset* dataset)
{
	if (!dataset)
		return {};
	Dicom::ElementList parent(dataset);
	const FunctionalGroups groups(parent, DCM_PerFrameFunctionalGroupsSequence, Dicom::ElementBase::Optional);
	if (!groups.exists() || groups.size() < 1)
		return {};
	// Data without a single pose is no sweep and claims to be none.
	bool anyPose = false;
	for (int i = 0; i < groups.size() && !anyPose; ++i)
		anyPose = groups[i].imagePosition.exists();
	if (!anyPose)
		return {};
	const int frames = Dicom::Element<int>(dataset, DCM_NumberOfFrames, Dicom::ElementBase::Optional, false).value(0);
	if (groups.size() != frames)
		return fmt::format("it has {} per-frame items for {} frames, so not every frame has a pose of its own", groups.size(), frames);
	const std::vector<double> sharedSpacing = sharedPixelSpacing(dataset);
	for (int i = 0; i < groups.size(); ++i)
		if (const std::string problem = framePoseProblem(groups[i], sharedSpacing); !problem.empty())
			return fmt::format("frame {} (per-frame item {} of {}) has {}", i, i + 1, groups.size(), problem);
	return {};
}

bool isUltrasoundDicomDataset(DcmDataset* dataset)
{
	if (!dataset)
		return false;
	using Dicom::Element;
	using Dicom::ElementBase;
	if (Element<Data::Modality>(dataset, DCM_Modality, ElementBase::Optional, false).value(Data::AnyModality) != Data::Ultrasound)
		return false;
	if (Element<int>(dataset, DCM_NumberOfFrames, ElementBase::Mandatory, false).value(0) < 2)
		return false;
	const int bits = Element<int>(dataset, DCM_BitsAllocated, ElementBase::Optional, false).value(0);
	const int representation = Element<int>(dataset, DCM_PixelRepresentation, ElementBase::Optional, false).value(0);
	// 16-bit frames only as the sweep writer stores them, under the word class.
	const bool byteFrames = bits == 8 && representation == 0;
	const bool writtenWordSweep = bits == 16 && (representation == 0 || representation == 1) &&
		Element<std::string>(dataset, DCM_SOPClassUID, ElementBase::Optional, false).value("") == kSweepWordClass;
	if (!byteFrames && !writtenWordSweep)
		return false;

	Dicom::ElementList parent(dataset);
	const FunctionalGroups groups(parent, DCM_PerFrameFunctionalGroupsSequence, ElementBase::Optional);
	if (!groups.exists() || groups.size() < 2)
		return false;
	// Every frame is placed where its item says, or the data is no sweep.
	if (!sweepPoseProblem(dataset).empty())
		return false;
	const std::vector<double> first = groups[0].imagePosition.value();
	for (int i = 1; i < groups.size(); ++i)
		if (!sameNumbers(first, groups[i].imagePosition.value()))
			return true;
	return false;
}

std::string sweepWriterSopClass(const SharedImageSet& set)
{
	if (!dynamic_cast<const UltrasoundSweep*>(&set))
		return {};
	// An empty sweep gets the byte class; writing it is then refused for
	// having no frames.
	const Image* image = set.img(-1);
	const size_t size = image ? image->descriptor().typeSize() : 1;
	return size == 1 ? kSweepByteClass : kSweepWordClass;
}

bool registerEnhancedMultiFrameWriter(const std::string& name, bool flag, std::function<std::string(const SharedImageSet&)> sopClass)
{
	Dicom::IOD_Registry::WriterIodFactory writer;
	writer.name = name;
	writer.flag = flag;
	writer.sopClass = sopClass;
	if (sopClass)
		writer.create = [sopClass](DcmDataset* dataset, const SharedImageSet& set) -> std::unique_ptr<Dicom::IOD> {
			return std::make_unique<Dicom::EnhancedMultiFrameImageIOD>(dataset, set.name(), sopClass(set));
		};
	return Dicom::IOD_Registry::registerWriter(std::move(writer));
}

void registerUltrasoundDicom()
{
	// The registry keeps hooks for the process: a plug-in initialised again
	// finds its own writer and adds nothing twice.
	const std::string writerName = "Enhanced Multi-Frame UltrasoundSweep";
	for (const auto& writer : Dicom::IOD_Registry::writers())
		if (writer.name == writerName)
			return;
	Dicom::IOD_Registry::registerContainerFactory([](DcmDataset* dataset, const std::string& name) -> std::unique_ptr<SharedImageSet> {
		if (!isUltrasoundDicomDataset(dataset))
		{
			if (const std::string problem = sweepPoseProblem(dataset); !problem.empty())
				Log::logf(Log::Warning, "Dicom", "{}: not loaded as a sweep but as a plain image set, since {}.", name.empty() ? "DICOM data" : name,
				          problem);
			return nullptr;
		}
		return std::make_unique<UltrasoundSweep>();
	});
	// The Vivid handler is asked first; the registry keeps creators, and every
	// load works on handlers of its own.
	Dicom::IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<GeVividScanlineVolumeDatasetHandler>(); });
	Dicom::IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<PhilipsScanlineVolumeDatasetHandler>(); });
	// The region extension comes first: later vendor extensions read the
	// "dicomRoi" it writes. The registry owns the extensions.
	// The region extension comes first: the GE extension reads the "dicomRoi" it writes.
	Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundROIExtension>());
	Dicom::IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundGEExtension>());
	Dicom::IOD_Registry::registerLoaderIOD(&DicomGeVividE9IOD::canLoad);
	Dicom::IOD_Registry::registerLoaderIOD(&DicomEigenArtemisIOD::canLoad);
	registerEnhancedMultiFrameWriter(writerName, true, &sweepWriterSopClass);
}

}    // namespace Talvoren::US

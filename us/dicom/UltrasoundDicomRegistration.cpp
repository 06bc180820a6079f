#include "us/dicom/UltrasoundDicomRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/ElementList.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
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

}    // namespace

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
	if (Element<int>(dataset, DCM_BitsAllocated, ElementBase::Optional, false).value(0) != 8 ||
		Element<int>(dataset, DCM_PixelRepresentation, ElementBase::Optional, false).value(0) != 0)
		return false;

	Dicom::ElementList parent(dataset);
	const FunctionalGroups groups(parent, DCM_PerFrameFunctionalGroupsSequence, ElementBase::Optional);
	if (!groups.exists() || groups.size() < 1)
		return false;
	for (int i = 0; i < groups.size(); ++i)
		for (const ElementBase* element : groups[i].elements())
			if (element->exists() && !element->isValid())
				return false;
	if (groups.size() < 2)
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
	return size == 1 ? "1.2.840.10008.5.1.4.1.1.7.2" : "1.2.840.10008.5.1.4.1.1.7.3";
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
	Dicom::IOD_Registry::registerContainerFactory([](DcmDataset* dataset, const std::string&) -> std::unique_ptr<SharedImageSet> {
		if (!isUltrasoundDicomDataset(dataset))
			return nullptr;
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

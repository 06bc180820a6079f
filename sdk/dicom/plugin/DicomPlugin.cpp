/*
 * Connects DICOM support to the platform when the plug-in is initialised. It registers the
 * loader's file format, the image information component and a factory that offers the load and
 * save algorithm under the "Dicom" group. The macro at the end exports the plug-in class.
 */
#include "sdk/dicom/plugin/DicomPlugin.h"

#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/plugin/DicomIoAlgorithm.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/PluginExport.h"

namespace Talvoren::Dicom {

namespace {

class DicomAlgorithmFactory : public AlgorithmFactory
{
public:
	DicomAlgorithmFactory() : AlgorithmFactory("Dicom") { registerAlgorithm<DicomIoAlgorithm>("DicomIo", "File;DICOM"); }
};

}    // namespace

PluginBase::Status DicomPlugin::init()
{
	DataIO::registerFormat(Loader::dataIoFormat());
	DataComponentFactory::get().registerComponent<ImageInfoDataComponent>();
	registerFactories(std::make_unique<DicomAlgorithmFactory>(), nullptr);
	return Success;
}

}    // namespace Talvoren::Dicom

TALVOREN_EXPORT_PLUGIN(Talvoren::Dicom::DicomPlugin)

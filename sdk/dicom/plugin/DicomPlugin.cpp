#include "sdk/dicom/plugin/DicomPlugin.h"

#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/PluginExport.h"

namespace Talvoren::Dicom {

PluginBase::Status DicomPlugin::init()
{
	DataIO::registerFormat(Loader::dataIoFormat());
	DataComponentFactory::get().registerComponent<ImageInfoDataComponent>();
	return Success;
}

}    // namespace Talvoren::Dicom

TALVOREN_EXPORT_PLUGIN(Talvoren::Dicom::DicomPlugin)

#include "sdk/dicom/plugin/DicomPlugin.h"

#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PluginExport.h"

namespace Talvoren::Dicom {

PluginBase::Status DicomPlugin::init()
{
	DataIO::Format format;
	format.name = "DICOM";
	format.extensions = {".dcm"};
	format.magic = "DICM";
	format.magicOffset = 128;
	format.load = [](const std::filesystem::path& path, std::string* error) -> std::unique_ptr<OwningDataList> {
		try
		{
			return Loader::load(path);
		}
		catch (const std::exception& e)
		{
			if (error)
				*error = e.what();
			return nullptr;
		}
	};
	DataIO::registerFormat(std::move(format));
	DataComponentFactory::get().registerComponent<ImageInfoDataComponent>();
	return Success;
}

}    // namespace Talvoren::Dicom

TALVOREN_EXPORT_PLUGIN(Talvoren::Dicom::DicomPlugin)

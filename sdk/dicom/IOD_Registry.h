#pragma once

#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/IOD.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Dicom {

/// The process-wide hooks of the DICOM loader, filled by plug-ins in
/// their `init` and read by every load:
/// - loader tests: asked in registration order whether they take a data
///   set (a new IOD) before the multi-frame image IOD reads it;
/// - container factories: asked in order for the image set a group of
///   frames goes into (else a plain `SharedImageSet`);
/// - dataset handlers (as creators): offered, in registration order, the
///   data sets of every load before the image path reads them (see
///   `DatasetHandler`); each load works on handlers of its own;
/// - default extensions: run in order on every loaded set;
/// - writers: the IODs offered for writing image sets; a set is written by
///   the first writer whose SOP-class function answers with a UID for it.
///
/// Registrations are never withdrawn. An extension registered under the
/// name of one already present replaces it, so a plug-in initialised twice
/// does not run its extensions twice. A writer keeps its name: a second one
/// under the same name is refused. Safe to use from several threads.
class IOD_Registry
{
public:
	using LoaderIOD = std::function<std::unique_ptr<IOD>(DcmDataset* dataset, const std::string& name)>;
	using ContainerFactory = std::function<std::unique_ptr<SharedImageSet>(DcmDataset* dataset, const std::string& name)>;

	struct WriterIodFactory
	{
		std::string name;
		bool flag = false;
		std::function<std::string(const SharedImageSet&)> sopClass;
		std::function<std::unique_ptr<IOD>(DcmDataset* dataset, const SharedImageSet& set)> create;
	};

	using DatasetHandlerCreator = std::function<std::unique_ptr<DatasetHandler>()>;

	static void registerLoaderIOD(LoaderIOD test);
	static void registerDefaultDatasetHandler(DatasetHandlerCreator creator);
	/// One new handler from every creator, in registration order.
	static std::vector<std::unique_ptr<DatasetHandler>> createDatasetHandlers();
	static void registerContainerFactory(ContainerFactory factory);
	static void registerDefaultExtension(std::unique_ptr<Extension> extension);
	/// Adds a writer; false, with a level-4 line under "DICOM", when one of
	/// that name exists ("There is already a writer with that name: NAME")
	/// or when the writer lacks its SOP-class function or IOD creator.
	static bool registerWriter(WriterIodFactory writer);

	static std::vector<LoaderIOD> loaderIODs();
	static std::vector<ContainerFactory> containerFactories();
	/// Fresh clones of the default extensions, in registration order.
	static std::vector<std::unique_ptr<Extension>> cloneDefaultExtensions();
	static std::vector<std::string> defaultExtensionNames();
	static std::vector<WriterIodFactory> writers();

	/// Forgets every registration (tests only).
	static void clear();
};

}    // namespace Talvoren::Dicom

#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sdk/lib/DataIO.h"

namespace Talvoren {
class OwningDataList;
class Progress;
}

namespace Talvoren::Dicom {

class DatasetHandler;

/// The platform's DICOM loader (its steps are in docs/formats.md): reads
/// files, groups their data sets into series, lets the registered loader
/// tests or the multi-frame image IOD describe the frames, decodes the
/// pixels into image sets and runs every default extension on them.
///
/// A data set that cannot be read whole throws std::runtime_error naming
/// the file, and nothing of the load is handed out. An extension that
/// throws is logged and the set is kept.
class Loader
{
public:
	/// Every image set of the files (one set per group of frames of each
	/// series), then the further sets extensions handed back.
	///
	/// The registered dataset handlers (new ones, default settings) are
	/// offered the data sets first; what they load comes first in the output.
	static std::unique_ptr<OwningDataList> load(const std::vector<std::filesystem::path>& files);
	/// The same with the caller's handlers (configured by the caller), in
	/// their order; `progress` (may be null) goes to their `load`.
	static std::unique_ptr<OwningDataList> load(const std::vector<std::filesystem::path>& files, const std::vector<DatasetHandler*>& handlers,
	                                            Progress* progress = nullptr);
	static std::unique_ptr<OwningDataList> load(const std::filesystem::path& file);
	/// The same for a file's bytes in memory; `name` stands for the file in
	/// messages.
	static std::unique_ptr<OwningDataList> loadFromMemory(const void* data, std::size_t size, const std::string& name);

	/// The format "DICOM" for `DataIO::registerFormat`: `.dcm` files and
	/// files with "DICM" at byte 128, loaded by `load`.
	static DataIO::Format dataIoFormat();

	/// Whether the bytes begin like a DICOM file: "DICM" at byte 128.
	static bool hasDicomPrefix(const void* data, std::size_t size);
	static bool isDicomFile(const std::filesystem::path& file);
};

}    // namespace Talvoren::Dicom

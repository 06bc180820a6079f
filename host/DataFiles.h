#pragma once

#include "host/ViewRenderer.h"
#include "sdk/lib/OwningDataList.h"

#include <filesystem>

namespace Talvoren::Host {

/// The host's way to data files: reading and writing by extension (the
/// native data file ".tvf", MetaImage ".mha"/".mhd", ".png" for 2D images).
/// Failures throw std::runtime_error with a sentence naming the file.
namespace DataFiles {

/// Every data object the file holds; never an empty list.
OwningDataList load(const std::filesystem::path& path);

/// Writes the data objects into one file; the format follows the extension.
void save(const DataList& data, const std::filesystem::path& path);

/// Writes a picture as PNG.
void savePicture(const Picture& picture, const std::filesystem::path& path);

}    // namespace DataFiles
}    // namespace Talvoren::Host

#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace Talvoren {

class DataList;
class OwningDataList;

/// Loading and saving data files by their extension, for the host and for
/// algorithms that read or write files:
///
/// | extension | load | save |
/// |---|---|---|
/// | `.tvf` | every object of the native data file | every object of the list |
/// | `.mha`, `.mhd` | one image set | exactly one image set whose frames share a layout |
/// | `.png` | — | the focus frame of exactly one image set, which must be 2D |
///
/// PNG pictures hold 8-bit values (1 to 4 channels) or 16-bit gray values as
/// they are; other pixel types are scaled linearly from their value range to
/// 8-bit gray. Extensions are compared without regard to case.
namespace DataIO {

/// The data of a file, or null with `error` saying why.
std::unique_ptr<OwningDataList> load(const std::filesystem::path& path, std::string* error = nullptr);

/// Writes the data; false with `error` saying why. A file that existed is
/// only replaced once the new one is complete.
bool save(const DataList& data, const std::filesystem::path& path, std::string* error = nullptr);

/// Whether `load` / `save` handle the extension of a path.
bool canLoad(const std::filesystem::path& path);
bool canSave(const std::filesystem::path& path);

}    // namespace DataIO

}    // namespace Talvoren

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
/// | `.obj` | one mesh (Wavefront OBJ, see `MeshIO`) | exactly one mesh |
/// | `.png` | — | the focus frame of exactly one image set, which must be 2D |
///
/// PNG pictures hold 8-bit values (1 to 4 channels) or 16-bit gray values as
/// they are; other pixel types are scaled linearly from their value range to
/// 8-bit gray. Extensions are compared without regard to case.
///
/// Plug-ins add formats with `registerFormat` (the DICOM plug-in adds
/// `.dcm`, for loading and saving); `load` tries the built-in extensions, then the
/// registered formats by extension, then by their magic bytes.
namespace DataIO {

/// A format a plug-in reads.
struct Format
{
	/// Shown in messages ("DICOM").
	std::string name;
	/// Lower-case extensions with the dot (".dcm").
	std::vector<std::string> extensions;
	/// Bytes a file of the format holds at `magicOffset`, so that files
	/// without the extension are recognised too; empty for none.
	std::string magic;
	std::uint64_t magicOffset = 0;
	/// The data of a file, or null with `error` saying why.
	std::function<std::unique_ptr<OwningDataList>(const std::filesystem::path&, std::string* error)> load;
	/// Writes the data into a file of the format: false with `error` saying
	/// why, and no file written. Empty for a format that is only read.
	std::function<bool(const DataList&, const std::filesystem::path&, std::string* error)> save;
};

/// Adds a format; one registered before under the same name is replaced.
/// Formats cannot take over the built-in extensions.
void registerFormat(Format format);

/// The data of a file, or null with `error` saying why.
std::unique_ptr<OwningDataList> load(const std::filesystem::path& path, std::string* error = nullptr);

/// Writes the data; false with `error` saying why. A file that existed is
/// only replaced once the new one is complete.
bool save(const DataList& data, const std::filesystem::path& path, std::string* error = nullptr);

/// Whether `load` / `save` handle the extension of a path.
bool canLoad(const std::filesystem::path& path);
bool canSave(const std::filesystem::path& path);

/// The files other than `path` that `load` reads for it: the separate data
/// file a MetaImage header names. Empty when there is none, or when the
/// file is not one that names others.
std::vector<std::filesystem::path> companionsRead(const std::filesystem::path& path);

/// The files other than `path` that `save` writes for it: the data file
/// beside a MetaImage header that is not a `.mha` (".raw", see
/// MetaImageWriter).
std::vector<std::filesystem::path> companionsWritten(const std::filesystem::path& path);

}    // namespace DataIO

}    // namespace Talvoren

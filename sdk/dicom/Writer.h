#pragma once

#include <filesystem>
#include <string>

namespace Talvoren {
class DataList;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::Dicom {

/// Writes image sets as DICOM files through the writers registered with
/// `IOD_Registry`: the first writer whose SOP-class function answers with a
/// UID for the set makes the IOD, which stores the pixels and its modules.
/// Loader IODs never write. Nothing is written unless the whole data set is
/// made; a file that existed is replaced only by a complete one.
class Writer
{
public:
	/// Exactly one image set; false with `error` saying why.
	static bool save(const DataList& data, const std::filesystem::path& path, std::string* error = nullptr);
	static bool save(const SharedImageSet& set, const std::filesystem::path& path, std::string* error = nullptr);
};

}    // namespace Talvoren::Dicom

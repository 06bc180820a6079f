#include "host/DataFiles.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::Host::DataFiles {

OwningDataList load(const std::filesystem::path& path)
{
	throw std::runtime_error(fmt::format("Cannot read {}: this build reads no data files yet.", path.string()));
}

void save(const DataList&, const std::filesystem::path& path)
{
	throw std::runtime_error(fmt::format("Cannot write {}: this build writes no data files yet.", path.string()));
}

void savePicture(const Picture&, const std::filesystem::path& path)
{
	throw std::runtime_error(fmt::format("Cannot write {}: this build writes no pictures yet.", path.string()));
}

}    // namespace Talvoren::Host::DataFiles

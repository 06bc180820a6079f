#pragma once

#include "host/ViewRenderer.h"
#include "sdk/lib/OwningDataList.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Host {

/// The host's way to data files: reading and writing by extension (the
/// native data file ".tvf", MetaImage ".mha"/".mhd", ".png" for 2D images).
/// Failures throw std::runtime_error with a sentence naming the file.
namespace DataFiles {

/// Every data object the file holds; never an empty list.
OwningDataList load(const std::filesystem::path& path);

/// `load` for the window: a sweep's frames are left in a native file until
/// a view takes them (TalvorenFile::setReadsPixelDataWhenUsed), so that the
/// recording is never held in memory beside the GPU arrays that take it;
/// what no view takes is read soon after (MainWindow::readPixelsLeftInFiles).
/// The pixels of everything else are read before it returns, since the
/// views read those whole as they first show them, where a file written
/// into meanwhile could not be told.
OwningDataList loadForViews(const std::filesystem::path& path);

/// Reads the pixels of the set's images still left in their file; returns
/// how many could not be read, with the first one's reason in `why`.
int readPixelsLeft(SharedImageSet& set, std::string& why);

/// Writes the data objects into one file; the format follows the extension.
void save(const DataList& data, const std::filesystem::path& path);

/// Writes a picture as PNG.
void savePicture(const Picture& picture, const std::filesystem::path& path);

/// The smallest pixel block `run` and `info` map instead of reading. The
/// library's default (256 KiB) left the frames of recordings with small
/// images (the phantom's 264 x 185) to be read: 2,000 of them were held in
/// memory beside the GPU's copy while compounding, and `info` read them all.
/// A block of 32 KiB or more wastes at most one page to its mapping.
constexpr std::size_t smallestMappedBlock = 32 * 1024;

/// While it lives, native files read from then on map their pixel blocks
/// (of `smallestMappedBlock` bytes and more) instead of reading them: only
/// the pages of the frames a command looks at are read, and frames moved to
/// the GPU one by one are never all held beside the GPU's copy. For the
/// commands whose process reads its inputs once and ends (`run`, `info`,
/// `view`, `list`), which nothing else writes meanwhile.
class MappedPixelData
{
public:
	MappedPixelData();
	~MappedPixelData();
	MappedPixelData(const MappedPixelData&) = delete;
	MappedPixelData& operator=(const MappedPixelData&) = delete;

private:
	bool m_before;
};

/// Whether the data is a sweep: tracked ultrasound frames, whatever the
/// type the plug-in gives them.
bool isSweep(const Data& data);

}    // namespace DataFiles
}    // namespace Talvoren::Host

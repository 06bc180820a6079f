#pragma once

#include "sdk/lib/MetaImageHeader.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Talvoren {

class SharedImageSet;

/// MetaImage files (`.mha`, `.mhd`) as image sets.
///
/// Loading makes one frame of a 2D image, one volume of a 3D image, one
/// frame per slice of a frame sequence (a 3D file with per-frame
/// "Seq_Frame..." fields), and one volume per entry of a 4D file. Spacing,
/// "Offset" and "TransformMatrix" (the direction matrix, row by row) become
/// the frames' spacing and pose, per-frame "Seq_FrameNNNN_Timestamp" fields
/// the timestamps (only when every frame has one). Callers that need the
/// other header fields read them with `MetaImageReader`.
class MetaImage
{
public:
	/// The image set of a file, or null with `error` naming the file and the fault.
	/// With `readNow`, a file of several frames reads only the frames it
	/// keeps at once; every other frame is passed over (for raw data without
	/// reading it) and made from the file only if its pixels are ever asked
	/// for, so that a caller dropping those frames never holds them.
	static std::unique_ptr<SharedImageSet> load(const std::filesystem::path& path, std::string* error = nullptr,
	                                            const std::function<bool(std::int64_t frame)>& readNow = {});

	/// Writes an image set whose frames share one layout; `compressionLevel`
	/// 0 writes raw data, 1 to 9 zlib-compressed data. A set of several 2D
	/// frames is written as a frame sequence with its timestamps.
	static bool save(const std::filesystem::path& path, const SharedImageSet& set, int compressionLevel, std::string* error = nullptr);

	/// The pixel type code of a MetaImage element type, and back.
	static int pixelType(MetaImageHeader::ElementType type);
	static std::optional<MetaImageHeader::ElementType> elementType(int pixelType);

	/// Whether a 3D header describes a sequence of 2D frames rather than a volume.
	static bool isFrameSequence(const MetaImageHeader& header);
};

}    // namespace Talvoren

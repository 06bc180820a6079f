#pragma once

// What dicom-philips and dicom-vivid share: writing one scanline DICOM file
// of the phantom into the command's folder.

#include "tools/phantom/commands/Command.h"

#include <filesystem>
#include <string>

namespace Talvoren::Tools::Commands {

/// Writes FOLDER/`fileName` (FOLDER the command's one word) with `write` and
/// reports it as a `label` file: 0, 2 for a wrong command line, 1 with a
/// message when the folder or the file cannot be written.
int writeScanlineDicom(const Arguments& args, const char* fileName, const char* label,
                       bool (*write)(const std::filesystem::path& path, std::string* error));

}    // namespace Talvoren::Tools::Commands

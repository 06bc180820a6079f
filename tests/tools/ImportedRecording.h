#pragma once
// The demo's recording as a user gets it: written as a sequence metafile,
// then imported with the probe's calibration and fan.
#include "tools/phantom/FreehandRecording.h"

#include "sdk/lib/OwningDataList.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Talvoren::Test {

/// The recording written to `path` and imported; null (with `error` set
/// when the file could not be written) on failure.
inline std::unique_ptr<US::UltrasoundSweep> importRecording(const Tools::FreehandRecording& recording, const std::filesystem::path& path,
                                                            std::string* error)
{
	if (!recording.write(path, nullptr, error))
		return nullptr;
	US::FreehandUSFileIoAlgorithm importer;
	const Properties settings = recording.importSettings();
	importer.configure(&settings);
	importer.setLocation(path.string());
	importer.compute();
	return importer.takeOutput().extractFirst<US::UltrasoundSweep>();
}

}    // namespace Talvoren::Test

// The shared part of dicom-philips and dicom-vivid.
#include "tools/phantom/commands/ScanlineDicom.h"

#include "tools/phantom/ScanlineDicomFiles.h"

#include <cstdio>

namespace Talvoren::Tools::Commands {

int writeScanlineDicom(const Arguments& args, const char* fileName, const char* label,
                       bool (*write)(const std::filesystem::path& path, std::string* error))
{
	// The folder is the second positional word, so the caller must pass at least two; the count is
	// not checked here.
	const std::filesystem::path folder = args.positional[1];
	// A failure here returns 1 without a message from this function.
	if (!createFolder(folder))
		return 1;
	const std::filesystem::path path = folder / fileName;
	std::string error;
	// `write` returns false on failure and leaves its reason in `error`, which is printed to
	// stderr; the summary goes to stdout only after success.
	if (!write(path, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("%s file: %s (%d scanline volumes of %d x %d x %d)\n", label, path.c_str(), ScanlineDicomFiles::volumes, ScanlineDicomFiles::samples,
	            ScanlineDicomFiles::lateral, ScanlineDicomFiles::elevational);
	return 0;
}

}    // namespace Talvoren::Tools::Commands

// Feeds arbitrary bytes, as a tracked sequence metafile, to the freehand
// importer: per-frame poses, statuses and timestamps, then the importer's
// frame options and its tracking set-up. It must import or refuse the file
// without crashing, leaking or reading out of bounds.
#include "sdk/core/Log.h"
#include "sdk/lib/OwningDataList.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path g_file;

}    // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1);
	// The importer reads files: each input is written to one file of this
	// process (the name's extension picks the reader).
	g_file = std::filesystem::temp_directory_path() / ("talvoren-fuzz-sequence-" + std::to_string(::getpid()) + ".mha");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	{
		std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
	}
	Talvoren::US::FreehandUSFileIoAlgorithm importer;
	importer.setLocation(g_file.string());
	// The frame options, varied by the input's length so that the seeds stay
	// plain sequence files.
	importer.skip = int(size % 3);
	importer.downsample = (size / 3) % 2 == 1;
	importer.flip = (size / 6) % 2 == 1;
	importer.timestampsInMs = (size / 12) % 2 == 1;
	importer.temporal = 0.5;
	importer.calibration = {1, 0, 0, 2, 0, 1, 0, 3, 0, 0, 1, 4, 0, 0, 0, 1};
	importer.compute();
	auto output = importer.takeOutput();
	(void)output;
	// Removed after every input, so that no run (ended by its time limit,
	// -runs or an input given as a file) leaves it behind.
	std::error_code ignored;
	std::filesystem::remove(g_file, ignored);
	return 0;
}

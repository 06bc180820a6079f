// talvoren-phantom dicom-ge: a GE-style DICOM file of the recording with its raw scanlines.
#include "tools/phantom/commands/Command.h"

#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/GeDicomFile.h"

#include <filesystem>
#include <string>

namespace Talvoren::Tools::Commands {

namespace {

// Writes a single DICOM file from a `FreehandRecording`: `prepareRecording` fills the settings and
// creates the folder, then `GeDicomFile` stores the frames. It returns the status of a failed
// preparation unchanged, and 1 when the file cannot be written.
int dicomGe(const Arguments& args)
{
	FreehandRecording::Settings settings;
	// Has to come before `prepareRecording`, which reads the options into the same settings: 10
	// stays only when `--frames` is absent, and 500 is the most it accepts.
	settings.frames = 10;
	if (const int status = prepareRecording(args, settings, 500))
		return status;
	const std::filesystem::path folder = args.positional[1];
	const FreehandRecording recording(settings);
	std::string error;
	if (!GeDicomFile::write(recording, settings.frames, folder / "ge.dcm", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("GE file: %s (%d B-mode frames with %d x %d tissue and IQ scanlines)\n", (folder / "ge.dcm").c_str(), settings.frames,
	            GeDicomFile::samples, GeDicomFile::scanlines);
	return 0;
}

}    // namespace

const Command dicomGeCommand{"dicom-ge", "an output folder", R"(  talvoren-phantom dicom-ge FOLDER [--seed N] [--frames N]
      writes FOLDER/ge.dcm: GE-style B-mode frames of the recording (10 by
      default) with the scanner's raw tissue and IQ scanlines
)", {}, {"seed", "frames", "drift"}, &dicomGe};

}    // namespace Talvoren::Tools::Commands

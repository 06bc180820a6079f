// talvoren-phantom dicom-philips and dicom-vivid: 3D scanline volumes of the
// phantom stored the Philips and the GE Vivid way.
#include "tools/phantom/commands/Command.h"

#include "tools/phantom/ScanlineDicomFiles.h"

#include <filesystem>
#include <string>

namespace Talvoren::Tools::Commands {

namespace {

// Shared body of both commands; the flag picks the file name, the writer and the printed label
// together, so the three cannot disagree. Returns 1 when the folder or the file cannot be written,
// otherwise 0.
int dicomScanlines(const Arguments& args, bool philips)
{
	const std::filesystem::path folder = args.positional[1];
	if (!createFolder(folder))
		return 1;
	const std::filesystem::path path = folder / (philips ? "philips.dcm" : "vivid.dcm");
	std::string error;
	// Both branches are calls, but only the chosen writer runs; a failure leaves its reason in
	// error for the message below.
	if (!(philips ? ScanlineDicomFiles::writePhilips(path, &error) : ScanlineDicomFiles::writeVivid(path, &error)))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	// The counts come from the writer's constants, while the help text of dicom-philips spells out
	// 2 volumes of 128 x 64 x 48, so a changed constant needs that text changed too.
	std::printf("%s file: %s (%d scanline volumes of %d x %d x %d)\n", philips ? "Philips" : "GE Vivid", path.c_str(), ScanlineDicomFiles::volumes,
	            ScanlineDicomFiles::samples, ScanlineDicomFiles::lateral, ScanlineDicomFiles::elevational);
	return 0;
}

// Fixes the flag so that the function has the one-argument form the Command entry points to.
int dicomPhilips(const Arguments& args)
{
	return dicomScanlines(args, true);
}

int dicomVivid(const Arguments& args)
{
	return dicomScanlines(args, false);
}

}    // namespace

const Command dicomPhilipsCommand{"dicom-philips", "an output folder", R"(  talvoren-phantom dicom-philips FOLDER
      writes FOLDER/philips.dcm: 2 scanline volumes of a 3D pyramid probe over
      the phantom (128 samples x 64 x 48 beams, beams 20-100 mm, lateral -35
      degrees over 70, elevational -30 over 60) stored as Philips 3D data:
      zlib-compressed frames, short headers, an ECG with long headers
)", {}, {}, &dicomPhilips};
const Command dicomVividCommand{"dicom-vivid", "an output folder", R"(  talvoren-phantom dicom-vivid FOLDER
      writes FOLDER/vivid.dcm: the same volumes of a convex 3D probe as one
      3D SimplexMovie of the GE private movie tree
)", {}, {}, &dicomVivid};

}    // namespace Talvoren::Tools::Commands

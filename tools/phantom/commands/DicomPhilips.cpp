// talvoren-phantom dicom-philips: 3D scanline volumes of the phantom stored the Philips way.
#include "tools/phantom/commands/Command.h"
#include "tools/phantom/commands/ScanlineDicom.h"

#include "tools/phantom/ScanlineDicomFiles.h"

namespace Talvoren::Tools::Commands {

namespace {

// Supplies only what is particular to this format, the file name, the label and the writer
// function, and leaves the work and the exit status to `writeScanlineDicom`.
int dicomPhilips(const Arguments& args)
{
	return writeScanlineDicom(args, "philips.dcm", "Philips", &ScanlineDicomFiles::writePhilips);
}

}    // namespace

// Both option lists are empty, so `optionsFit` refuses every option but `--help`, and the volumes'
// size cannot be set from the command line.
const Command dicomPhilipsCommand{"dicom-philips", "an output folder", R"(  talvoren-phantom dicom-philips FOLDER
      writes FOLDER/philips.dcm: 2 scanline volumes of a 3D pyramid probe over
      the phantom (128 samples x 64 x 48 beams, beams 20-100 mm, lateral -35
      degrees over 70, elevational -30 over 60) stored as Philips 3D data:
      zlib-compressed frames, short headers, an ECG with long headers
)", {}, {}, &dicomPhilips};

}    // namespace Talvoren::Tools::Commands

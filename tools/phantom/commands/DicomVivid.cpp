// talvoren-phantom dicom-vivid: 3D scanline volumes of the phantom stored the GE Vivid way.
#include "tools/phantom/commands/Command.h"
#include "tools/phantom/commands/ScanlineDicom.h"

#include "tools/phantom/ScanlineDicomFiles.h"

namespace Talvoren::Tools::Commands {

namespace {

int dicomVivid(const Arguments& args)
{
	return writeScanlineDicom(args, "vivid.dcm", "GE Vivid", &ScanlineDicomFiles::writeVivid);
}

}    // namespace

const Command dicomVividCommand{"dicom-vivid", "an output folder", R"(  talvoren-phantom dicom-vivid FOLDER
      writes FOLDER/vivid.dcm: the same volumes of a convex 3D probe as one
      3D SimplexMovie of the GE private movie tree
)", {}, {}, &dicomVivid};

}    // namespace Talvoren::Tools::Commands

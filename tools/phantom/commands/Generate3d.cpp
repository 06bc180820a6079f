// talvoren-phantom generate-3d: scanline volumes of a 3D probe over the phantom.
#include "tools/phantom/commands/Command.h"

#include "tools/phantom/ScanlineVolumes3D.h"

#include <filesystem>
#include <string>

namespace Talvoren::Tools::Commands {

namespace {

// Has no numeric options to check, so the folder is created first; the result is 1 for a folder or
// write failure and 0 otherwise.
int generate3d(const Arguments& args)
{
	const std::filesystem::path folder = args.positional[1];
	if (!createFolder(folder))
		return 1;
	ScanlineVolumes3D::Settings settings;
	// Only the presence of the flag counts; without it the volumes are those of the convex probe.
	settings.pyramid = args.option("pyramid") != nullptr;
	const ScanlineVolumes3D volumes(settings);
	std::string error;
	if (!volumes.write(folder, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	// The volume count and dimensions are literal text here and in the usage below, not read from
	// the volumes object, so both need an update when its settings change.
	std::printf("scanline volumes: %s and %s (3 volumes of 200 x 64 x 48, %s probe)\n", (folder / "scanlines.tvf").c_str(),
	            (folder / "scanlines-metadata.tvf").c_str(), settings.pyramid ? "pyramid" : "convex");
	return 0;
}

}    // namespace

const Command generate3dCommand{"generate-3d", "an output folder", R"(  talvoren-phantom generate-3d FOLDER [--pyramid]
      writes FOLDER/scanlines.tvf, 3 scanline volumes of a 3D probe over the
      phantom (200 samples x 64 x 48 beams, beams 20-100 mm, lateral -35
      degrees over 70, elevational -30 over 60), with the probe's geometry
      as a component, and FOLDER/scanlines-metadata.tvf, the same with the
      geometry as a "MetaData" block; --pyramid for a pyramid probe
)", {"pyramid"}, {}, &generate3d};

}    // namespace Talvoren::Tools::Commands

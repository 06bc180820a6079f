// talvoren-phantom cones: tracked sweeps over the cone phantom with their
// ground-truth label maps, for the cone-phantom calibration.
#include "tools/phantom/commands/Command.h"

#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/PropertiesIO.h"
#include "tools/phantom/ConeRecording.h"

#include <cmath>
#include <filesystem>
#include <string>

namespace Talvoren::Tools::Commands {

namespace {

// Turns the command line into the settings of a `ConeRecording`, which writes two XML files and
// then a recording and a label map for each sweep. The settings are checked before the folder is
// created, so a refused value ends with status 2 and nothing on disk. After that a failure ends
// with status 1, and this function leaves the files already written in place.
// `runPhantomCommandLine` gets here through `conesCommand`, once it knows that the folder's word
// is present and no option is unknown or doubled.
int cones(const Arguments& args)
{
	ConeRecording::Settings settings;
	if (!number(args, "seed", settings.seed) || !number(args, "sweeps", settings.sweeps) || !number(args, "frames", settings.frames) ||
	    !number(args, "scale", settings.scale) || !calibrationOption(args, settings.calibration) ||
	    !number(args, "frame-width", settings.frameWidth))
		return 2;
	// Checked only when the option is given, so the default in `Settings` is not held to this
	// range.
	if (args.option("frame-width") && !(settings.frameWidth >= 16 && settings.frameWidth <= 4096))
	{
		std::fprintf(stderr, "talvoren-phantom: --frame-width takes 16 to 4096 pixels.\n");
		return 2;
	}
	if (settings.sweeps < 1 || settings.sweeps > 12)
	{
		std::fprintf(stderr, "talvoren-phantom: --sweeps must lie between 1 and 12.\n");
		return 2;
	}
	if (settings.frames < 2 || settings.frames > 2000)
	{
		std::fprintf(stderr, "talvoren-phantom: --frames must lie between 2 and 2000.\n");
		return 2;
	}
	// `std::from_chars` also reads "nan" and "inf" into a floating-point value, so parsing alone
	// does not keep them out of the geometry.
	if (!(std::isfinite(settings.scale) && settings.scale >= 0.25 && settings.scale <= 4.0))
	{
		std::fprintf(stderr, "talvoren-phantom: --scale must lie between 0.25 and 4.\n");
		return 2;
	}
	const std::filesystem::path folder = args.positional[1];
	if (!createFolder(folder))
		return 1;

	const ConeRecording recording(settings);
	std::string error;
	// Both files serve all sweeps, so they are written once, ahead of the loop; `||` skips the
	// second when the first fails, which keeps `error` about the file that failed.
	if (!PropertiesIO::writeFile(recording.importSettings(), folder / "import.xml", &error) ||
	    !PropertiesIO::writeFile(recording.truth(), folder / "truth.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	// Sweeps count from 0: `--sweeps 3` gives sweep0.mha to sweep2.mha, each with its own
	// -labels.tvf. When sweep 1 fails, sweep 2 is not tried.
	for (int s = 0; s < recording.sweeps(); ++s)
	{
		const std::string name = "sweep" + std::to_string(s);
		ConsoleProgress progress;
		if (!recording.write(s, folder / (name + ".mha"), folder / (name + "-labels.tvf"), &progress, &error))
		{
			std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
			return 1;
		}
		std::printf("sweep %d: %s and its label map %s\n", s, (folder / (name + ".mha")).c_str(), (folder / (name + "-labels.tvf")).c_str());
	}
	const ConvexProbe& probe = recording.probe();
	// The height range is read from the first and last cone, so it relies on the list running from
	// shortest to tallest; with `--scale 2` the 12 to 28 mm become 24 to 56 mm.
	std::printf("%d sweeps of %d frames of %d x %d pixels at %.2f mm over five cones of %g to %g mm on a plate\n", recording.sweeps(),
	            recording.frames(), probe.width(), probe.height(), probe.pixelSpacing(), recording.phantom().cones().front().height,
	            recording.phantom().cones().back().height);
	std::printf("import settings (calibration and fan): %s\n", (folder / "import.xml").c_str());
	std::printf("true calibration and cone tips: %s\n", (folder / "truth.xml").c_str());
	return 0;
}

}    // namespace

// An option read in `cones` must also be listed here, or `optionsFit` refuses it before `cones`
// runs.
const Command conesCommand{"cones", "an output folder", R"(  talvoren-phantom cones FOLDER [--sweeps N] [--frames N] [--seed N] [--scale K]
      [--calibration TX,TY,TZ,RX,RY,RZ] [--frame-width N]
      sweeps over a cone calibration phantom: five cones of heights 12, 16, 20,
      24 and 28 mm, each as wide at its foot as it is tall, on a flat plate in
      water; each sweep a straight pass of a convex probe across all cones at
      its own azimuth (spread over half a turn) and tilt (3 to 12 degrees);
      writes FOLDER/sweepI.mha (the tracked recording, --frames frames,
      default 300, of --sweeps sweeps, default 3, from 1 to 12),
      FOLDER/sweepI-labels.tvf (its ground-truth label map on the same
      frames: 0 background, 1 the plate's surface, 2 cones), FOLDER/import.xml
      (settings for US.FreehandUSFileIo, shared by all sweeps) and
      FOLDER/truth.xml (the true calibration, the cones' heights and tips in
      world coordinates, each pass's azimuth and tilt);
      --calibration sets the probe's true calibration as for generate;
      --scale K (0.25 to 4, default 1) makes the phantom K times as large, and
      with it the probe's fan, pixel size and passes, so that the frames look
      the same with K times the millimetres per pixel;
      --frame-width N (16 to 4096) makes the frames N pixels wide, the fan
      unchanged (default 369: 0.3 mm pixels at scale 1; the calibration's
      model sees 0.5 mm pixels, so 224 loses it nothing)
)", {}, {"seed", "sweeps", "frames", "scale", "calibration", "frame-width"}, &cones};

}    // namespace Talvoren::Tools::Commands

// talvoren-phantom grab: the recording as a frame grabber on the scanner's
// video output delivers it.
#include "tools/phantom/commands/Command.h"

#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/GrabbedClip.h"
#include "us/display/FrameGrabbingPresets.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace Talvoren::Tools::Commands {

namespace {

// Reads the options, renders the clip once and writes it with its truth and processing settings,
// plus a preset when a depth is set. Returns 2 for refused options and 1 for failed output.
int grab(const Arguments& args)
{
	GrabbedClip::Settings settings;
	// Exists only so that prepareRecording can parse --seed and --frames. It starts with the
	// clip's own defaults, because otherwise a run without these options would take over the
	// defaults of the freehand recording.
	FreehandRecording::Settings common;
	common.seed = settings.seed;
	common.frames = settings.scannerFrames;
	// Every option is checked before prepareRecording creates the folder, so
	// that a refused command line leaves nothing behind.
	if (const std::string* probe = args.option("probe"))
	{
		if (*probe == "linear")
			settings.probe = GrabbedClip::Settings::Probe::Linear;
		else if (*probe == "sector")
			settings.probe = GrabbedClip::Settings::Probe::Sector;
		else if (*probe != "convex")
		{
			std::fprintf(stderr, "talvoren-phantom: --probe takes convex, linear or sector, not \"%s\".\n", probe->c_str());
			return 2;
		}
	}
	if (const std::string* depth = args.option("depth"))
	{
		char* end = nullptr;
		settings.depth = std::strtod(depth->c_str(), &end);
		// strtod stops at the first character it cannot use, so "60mm" leaves end at the "m" and
		// is refused. An empty value leaves end on the terminator and needs its own test, and NaN
		// passes both comparisons, hence isfinite.
		if (depth->empty() || *end != '\0' || !std::isfinite(settings.depth) || settings.depth <= 0.0 || settings.depth >= 1000.0)
		{
			std::fprintf(stderr, "talvoren-phantom: --depth takes millimetres above 0 and below 1000, not \"%s\".\n", depth->c_str());
			return 2;
		}
	}
	// Allows at most 1000 scanner frames, against 5000 for generate.
	if (const int status = prepareRecording(args, common, 1000))
		return status;
	// Copies the parsed values back; this has to happen before the clip is built from the
	// settings.
	settings.seed = common.seed;
	settings.scannerFrames = common.frames;
	const std::filesystem::path folder = args.positional[1];
	const GrabbedClip clip(settings);
	// Kept for the whole function: it is saved as the clip and its first image later becomes the
	// preset's template.
	const auto sweep = clip.sweep();
	// The saved object is an UltrasoundSweep, so its plugin is registered before the file is
	// created.
	TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
	TalvorenFile file(folder / "clip.tvf");
	if (!file.save(*sweep))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", file.error().c_str());
		return 1;
	}
	std::string error;
	if (!PropertiesIO::writeFile(clip.truth(), folder / "truth.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	// Gets the depth as well, from which the pixel spacing in the processing settings follows.
	if (!PropertiesIO::writeFile(clip.processing(settings.depth), folder / "processing.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("clip:  %s (%d grabbed screens of %d x %d RGB pixels from %d scanner frames)\n", (folder / "clip.tvf").c_str(),
	            clip.grabbedFrames(), GrabbedClip::screenWidth, GrabbedClip::screenHeight, settings.scannerFrames);
	std::printf("truth: %s\n", (folder / "truth.xml").c_str());
	std::printf("processing: %s (settings of US.ProcessUltrasoundClip)\n", (folder / "processing.xml").c_str());
	// Values given with --depth are above 0 by the check further up, so this also serves as the
	// test for the option.
	if (settings.depth > 0.0)
	{
		// The scanner's preset at this depth: its first screen as the template,
		// recognised by the depth label.
		US::FrameGrabbingPresets presets;
		// The image is cloned because the template takes ownership of what it gets, while the
		// sweep keeps its own frame.
		auto reference = std::make_unique<ImageTemplate>(sweep->get(0)->mem()->clone(), ImageTemplate::NormalisedCrossCorrelation, 0.2);
		const Eigen::Vector4i label = GrabbedClip::depthLabelBox();
		// The box is one vector of four integers, passed on as its first two and its last two
		// entries. The region has to be added before the template is moved into the presets, since
		// the pointer is empty afterwards.
		reference->addRegion({std::string(), label.head<2>(), label.tail<2>()});
		presets.addTemplate(std::move(reference), clip.fanGeometry(), settings.depth);
		if (!presets.save((folder / "presets.tvf").string()))
			return 1;
		// Index 0 is the preset added just above, the only one in this new collection.
		std::printf("presets: %s (one preset, \"%s\")\n", (folder / "presets.tvf").c_str(), presets.name(0).c_str());
	}
	return 0;
}

}    // namespace

const Command grabCommand{"grab", "an output folder", R"(  talvoren-phantom grab FOLDER [--seed N] [--frames N] [--probe convex|linear|sector] [--depth MM]
      writes FOLDER/clip.tvf, the recording as a frame grabber on the
      scanner's video output delivers it (800 x 600 RGB screens, each scanner
      frame 1 to 3 times, one torn screen, a colour-Doppler box), and
      FOLDER/truth.xml (where the fan, the repeats, the Doppler box and the
      static rows are); --frames counts the scanner's frames (default 12);
      --probe linear or sector shows that probe's fan (moving speckle)
      in place of the convex probe's picture of the phantom; also
      FOLDER/processing.xml, settings of US.ProcessUltrasoundClip that crop
      the screens to the fan, mask it, inpaint the Doppler box and drop
      repeats; --depth shows the imaging depth in mm (a label and a ruler),
      sets the pixel spacing in processing.xml from it, and writes
      FOLDER/presets.tvf, the frame-grabbing preset of that depth made from
      the first screen
)", {}, {"seed", "frames", "drift", "probe", "depth"}, &grab};

}    // namespace Talvoren::Tools::Commands

// talvoren-phantom: makes the demo's freehand recording of a phantom and
// measures how well a volume compounded from it matches the phantom.

#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/ImageTemplate.h"
#include "us/display/FrameGrabbingPresets.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/GeDicomFile.h"
#include "tools/phantom/GrabbedClip.h"
#include "tools/phantom/PhantomComparison.h"
#include "tools/phantom/ScanlineDicomFiles.h"
#include "tools/phantom/ScanlineVolumes3D.h"
#include "us/deformation/GlProbeDeformation.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

constexpr const char* usage = R"(Usage:
  talvoren-phantom generate FOLDER [--seed N] [--frames N] [--scanlines] [--drift "TX TY TZ"] [--press A]
      writes FOLDER/recording.mha (the freehand recording of the phantom),
      FOLDER/phantom.mha (the phantom, at 0.5 mm), FOLDER/tissues.tvf (the
      phantom as a label map of simulation media numbers) and FOLDER/import.xml
      (the probe's calibration and fan, settings for US.FreehandUSFileIo);
      with --scanlines also FOLDER/scanlines.tvf, the same recording as the
      probe's 256 scan lines of 512 samples (a pre-scan sweep);
      --drift records each frame's pose moved in its image coordinates by a
      translation growing from 0 at the first frame to TX TY TZ mm at the last;
      --press records the phantom pressed by the probe held at the middle
      frame (a spherical probe deformation of amplitude A, 0 < A <= 0.2: the
      skin moves in by A times the fan's far radius) and writes also
      FOLDER/pressed.mha (the phantom as the frames see it) and
      FOLDER/phantom.tvf (the phantom carrying the deformation)
  talvoren-phantom compare VOLUME --phantom PHANTOM.mha --recording RECORDING.mha [--margin MM] [--minimum R]
      the correlation of a compounded volume with the phantom over the voxels
      the recording covers; exit status 1 when it is below the minimum
  talvoren-phantom generate-3d FOLDER [--pyramid]
      writes FOLDER/scanlines.tvf, 3 scanline volumes of a 3D probe over the
      phantom (200 samples x 64 x 48 beams, beams 20-100 mm, lateral -35
      degrees over 70, elevational -30 over 60), with the probe's geometry
      as a component, and FOLDER/scanlines-metadata.tvf, the same with the
      geometry as a "MetaData" block; --pyramid for a pyramid probe
  talvoren-phantom grab FOLDER [--seed N] [--frames N] [--probe convex|linear|sector] [--depth MM]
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
  talvoren-phantom dicom-ge FOLDER [--seed N] [--frames N]
      writes FOLDER/ge.dcm: GE-style B-mode frames of the recording (10 by
      default) with the scanner's raw tissue and IQ scanlines
  talvoren-phantom dicom-philips FOLDER
      writes FOLDER/philips.dcm: 2 scanline volumes of a 3D pyramid probe over
      the phantom (128 samples x 64 x 48 beams, beams 20-100 mm, lateral -35
      degrees over 70, elevational -30 over 60) stored as Philips 3D data:
      zlib-compressed frames, short headers, an ECG with long headers
  talvoren-phantom dicom-vivid FOLDER
      writes FOLDER/vivid.dcm: the same volumes of a convex 3D probe as one
      3D SimplexMovie of the GE private movie tree
)";

struct Arguments
{
	std::vector<std::string> positional;
	std::vector<std::pair<std::string, std::string>> options;

	const std::string* option(const std::string& name) const
	{
		for (const auto& [key, value] : options)
			if (key == name)
				return &value;
		return nullptr;
	}
};

bool parse(int argc, char** argv, Arguments& args)
{
	for (int i = 1; i < argc; ++i)
	{
		const std::string a = argv[i];
		if (a == "--scanlines" || a == "--pyramid")
		{
			args.options.emplace_back(a.substr(2), "1");
			continue;
		}
		if (a.rfind("--", 0) == 0)
		{
			if (i + 1 >= argc)
			{
				std::fprintf(stderr, "talvoren-phantom: %s needs a value.\n", a.c_str());
				return false;
			}
			args.options.emplace_back(a.substr(2), argv[++i]);
		}
		else
			args.positional.push_back(a);
	}
	return true;
}

template <typename T>
bool number(const Arguments& args, const std::string& name, T& value)
{
	const std::string* text = args.option(name);
	if (!text)
		return true;
	const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
	if (ec != std::errc() || end != text->data() + text->size())
	{
		std::fprintf(stderr, "talvoren-phantom: --%s takes a number, not \"%s\".\n", name.c_str(), text->c_str());
		return false;
	}
	return true;
}

/// Creates the output folder; false, with a message, when it cannot.
bool createFolder(const std::filesystem::path& folder)
{
	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
		std::fprintf(stderr, "talvoren-phantom: Cannot create the folder %s: %s.\n", folder.c_str(), ec.message().c_str());
	return !ec;
}

/// Reads the recording's settings and creates the output folder: 0, or the
/// exit status to end with.
int prepareRecording(const Arguments& args, FreehandRecording::Settings& settings, int maximumFrames)
{
	if (args.positional.size() != 2)
	{
		std::fputs(usage, stderr);
		return 2;
	}
	if (!number(args, "seed", settings.seed) || !number(args, "frames", settings.frames))
		return 2;
	if (const std::string* drift = args.option("drift"))
	{
		std::istringstream in(*drift);
		in.imbue(std::locale::classic());
		Eigen::Vector3d d;
		std::string rest;
		if (!(in >> d.x() >> d.y() >> d.z()) || (in >> rest) || !d.allFinite() || d.cwiseAbs().maxCoeff() > 1000.0)
		{
			std::fprintf(stderr, "talvoren-phantom: --drift takes three millimetre values within 1000 mm, \"TX TY TZ\", not \"%s\".\n",
			             drift->c_str());
			return 2;
		}
		settings.drift = d;
	}
	if (settings.frames < 2 || settings.frames > maximumFrames)
	{
		std::fprintf(stderr, "talvoren-phantom: --frames must lie between 2 and %d.\n", maximumFrames);
		return 2;
	}
	const std::filesystem::path folder = args.positional[1];
	if (!createFolder(folder))
		return 1;
	return 0;
}

/// Writes an image set in the native format; false, with a message, when it cannot.
bool saveNative(const SharedImageSet& set, const std::filesystem::path& path)
{
	TalvorenFile file(path);
	if (file.save(set))
		return true;
	std::fprintf(stderr, "talvoren-phantom: %s\n", file.error().c_str());
	return false;
}

/// The pressed phantom's two files: what the frames see, and the phantom with the deformation that makes it.
bool writePressed(const FreehandRecording& recording, const std::filesystem::path& folder)
{
	std::string error;
	const auto pressed = recording.rasterisePressed(0.5);
	if (!MetaImage::save(folder / "pressed.mha", *pressed, 1, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return false;
	}
	auto phantom = recording.phantom().rasterise(0.5, FreehandRecording::phantomToReference());
	phantom->setDeformation(recording.pressure()->clone());
	if (!saveNative(*phantom, folder / "phantom.tvf"))
		return false;
	const auto& p = *recording.pressure();
	std::printf("pressed:   %s (the phantom pressed by the probe at frame %d: up to %.1f mm between %.0f and %.0f mm from (%.1f, %.1f, %.1f))\n",
	            (folder / "pressed.mha").c_str(), recording.frames() / 2, p.deformationAmplitude * p.probeRadiusMax, p.probeRadiusMin,
	            p.probeRadiusMax, p.probePosition.x(), p.probePosition.y(), p.probePosition.z());
	std::printf("phantom with its deformation: %s\n", (folder / "phantom.tvf").c_str());
	return true;
}

int generate(const Arguments& args)
{
	FreehandRecording::Settings settings;
	if (!number(args, "press", settings.press))
		return 2;
	if (args.option("press") && !(settings.press > 0.0 && settings.press <= 0.2))
	{
		std::fprintf(stderr, "talvoren-phantom: --press takes an amplitude above 0 and at most 0.2.\n");
		return 2;
	}
	if (const int status = prepareRecording(args, settings, 5000))
		return status;
	const std::filesystem::path folder = args.positional[1];

	const FreehandRecording recording(settings);
	std::string error;
	{
		ConsoleProgress progress;
		if (!recording.write(folder / "recording.mha", &progress, &error))
		{
			std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
			return 1;
		}
	}
	const auto phantom = recording.phantom().rasterise(0.5, FreehandRecording::phantomToReference());
	if (!MetaImage::save(folder / "phantom.mha", *phantom, 1, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	const auto tissues = recording.phantom().rasteriseMedia(0.5, FreehandRecording::phantomToReference());
	if (!saveNative(*tissues, folder / "tissues.tvf"))
		return 1;
	if (recording.pressure() && !writePressed(recording, folder))
		return 1;
	if (!PropertiesIO::writeFile(recording.importSettings(), folder / "import.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}

	if (args.option("scanlines"))
	{
		std::unique_ptr<US::UltrasoundSweep> scanlines;
		{
			ConsoleProgress progress;
			scanlines = recording.scanlineSweep(256, 512, &progress);
		}
		TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
		TalvorenFile file(folder / "scanlines.tvf");
		if (!file.save(*scanlines))
		{
			std::fprintf(stderr, "talvoren-phantom: %s\n", file.error().c_str());
			return 1;
		}
		std::printf("scan lines: %s (256 lines of 512 samples per frame, not scan-converted)\n", (folder / "scanlines.tvf").c_str());
	}

	const ConvexProbe& probe = recording.probe();
	std::printf("recording: %s (%d frames of %d x %d pixels at %.2f mm, convex fan %.0f-%.0f mm, %.0f degrees each side)\n",
	            (folder / "recording.mha").c_str(), recording.frames(), probe.width(), probe.height(), probe.pixelSpacing(),
	            probe.shortRadius(), probe.longRadius(), probe.openingAngle());
	std::printf("phantom:   %s\n", (folder / "phantom.mha").c_str());
	std::printf("tissues:   %s (label map of simulation media)\n", (folder / "tissues.tvf").c_str());
	std::printf("import settings (calibration and fan): %s\n", (folder / "import.xml").c_str());
	return 0;
}

int dicomGe(const Arguments& args)
{
	FreehandRecording::Settings settings;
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

std::unique_ptr<SharedImageSet> loadImage(const std::string& path)
{
	std::string error;
	auto set = MetaImage::load(path, &error);
	if (!set)
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
	return set;
}

int generate3d(const Arguments& args)
{
	if (args.positional.size() != 2)
	{
		std::fputs(usage, stderr);
		return 2;
	}
	const std::filesystem::path folder = args.positional[1];
	if (!createFolder(folder))
		return 1;
	ScanlineVolumes3D::Settings settings;
	settings.pyramid = args.option("pyramid") != nullptr;
	const ScanlineVolumes3D volumes(settings);
	std::string error;
	if (!volumes.write(folder, &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("scanline volumes: %s and %s (3 volumes of 200 x 64 x 48, %s probe)\n", (folder / "scanlines.tvf").c_str(),
	            (folder / "scanlines-metadata.tvf").c_str(), settings.pyramid ? "pyramid" : "convex");
	return 0;
}

int dicomScanlines(const Arguments& args, bool philips)
{
	if (args.positional.size() != 2)
	{
		std::fputs(usage, stderr);
		return 2;
	}
	const std::filesystem::path folder = args.positional[1];
	if (!createFolder(folder))
		return 1;
	const std::filesystem::path path = folder / (philips ? "philips.dcm" : "vivid.dcm");
	std::string error;
	if (!(philips ? ScanlineDicomFiles::writePhilips(path, &error) : ScanlineDicomFiles::writeVivid(path, &error)))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("%s file: %s (%d scanline volumes of %d x %d x %d)\n", philips ? "Philips" : "GE Vivid", path.c_str(), ScanlineDicomFiles::volumes,
	            ScanlineDicomFiles::samples, ScanlineDicomFiles::lateral, ScanlineDicomFiles::elevational);
	return 0;
}

int grab(const Arguments& args)
{
	GrabbedClip::Settings settings;
	FreehandRecording::Settings common;
	common.seed = settings.seed;
	common.frames = settings.scannerFrames;
	if (const int status = prepareRecording(args, common, 1000))
		return status;
	settings.seed = common.seed;
	settings.scannerFrames = common.frames;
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
		if (depth->empty() || *end != '\0' || !std::isfinite(settings.depth) || settings.depth <= 0.0 || settings.depth >= 1000.0)
		{
			std::fprintf(stderr, "talvoren-phantom: --depth takes millimetres above 0 and below 1000, not \"%s\".\n", depth->c_str());
			return 2;
		}
	}
	const std::filesystem::path folder = args.positional[1];
	const GrabbedClip clip(settings);
	const auto sweep = clip.sweep();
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
	if (!PropertiesIO::writeFile(clip.processing(settings.depth), folder / "processing.xml", &error))
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("clip:  %s (%d grabbed screens of %d x %d RGB pixels from %d scanner frames)\n", (folder / "clip.tvf").c_str(),
	            clip.grabbedFrames(), GrabbedClip::screenWidth, GrabbedClip::screenHeight, settings.scannerFrames);
	std::printf("truth: %s\n", (folder / "truth.xml").c_str());
	std::printf("processing: %s (settings of US.ProcessUltrasoundClip)\n", (folder / "processing.xml").c_str());
	if (settings.depth > 0.0)
	{
		// The scanner's preset at this depth: its first screen as the template,
		// recognised by the depth label.
		US::FrameGrabbingPresets presets;
		auto reference = std::make_unique<ImageTemplate>(sweep->get(0)->mem()->clone(), ImageTemplate::NormalisedCrossCorrelation, 0.2);
		const Eigen::Vector4i label = GrabbedClip::depthLabelBox();
		reference->addRegion({std::string(), label.head<2>(), label.tail<2>()});
		presets.addTemplate(std::move(reference), clip.fanGeometry(), settings.depth);
		if (!presets.save((folder / "presets.tvf").string()))
			return 1;
		std::printf("presets: %s (one preset, \"%s\")\n", (folder / "presets.tvf").c_str(), presets.name(0).c_str());
	}
	return 0;
}

int compare(const Arguments& args)
{
	const std::string* phantomPath = args.option("phantom");
	const std::string* recordingPath = args.option("recording");
	if (args.positional.size() != 2 || !phantomPath || !recordingPath)
	{
		std::fputs(usage, stderr);
		return 2;
	}
	double margin = 1.0;
	double minimum = -1.0;
	if (!number(args, "margin", margin) || !number(args, "minimum", minimum))
		return 2;

	const auto volume = loadImage(args.positional[1]);
	const auto phantom = volume ? loadImage(*phantomPath) : nullptr;
	if (!volume || !phantom)
		return 1;
	std::string error;
	const auto frames = FreehandRecording::readFramePoses(*recordingPath, &error);
	if (!frames)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	const auto result = PhantomComparison::compare(*volume, *phantom, *frames, ConvexProbe(), margin, &error);
	if (!result)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 1;
	}
	std::printf("correlation  %.3f with the phantom, over the %lld voxels the sweep covers (%.0f%% of the volume)\n", result->correlation,
	            static_cast<long long>(result->coveredVoxels), 100.0 * double(result->coveredVoxels) / double(result->voxels));
	if (result->correlation < minimum)
	{
		std::fprintf(stderr, "talvoren-phantom: The correlation %.3f is below the required %.3f.\n", result->correlation, minimum);
		return 1;
	}
	return 0;
}

}    // namespace

int main(int argc, char** argv)
{
	for (int i = 1; i < argc; ++i)
		if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
		{
			std::fputs(usage, stdout);
			return 0;
		}
	Arguments args;
	if (!parse(argc, argv, args))
		return 2;
	if (args.positional.empty())
	{
		std::fputs(usage, stderr);
		return 2;
	}
	try
	{
		if (args.positional[0] == "generate")
			return generate(args);
		if (args.positional[0] == "compare")
			return compare(args);
		if (args.positional[0] == "dicom-ge")
			return dicomGe(args);
		if (args.positional[0] == "dicom-philips" || args.positional[0] == "dicom-vivid")
			return dicomScanlines(args, args.positional[0] == "dicom-philips");
		if (args.positional[0] == "grab")
			return grab(args);
		if (args.positional[0] == "generate-3d")
			return generate3d(args);
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", e.what());
		return 1;
	}
	std::fputs(usage, stderr);
	return 2;
}

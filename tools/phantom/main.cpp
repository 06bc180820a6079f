// talvoren-phantom: makes the demo's freehand recording of a phantom and
// measures how well a volume compounded from it matches the phantom.

#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/PhantomComparison.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

constexpr const char* usage = R"(Usage:
  talvoren-phantom generate FOLDER [--seed N] [--frames N] [--scanlines]
      writes FOLDER/recording.mha (the freehand recording of the phantom),
      FOLDER/phantom.mha (the phantom, at 0.5 mm), FOLDER/tissues.tvf (the
      phantom as a label map of simulation media numbers) and FOLDER/import.xml
      (the probe's calibration and fan, settings for US.FreehandUSFileIo);
      with --scanlines also FOLDER/scanlines.tvf, the same recording as the
      probe's 256 scan lines of 512 samples (a pre-scan sweep)
  talvoren-phantom compare VOLUME --phantom PHANTOM.mha --recording RECORDING.mha [--margin MM] [--minimum R]
      the correlation of a compounded volume with the phantom over the voxels
      the recording covers; exit status 1 when it is below the minimum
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
		if (a == "--scanlines")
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

int generate(const Arguments& args)
{
	if (args.positional.size() != 2)
	{
		std::fputs(usage, stderr);
		return 2;
	}
	FreehandRecording::Settings settings;
	if (!number(args, "seed", settings.seed) || !number(args, "frames", settings.frames))
		return 2;
	if (settings.frames < 2 || settings.frames > 5000)
	{
		std::fprintf(stderr, "talvoren-phantom: --frames must lie between 2 and 5000.\n");
		return 2;
	}
	const std::filesystem::path folder = args.positional[1];
	std::error_code ec;
	std::filesystem::create_directories(folder, ec);
	if (ec)
	{
		std::fprintf(stderr, "talvoren-phantom: Cannot create the folder %s: %s.\n", folder.c_str(), ec.message().c_str());
		return 1;
	}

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
	{
		TalvorenFile file(folder / "tissues.tvf");
		if (!file.save(*tissues))
		{
			std::fprintf(stderr, "talvoren-phantom: %s\n", file.error().c_str());
			return 1;
		}
	}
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

std::unique_ptr<SharedImageSet> loadImage(const std::string& path)
{
	std::string error;
	auto set = MetaImage::load(path, &error);
	if (!set)
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
	return set;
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
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", e.what());
		return 1;
	}
	std::fputs(usage, stderr);
	return 2;
}

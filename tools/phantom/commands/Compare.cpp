// talvoren-phantom compare: how well a compounded volume matches the phantom.
#include "tools/phantom/commands/Command.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tools/phantom/ConvexProbe.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/PhantomComparison.h"

#include <string>
#include <utility>

namespace Talvoren::Tools::Commands {

namespace {

int compare(const Arguments& args)
{
	const std::string* phantomPath = args.option("phantom");
	const std::string* recordingPath = args.option("recording");
	if (!phantomPath || !recordingPath)
	{
		std::fprintf(stderr, "talvoren-phantom: compare needs %s.\n",
		             !phantomPath && !recordingPath ? "--phantom PHANTOM.mha and --recording RECORDING.mha"
		             : !phantomPath                ? "--phantom PHANTOM.mha"
		                                           : "--recording RECORDING.mha");
		printUsage(stderr, compareCommand);
		return 2;
	}
	double margin = 1.0;
	double minimum = -1.0;
	if (!number(args, "margin", margin) || !number(args, "minimum", minimum))
		return 2;
	// NaN would pass any minimum and fail every margin with a message that
	// blames the volume; a negative margin widens the fans beyond what the
	// sweep covered.
	if (!(margin >= 0.0 && margin <= 100.0))
	{
		std::fprintf(stderr, "talvoren-phantom: --margin takes millimetres from 0 to 100.\n");
		return 2;
	}
	if (!(minimum >= -1.0 && minimum <= 1.0))
	{
		std::fprintf(stderr, "talvoren-phantom: --minimum takes a correlation from -1 to 1.\n");
		return 2;
	}

	// A file that cannot be read, or is not what it should be, ends with
	// status 3 and its name, so that a script tells broken inputs from a
	// volume that does not match (status 1).
	const std::string& volumePath = args.positional[1];
	const auto volume = loadImage(volumePath);
	const auto phantom = volume ? loadImage(*phantomPath) : nullptr;
	if (!volume || !phantom)
		return 3;
	for (const auto& [set, path] : {std::pair{volume.get(), &volumePath}, std::pair{phantom.get(), phantomPath}})
		if (set->empty() || !set->mem(0) || set->mem(0)->descriptor().channels() != 1)
		{
			std::fprintf(stderr, "talvoren-phantom: '%s' is no single-channel image.\n", path->c_str());
			return 3;
		}
	std::string error;
	const auto frames = FreehandRecording::readFramePoses(*recordingPath, &error);
	if (!frames)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", error.c_str());
		return 3;
	}
	if (frames->size() < 2)
	{
		std::fprintf(stderr, "talvoren-phantom: '%s' holds fewer than two frames.\n", recordingPath->c_str());
		return 3;
	}
	// Left: a volume that covers none of the recording's frames, which fails the check.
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

const Command compareCommand{"compare", "a volume", R"(  talvoren-phantom compare VOLUME --phantom PHANTOM.mha --recording RECORDING.mha [--margin MM] [--minimum R]
      the correlation of a compounded volume with the phantom over the voxels
      the recording covers; exit status 1 when it is below the minimum or the
      volume covers none of the recording's frames, 3 when a file cannot be
      read or is not what it should be (a line names it)
)", {}, {"phantom", "recording", "margin", "minimum"}, &compare};

}    // namespace Talvoren::Tools::Commands

// talvoren-models: trains every model the project ships, from fixed seeds on
// one thread, on frames the phantom library renders, and writes the model
// files with their descriptions. `make models` runs `talvoren-models all
// us/resources/models`.

#include "sdk/ml/OnnxBackend.h"
#include "sdk/ml/TorchBackend.h"
#include "tools/models/FeaturesModel.h"
#include "tools/models/ModelTrainer.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using namespace Talvoren::Tools::Models;

namespace {

void modelsMainUsage(std::FILE* to)
{
	std::fputs("Usage: talvoren-models all|NAME FOLDER [--steps N] [--frames N] [--weights MODULE.pt] [--verbose]\n"
	           "Trains the named model (or every one) from its fixed seed and writes its files into FOLDER.\n"
	           "--steps and --frames shorten a training (tests); the files are then no release models.\n"
	           "--weights takes a model trained before (its TorchScript module, copied unchanged) and\n"
	           "writes the model's other files (e.g. its ONNX graph) from it, without training.\n"
	           "Models:\n",
	           to);
	for (const ModelTrainer* trainer : modelTrainers())
		std::fprintf(to, "  %-10s %s\n", trainer->name, trainer->description);
}

// The option shortens a training; the longest release training renders
// 1,200 examples. Beyond ten times that a mistyped count would hold every
// rendered frame in memory for hours before it failed.
constexpr int modelsMainMaximumFrames = 12000;

bool modelsMainCount(const char* option, const char* text, int& value)
{
	const std::string s = text;
	const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
	if (ec != std::errc() || end != s.data() + s.size() || value <= 0)
	{
		std::fprintf(stderr, "talvoren-models: %s needs a positive whole number, not \"%s\".\n", option, text);
		return false;
	}
	if (std::string(option) == "--frames" && value > modelsMainMaximumFrames)
	{
		std::fprintf(stderr, "talvoren-models: --frames must lie between 1 and %d (a release training renders at most 1200), not %s.\n",
		             modelsMainMaximumFrames, text);
		return false;
	}
	return true;
}

}    // namespace

int main(int argc, char** argv)
{
	std::vector<std::string> positional;
	TrainingOptions options;
	for (int i = 1; i < argc; ++i)
	{
		const std::string arg = argv[i];
		if (arg == "--help" || arg == "-h")
		{
			modelsMainUsage(stdout);
			return 0;
		}
		if (arg == "--verbose")
			options.verbose = true;
		else if (arg == "--weights")
		{
			if (i + 1 >= argc)
			{
				std::fprintf(stderr, "talvoren-models: %s needs a value.\n", arg.c_str());
				return 2;
			}
			options.weights = argv[++i];
		}
		else if (arg == "--steps" || arg == "--frames")
		{
			if (i + 1 >= argc)
			{
				std::fprintf(stderr, "talvoren-models: %s needs a value.\n", arg.c_str());
				return 2;
			}
			if (!modelsMainCount(arg.c_str(), argv[++i], arg == "--steps" ? options.steps : options.frames))
				return 2;
		}
		else if (arg.rfind("--", 0) == 0)
		{
			std::fprintf(stderr, "talvoren-models: unknown option %s.\n", arg.c_str());
			return 2;
		}
		else
			positional.push_back(arg);
	}
	if (positional.size() != 2)
	{
		modelsMainUsage(stderr);
		return 2;
	}
	std::vector<const ModelTrainer*> chosen;
	for (const ModelTrainer* trainer : modelTrainers())
		if (positional[0] == "all" || positional[0] == trainer->name)
			chosen.push_back(trainer);
	if (chosen.empty())
	{
		if (positional[0] == "all")
		{
			std::puts("talvoren-models: no model to train yet.");
			return 0;
		}
		std::fprintf(stderr, "talvoren-models: no model named \"%s\".\n", positional[0].c_str());
		modelsMainUsage(stderr);
		return 2;
	}
	// The features trainer's trial settings are checked before any model is
	// trained: a mistyped one would otherwise be read as 0 an hour later.
	for (const ModelTrainer* trainer : chosen)
		if (std::string(trainer->name) == "features")
		{
			std::string error;
			if (!checkFeaturesSettings([](const char* name) { return std::getenv(name); }, error))
			{
				std::fprintf(stderr, "talvoren-models: %s: %s\n", trainer->name, error.c_str());
				return 2;
			}
		}
	// Every model is written and checked through both engines: without one
	// of their modules a training would fail only at its end, with some of
	// its files written.
	{
		std::string error;
		if (!Talvoren::ML::torchBackend(error) || !Talvoren::ML::onnxBackend(error))
		{
			std::fprintf(stderr, "talvoren-models: %s; every model is written and checked through both engines (build the TalvorenTorch and TalvorenOnnx targets beside it).\n",
			             error.c_str());
			return 1;
		}
	}
	try
	{
		for (const ModelTrainer* trainer : chosen)
		{
			TrainingReport report;
			std::string error;
			if (!trainer->train(positional[1], options, report, error))
			{
				std::fprintf(stderr, "talvoren-models: %s: %s\n", trainer->name, error.c_str());
				return 1;
			}
			if (!report.trained)
			{
				// Only measured (a judge run): no loss to give and no file written.
				std::printf("%s: nothing trained\n", trainer->name);
				continue;
			}
			std::printf("%s: loss %.5f -> %.5f;", trainer->name, report.firstLoss, report.lastLoss);
			for (const auto& file : report.files)
				std::printf(" %s", file.filename().string().c_str());
			std::printf("\n");
		}
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "talvoren-models: %s\n", e.what());
		return 1;
	}
	return 0;
}

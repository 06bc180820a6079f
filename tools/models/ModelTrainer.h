#pragma once

// What every trainer of talvoren-models offers: its name on the command line,
// one line for the usage text, and the function that trains the model from
// its fixed seed and writes its files. Each model lives in a file of its own
// (e.g. ConesModel.cpp); ModelTrainers.cpp lists them.

#include <filesystem>
#include <string>
#include <vector>

namespace Talvoren::Tools::Models {

/// How long a training runs. Zero or less keeps the model's own figure, the
/// one `make models` uses; tests give small ones (e.g. 20 steps on 8 frames).
struct TrainingOptions
{
	int steps = 0;     ///< optimiser steps
	int frames = 0;    ///< rendered training frames
	bool verbose = false;
	/// When set, no training: the trained parameters come from this module
	/// (written by an earlier training), which is copied as it is, and the
	/// model's other files are written from it. Trainers that cannot refuse it.
	std::filesystem::path weights;
};

/// What a training reports beside the files it wrote.
struct TrainingReport
{
	float firstLoss = 0.0f;    ///< mean loss of the first step
	float lastLoss = 0.0f;     ///< mean loss of the last step
	bool trained = true;       ///< false when the run only measured existing networks
	std::vector<std::filesystem::path> files;    ///< the files written, in `folder`
};

struct ModelTrainer
{
	const char* name;           ///< the command-line name, e.g. "cones"
	const char* description;    ///< one line for the usage text
	/// Trains from the fixed seed on one thread and writes the model files into
	/// `folder` (created when missing). False with the reason in `error`.
	bool (*train)(const std::filesystem::path& folder, const TrainingOptions& options, TrainingReport& report,
	              std::string& error);
};

/// Every trainer of the project, in the order `all` runs them.
const std::vector<const ModelTrainer*>& modelTrainers();

/// Writes a model's text file (its description) atomically, for the
/// trainers' sources, which include libtorch and so no platform header.
/// False with the reason in `error`.
bool writeModelText(const std::filesystem::path& path, const std::string& text, std::string& error);

}    // namespace Talvoren::Tools::Models

#pragma once

#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/TorchScriptWriter.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Talvoren::ML::Test {

/// Tests run libtorch on one thread, so that their timing and results do not
/// depend on the machine's cores.
void useOneThread();

/// A module that multiplies its input by a registered parameter.
TorchScriptWriter scalingModule(float factor);
/// A module that returns its input `copies` times along the channels.
TorchScriptWriter repeatingModule(int copies);
/// A module of two channels (x, 1 − x).
TorchScriptWriter complementModule();

/// Writes a module's bytes to a file; fails the test when that is impossible.
void writeModule(const TorchScriptWriter& writer, const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);

/// A description of a module that takes one channel and gives one image of
/// `channels` float channels, with extra lines appended (indented by the caller).
std::string description(const std::string& modelFile, int channels = 1, const std::string& extra = {});

/// `frames` float frames of width × height at `spacing` millimetres with
/// values that differ per pixel and frame, tracked along a tilted path.
std::unique_ptr<SharedImageSet> trackedFrames(int frames, int width, int height, double spacing);

}    // namespace Talvoren::ML::Test

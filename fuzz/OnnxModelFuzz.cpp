// Feeds arbitrary bytes as an .onnx model file to the engine "onnx": every
// input gives a model or a refusal with a reason, never a crash, and bytes
// that are no valid ONNX model never reach OpenCV. Models that load are not
// run: a valid graph may rightly ask for any amount of memory.
//
// Seeds come from the ONNX writer: LLVMFuzzerInitialize writes a few small
// models into the first corpus folder named on the command line when they
// are missing (a file named there is run as it is).
#include "sdk/core/Log.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/Tensor.h"

#include <memory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace Talvoren;

[[noreturn]] void onnxFuzzFailure(const std::string& what)
{
	std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
	std::abort();
}

void onnxFuzzSeed(const std::filesystem::path& folder, const std::string& name, const ML::OnnxWriter& writer)
{
	const std::filesystem::path path = folder / name;
	if (std::filesystem::exists(path))
		return;
	std::string error;
	if (!writer.saveToFile(path, error))
		onnxFuzzFailure("cannot write the seed " + name + ": " + error);
}

void onnxFuzzSeeds(const std::filesystem::path& folder)
{
	std::error_code ignored;
	std::filesystem::create_directories(folder, ignored);
	{
		ML::OnnxWriter writer;
		writer.addInput("x", {1, 1, -1, -1});
		writer.addInitializer("scale", ML::Tensor({1}, {2.0f}));
		writer.addNode("Mul", {"x", "scale"}, {"y"});
		writer.addOutput("y", {1, 1, -1, -1});
		onnxFuzzSeed(folder, "scale.onnx", writer);
	}
	{
		ML::OnnxWriter writer;
		writer.addInput("x", {1, 1, 8, 8});
		writer.addInitializer("w", ML::Tensor({2, 1, 3, 3}, std::vector<float>(18, 0.1f)));
		writer.addInitializer("b", ML::Tensor({2}, {0.5f, -0.5f}));
		writer.addNode("Conv", {"x", "w", "b"}, {"c"}, {{"kernel_shape", std::vector<int64_t>{3, 3}}, {"pads", std::vector<int64_t>{1, 1, 1, 1}}});
		writer.addNode("Relu", {"c"}, {"r"});
		writer.addNode("MaxPool", {"r"}, {"p"}, {{"kernel_shape", std::vector<int64_t>{2, 2}}, {"strides", std::vector<int64_t>{2, 2}}});
		writer.addNode("Sigmoid", {"p"}, {"y"});
		writer.addOutput("y", {1, 2, 4, 4});
		onnxFuzzSeed(folder, "conv.onnx", writer);
	}
}

}    // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
	Log::setConsoleLevel(Log::Fatal + 1);
	std::shared_ptr<ML::Engine> engine = ML::Engine::find("onnx");
	if (!engine)
		onnxFuzzFailure("the engine \"onnx\" is not registered");
	engine->setThreadCount(1);
	// The first argument that is no option is the corpus folder, to be
	// seeded; a file there (a crash to reproduce, a model to try) is an
	// input to run, as libFuzzer takes it, and nothing is written.
	for (int i = 1; argc && argv && i < *argc; ++i)
		if ((*argv)[i][0] != '-')
		{
			std::error_code error;
			const std::filesystem::path argument = (*argv)[i];
			if (!std::filesystem::exists(argument, error) || std::filesystem::is_directory(argument, error))
				onnxFuzzSeeds(argument);
			break;
		}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static const std::shared_ptr<ML::Engine> engine = ML::Engine::find("onnx");
	std::string error;
	std::unique_ptr<ML::Engine::Model> model;
	try
	{
		model = engine->load(ByteBufferView(data, size), error);
	}
	catch (...)
	{
		onnxFuzzFailure("load threw");
	}
	if (!model && error.empty())
		onnxFuzzFailure("a refusal without a reason");
	return 0;
}

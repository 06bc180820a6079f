// Writing and reading a property tree in its XML and text forms. The tree is
// a workspace-like set of 200 blocks, each with 50 parameters of the kinds
// configurations hold (numbers, vectors, 4×4 matrices, texts with attributes).
//
// Counters: MB/s of the written document for each form, so the two forms can
// be compared in one run.
#include "sdk/core/PropertiesIO.h"

#include <benchmark/benchmark.h>

using namespace Talvoren;

namespace {

const Properties& benchTree()
{
	static const Properties tree = [] {
		Properties root("Workspace");
		for (int b = 0; b < 200; ++b)
		{
			Properties* block = root.addSubProperties("Algorithm");
			block->setAttribute("label", "Block " + std::to_string(b));
			for (int k = 0; k < 50; ++k)
			{
				const std::string key = "key" + std::to_string(k);
				switch (k % 5)
				{
				case 0:
					block->setParam(key, 0.1 * k + b, 0.0);
					break;
				case 1:
					block->setParam(key, Eigen::Vector3d(k, 0.5 * b, -1e-7 * k));
					break;
				case 2:
					block->setParam(key, Eigen::Matrix4d::Identity() * (1.0 / (k + 1)));
					break;
				case 3:
					block->setParam(key, "text with blanks, commas and \"quotes\" " + std::to_string(k));
					block->setParamAttributes(key, Properties::Attributes{{"label", "Label " + key}, {"hidden", "true"}});
					break;
				default:
					block->setParam(key, k * b);
					block->setParamType(key, 8);
				}
			}
		}
		return root;
	}();
	return tree;
}

void BM_Write(benchmark::State& state, PropertiesIO::Format format)
{
	const Properties& tree = benchTree();
	size_t bytes = 0;
	for (auto _ : state)
	{
		std::string document = PropertiesIO::write(tree, format);
		bytes = document.size();
		benchmark::DoNotOptimize(document);
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void BM_Read(benchmark::State& state, PropertiesIO::Format format)
{
	const std::string document = PropertiesIO::write(benchTree(), format);
	for (auto _ : state)
	{
		auto tree = PropertiesIO::read(document);
		if (!tree)
			state.SkipWithError("the written document did not read back");
		benchmark::DoNotOptimize(tree);
	}
	state.SetBytesProcessed(static_cast<int64_t>(document.size() * state.iterations()));
}

}    // namespace

BENCHMARK_CAPTURE(BM_Write, Xml, PropertiesIO::Format::Xml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, Text, PropertiesIO::Format::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, Xml, PropertiesIO::Format::Xml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, Text, PropertiesIO::Format::Text)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

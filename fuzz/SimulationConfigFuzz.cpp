// The simulation's settings come from workspaces and users' files: whatever
// the tree (text or XML) holds, configuring the acoustic parameters and the
// synthetic sweep must not crash, and what they write back must read again.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/LabelDataComponent.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

using namespace Talvoren;
using namespace Talvoren::US;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;
	if (size < 1)
		return 0;
	// The first byte picks the form of the tree and whether to compute.
	const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
	auto tree = (data[0] & 1) ? PropertiesIO::readXml(text) : PropertiesIO::readText(text);
	if (!tree)
		return 0;

	LabelDataComponent labels;
	labels.configure(tree.get());
	AcousticParametersDataComponent fromFile;
	fromFile.configure(tree.get());
	fromFile.updateLabels(labels);
	AcousticParametersDataComponent labelled(labels);
	labelled.configure(tree.get());
	Properties written;
	labelled.configuration(&written);
	AcousticParametersDataComponent again(labels);
	again.configure(&written);

	// The hybrid simulation's whole tree (older forms, tissue blocks) on a label
	// map of tissue indices, which needs neither GL nor OpenCL.
	{
		SharedImageSet labelMap;
		auto image = MemImage::create(ImageDescriptor(UByte, 2, 2, 2));
		std::fill_n(static_cast<std::uint8_t*>(image->data()), 8, std::uint8_t{1});
		labelMap.add(std::shared_ptr<MemImage>(std::move(image)));
		UltrasoundSweep probePath;
		UltrasoundSimulationHybrid hybrid(&labelMap, (data[0] & 4) ? &probePath : nullptr);
		hybrid.configure(tree.get());
		Properties hybridWritten;
		hybrid.configuration(&hybridWritten);
		UltrasoundSimulationHybrid reread(&labelMap, nullptr);
		reread.configure(&hybridWritten);
		(void)reread.invalidSetting();
	}

	SyntheticUltrasoundSweepAlgorithm sweep;
	sweep.configure(tree.get());
	Properties sweepWritten;
	sweep.configuration(&sweepWritten);
	if (data[0] & 2)
	{
		// Keep the frames small: the tree may ask for anything.
		sweep.pixelsX = std::min(sweep.pixelsX.value(), 32);
		sweep.pixelsY = std::min(sweep.pixelsY.value(), 32);
		sweep.frameCount = std::min(sweep.frameCount.value(), 8);
		sweep.compute();
		(void)sweep.takeOutput();
	}
	return 0;
}

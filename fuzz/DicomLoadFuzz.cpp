// Feeds arbitrary bytes to the DICOM loader with the ultrasound plug-in's
// hooks registered (sweep container, region extension, vendor volume
// loaders, sweep writer): it must refuse or load them without crashing,
// leaking or reading out of bounds.
#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/lib/OwningDataList.h"
#include "us/dicom/UltrasoundDicomRegistration.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1);
	Talvoren::US::registerUltrasoundDicom();
	// Headers may promise any size; keep what one input can make decode
	// within the fuzzer's memory.
	Talvoren::Dicom::MultiFrameImageIOD::setMaxDecodedBytes(std::uint64_t(64) << 20);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	try
	{
		auto list = Talvoren::Dicom::Loader::loadFromMemory(data, size, "input");
		(void)list;
	}
	catch (const std::runtime_error&)
	{
	}
	return 0;
}

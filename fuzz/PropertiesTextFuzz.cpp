/*
 * Reads the input bytes as the text form and has the shared checks judge the outcome.
 */
#include "fuzz/PropertiesFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	using namespace Talvoren;
	std::string error;
	auto tree = PropertiesIO::readText(std::string_view(reinterpret_cast<const char*>(data), size), &error);
	FuzzCheck::checkDocument(std::move(tree), error);
	return 0;
}

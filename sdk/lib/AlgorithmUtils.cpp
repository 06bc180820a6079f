/*
 * Splits menu paths into categories and a name, and takes one algorithm from creation through
 * configuration and computation to its output. The algorithm lives only inside `execute`, so the
 * output has to be taken from it before the call returns.
 */
#include "sdk/lib/AlgorithmUtils.h"

#include "sdk/core/Log.h"
#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren::AlgorithmUtils {

std::string parseAlgorithmName(const std::string& menuPath, std::vector<std::string>* categories)
{
	std::vector<std::string> parts;
	// "A;B;;" splits into "A", "B" and two empty parts; the empty ones at the end are dropped,
	// giving the name "B" and the category "A". Empty parts in the middle are kept, and an empty
	// path gives an empty name.
	size_t start = 0;
	for (size_t end; (end = menuPath.find(';', start)) != std::string::npos; start = end + 1)
		parts.push_back(menuPath.substr(start, end - start));
	parts.push_back(menuPath.substr(start));
	// A trailing separator names no entry; the name is the last real component.
	while (parts.size() > 1 && parts.back().empty())
		parts.pop_back();
	std::string name = std::move(parts.back());
	parts.pop_back();
	if (categories)
		*categories = std::move(parts);
	return name;
}

OwningDataList execute(CreateCompatible createCompatible, const DataList& input, const Properties& settings, Progress* progress, bool* succeeded)
{
	// Set first, so that every early return below reports a failure.
	if (succeeded)
		*succeeded = false;
	Algorithm* created = nullptr;
	if (!createCompatible(input, &created) || !created)
	{
		// A refusal may still have stored an object, which nothing else would free.
		delete created;
		Log::log(Log::Error, "AlgorithmUtils", "Called execute with incompatible input data list.");
		return {};
	}
	std::unique_ptr<Algorithm> algorithm(created);
	algorithm->configure(&settings);
	if (progress)
		algorithm->setProgress(progress);
	algorithm->compute();
	const int status = algorithm->status();
	// Unknown passes as well, so an algorithm that sets no status still hands over its output.
	if (status != Algorithm::Success && status != Algorithm::Unknown)
	{
		Log::logf(Log::Error, "AlgorithmUtils", "Execution of algorithm failed, returned status code: {}", status);
		return {};
	}
	if (succeeded)
		*succeeded = true;
	return algorithm->takeOutput();
}

}    // namespace Talvoren::AlgorithmUtils

#pragma once

#include "sdk/lib/OwningDataList.h"

#include <string>
#include <vector>

namespace Talvoren {

class Algorithm;
class Progress;
class Properties;

/// Helpers around algorithms: menu paths, and running an algorithm class
/// start to end in one call.
namespace AlgorithmUtils {

/// The display name of a ";"-separated menu path: its last component
/// ("Ultrasound;Sweep Compounding" gives "Sweep Compounding"). A path
/// without ";" is its own name; trailing separators are ignored. With `categories`, the components before the
/// name are stored there.
std::string parseAlgorithmName(const std::string& menuPath, std::vector<std::string>* categories = nullptr);

using CreateCompatible = bool (*)(const DataList&, Algorithm**);

/// Creates an algorithm with `createCompatible` on the input, configures it
/// with the settings, hands it the progress reporter (when given), computes
/// and returns its output. An input the class refuses, or a status other than
/// success (or "not computed"), is logged as an error under "AlgorithmUtils"
/// and gives an empty result. The algorithm is deleted in every case.
/// `succeeded`, when given, tells a run that failed from one that handed
/// over nothing.
OwningDataList execute(CreateCompatible createCompatible, const DataList& input, const Properties& settings, Progress* progress = nullptr,
                       bool* succeeded = nullptr);

template <typename T>
OwningDataList execute(const DataList& input, const Properties& settings, Progress* progress = nullptr, bool* succeeded = nullptr)
{
	return execute(&T::createCompatible, input, settings, progress, succeeded);
}

}    // namespace AlgorithmUtils
}    // namespace Talvoren

#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Talvoren {

/// One line on what each key of an optimiser's settings block means
/// (`Optimizer`, and "type" of `OptimizerNL`), for help texts. The lists
/// ("step", "lowerBounds", "upperBounds", "selection") hold one value per
/// parameter: an owner adds which parameters those are.
const std::vector<std::pair<std::string, std::string>>& optimizerSettingMeanings();

}    // namespace Talvoren

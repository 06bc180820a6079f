#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Talvoren::US {

/// One line on what each key of a frame geometry's settings means, for help
/// texts: the paths inside the block of one geometry kind ("offset",
/// "imgDesc/spacing"), for every kind.
const std::vector<std::pair<std::string, std::string>>& frameGeometrySettingMeanings();

}    // namespace Talvoren::US

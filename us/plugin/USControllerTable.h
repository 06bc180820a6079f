#pragma once

#include <span>
#include <string_view>

namespace Talvoren::US {

/// One row of the panel table: the algorithm class it tests for and the
/// panel it gives. Rows are tried in order and the first that matches
/// decides, so a class must come before the classes it derives from.
struct USControllerRow
{
	std::string_view algorithmClass;
	std::string_view panel;    ///< a class, or "Default (a, b)" / "Io (a, b)" for the generic panels
};

/// Every panel of the plug-in's algorithms, in the order they are tried.
std::span<const USControllerRow> usControllerTable();

/// The data panels the plug-in offers for selected data, by full name, in order.
std::span<const std::string_view> usDataControllerNames();

}    // namespace Talvoren::US

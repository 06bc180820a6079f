#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace Talvoren::US {

/// One row of the plug-in's algorithm menu: what the host lists for an
/// algorithm class. The rows are fixed data; a class joins the menu when a
/// binding for its short id exists (see `USAlgorithmFactory`).
struct USAlgorithmRow
{
	std::string_view shortId;      ///< registered as "US." + shortId
	std::string_view className;    ///< the class bound to the row
	std::string_view menuPath;     ///< ";"-separated, display name last
	uint32_t flags = 0;            ///< AlgorithmFactory::Flag values
	bool isIo = false;             ///< the class is an IoAlgorithm
	bool needsOpenCL = false;      ///< offered only where OpenCL is available
};

/// Every algorithm of the plug-in, in the order of the menu.
std::span<const USAlgorithmRow> usAlgorithmTable();

/// The row of a short id, or null.
const USAlgorithmRow* findUsAlgorithmRow(std::string_view shortId);

}    // namespace Talvoren::US

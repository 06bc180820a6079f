#pragma once

#include "sdk/core/Properties.h"

#include <string>
#include <string_view>

namespace Talvoren {

namespace PropertiesDetail {

/// Where a text written as one decimal number (the form `parseDouble`
/// takes) stands to the range of the floating-point types: a number of
/// some 1e308 is a number all the same, which a reader of single precision
/// cannot hold, and one of 1e400 none can. `NotADecimal` for every other text.
enum class DecimalRange
{
	NotADecimal,
	Fits,           ///< single and double precision hold it
	BeyondFloat,    ///< larger than single precision holds
	BelowFloat,     ///< nearer to 0 than single precision holds
	BeyondDouble,
	BelowDouble
};
DecimalRange decimalRange(std::string_view text);
/// Why a reader could not take the text as a number, as a clause ("it is
/// beyond its range: ..."), when the cause is its size; empty otherwise.
std::string decimalRangeProblem(std::string_view text);

}    // namespace PropertiesDetail

/// Why a value was not taken, as a clause: "it is not a number", "it holds 3
/// values; it must be 16 numbers", and "it is beyond its range: ..." for a
/// number too large (or too near 0) for the type that read it, whose form
/// is no fault. The command line and the panels say it alike.
std::string readProblemReason(const Properties::ReadProblem& problem);

}    // namespace Talvoren

/*
 * Holds the result of one property-tree read to a set of expectations. checkDocument is the entry:
 * it judges the pair of tree and error, then hands an accepted tree to checkConversions, which
 * walks it recursively and passes each parameter text to checkNumbers, and after that to
 * checkRoundTrips. The first broken expectation ends the process through failure.
 */
#pragma once

// Checks shared by the fuzz targets of the property-tree readers: whatever a
// reader accepts must survive both written forms unchanged, and every value
// conversion must behave on it.

#include "sdk/core/PropertiesIO.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

namespace Talvoren::FuzzCheck {

// Aborts instead of returning, so the fuzzer records the input as a crash and callers may go on as
// if their condition held.
[[noreturn]] inline void failure(const char* what, const std::string& detail)
{
	std::fprintf(stderr, "fuzz check failed: %s\n%s\n", what, detail.c_str());
	std::abort();
}

inline void checkNumbers(const std::string& text)
{
	double d = 0;
	if (PropertiesDetail::parseDouble(text, d))
	{
		// Starts unlike d, so a parser that reports success without storing a value leaves 0
		// against 1 and is noticed.
		double again = 1;
		const std::string written = PropertiesDetail::formatDouble(d);
		if (!PropertiesDetail::parseDouble(written, again))
			failure("a written double does not read back", written);
		// Compared by bits because == takes -0.0 and 0.0 as equal; a NaN only has to be readable
		// again.
		if (!std::isnan(d) && std::bit_cast<std::uint64_t>(d) != std::bit_cast<std::uint64_t>(again))
			failure("a double changed on its way through text", text + " -> " + written);
	}
	float f = 0;
	if (PropertiesDetail::parseFloat(text, f))
	{
		float again = 1;
		if (!PropertiesDetail::parseFloat(PropertiesDetail::formatFloat(f), again) ||
			(!std::isnan(f) && std::bit_cast<std::uint32_t>(f) != std::bit_cast<std::uint32_t>(again)))
			failure("a float changed on its way through text", text);
	}
	long long i = 0;
	if (PropertiesDetail::parseInteger(text, i))
	{
		long long again = 1;
		if (!PropertiesDetail::parseInteger(PropertiesDetail::formatInteger(i), again) || again != i)
			failure("an integer changed on its way through text", text);
	}
}

inline void checkConversions(const Properties& p)
{
	for (const auto& key : p.paramKeys())
	{
		checkNumbers(*p.paramText(key));
		bool b;
		int i;
		unsigned u;
		Eigen::Vector2i v2i;
		Eigen::Vector3d v3;
		Eigen::Vector4d v4;
		Eigen::Matrix4d m;
		std::vector<int> li;
		std::vector<double> ld;
		std::vector<Eigen::Vector3d> points;
		std::optional<double> od;
		(void)p.param(key, b);
		(void)p.param(key, i);
		(void)p.param(key, u);
		(void)p.param(key, v2i);
		(void)p.param(key, v3);
		(void)p.param(key, v4);
		(void)p.param(key, m);
		(void)p.param(key, li);
		(void)p.param(key, ld);
		(void)p.param(key, points);
		(void)p.param(key, od);
		Properties::Attributes parsed;
		// The parameter's own text may be spelled differently from the formatted one, so the
		// parsed attributes are compared, not the texts.
		if (PropertiesDetail::parseAttributeText(*p.paramText(key), parsed))
		{
			Properties::Attributes again;
			if (!PropertiesDetail::parseAttributeText(PropertiesDetail::formatAttributeText(parsed), again) || again != parsed)
				failure("an attribute text changed on its way through text", *p.paramText(key));
		}
	}
	for (const Properties* sub : p.subPropertiesList())
		checkConversions(*sub);
}

inline void checkRoundTrips(const Properties& tree)
{
	for (auto format : {PropertiesIO::Format::Xml, PropertiesIO::Format::Text})
	{
		const std::string written = PropertiesIO::write(tree, format);
		std::string error;
		// No format is passed, so the reader must also tell by itself which form it was given.
		auto back = PropertiesIO::read(written, &error);
		if (!back)
			failure("a written tree does not read back", error + "\n" + written);
		std::string diff;
		if (!back->compareWith(tree, Properties::CompareAll, &diff))
			failure("a tree changed on its way through a written form", diff + "\n" + written);
		// The second text must match the first exactly, a test that does not depend on what
		// compareWith looks at.
		if (PropertiesIO::write(*back, format) != written)
			failure("writing a read tree gives another text", written);
	}
}

inline void checkDocument(std::unique_ptr<Properties> tree, const std::string& error)
{
	if (!tree)
	{
		// rfind from position 0 tests the start only: a refusal is fine as long as its message
		// begins with "line ".
		if (error.rfind("line ", 0) != 0)
			failure("an error names no line", error);
		return;
	}
	if (!error.empty())
		failure("a read tree comes with an error", error);
	checkConversions(*tree);
	checkRoundTrips(*tree);
}

}    // namespace Talvoren::FuzzCheck

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class DcmItem;

namespace Talvoren::Tools {

/// Writes the private movie tree of GE ultrasound files (group 7FE1) into a
/// data set: MovieGroups with their parameter dictionary, Movies and
/// SimplexMovies with parameters and frame data. The demo's GE-style file and
/// the tests' hand-made tables both go through it.
///
/// A parameter item holds, in tag order, the name (7FE1,1047), the id
/// (7FE1,1048) and the value under the tag of its type; DCMTK keeps an
/// item's elements in tag order, so the two leading elements must sit below
/// every value tag.
class GeMovieWriter
{
public:
	struct Parameter
	{
		std::string name;
		uint16_t tag = 0;
		std::variant<long long, double, std::string, std::vector<double>, std::vector<int>> value;
		/// Elements of the item: 3 is well formed; 2 leaves the name out, 4
		/// adds one more element.
		int elements = 3;
		/// An id the dictionary does not know, when set.
		std::optional<int> unknownId;

		static Parameter flag(const std::string& name, bool value);
		static Parameter real(const std::string& name, double value);
		static Parameter unsignedInt(const std::string& name, long long value);
		static Parameter signedInt(const std::string& name, long long value);
		static Parameter text(const std::string& name, const std::string& value);
		static Parameter reals(const std::string& name, const std::vector<double>& values);
		static Parameter ints(const std::string& name, const std::vector<int>& values);
		static Parameter origo(const std::vector<double>& values);
	};

	struct SimplexMovie
	{
		std::vector<Parameter> parameters;
		/// One frame-data element each, in order.
		std::vector<std::vector<uint8_t>> frameData;
		/// (7FE1,1061) OW instead of (7FE1,1060) OB.
		bool words = false;
	};
	struct Movie
	{
		std::vector<Parameter> parameters;
		std::vector<SimplexMovie> simplexMovies;
	};
	struct MovieGroup
	{
		std::vector<Parameter> parameters;
		std::vector<Movie> movies;
	};

	/// Appends the groups to (7FE1,1001) of the data set. Throws
	/// std::runtime_error when DCMTK refuses an element.
	static void write(DcmItem& dataset, const std::vector<MovieGroup>& groups);
};

}    // namespace Talvoren::Tools

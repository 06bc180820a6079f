#pragma once

#include "tools/phantom/GeMovieWriter.h"

#include <cstdint>
#include <numeric>
#include <vector>

namespace Talvoren::Test {

using P = Tools::GeMovieWriter::Parameter;
using Tools::GeMovieWriter;

/// `count` bytes counting up from `first` (mod 256).
inline std::vector<uint8_t> ramp(size_t count, int first = 0)
{
	std::vector<uint8_t> bytes(count);
	for (size_t i = 0; i < count; ++i)
		bytes[i] = static_cast<uint8_t>((first + i) & 0xff);
	return bytes;
}

/// One MovieGroup with one Movie with one SimplexMovie.
inline std::vector<GeMovieWriter::MovieGroup> oneMovie(GeMovieWriter::SimplexMovie simplex, std::vector<P> movieParameters = {})
{
	GeMovieWriter::Movie movie;
	movie.parameters = std::move(movieParameters);
	movie.simplexMovies.push_back(std::move(simplex));
	GeMovieWriter::MovieGroup group;
	group.movies.push_back(std::move(movie));
	return {group};
}

}    // namespace Talvoren::Test

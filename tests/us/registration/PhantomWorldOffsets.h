#pragma once

// Starts of the phantom's registration with its CT moved about the world's
// origin, as a CT in scanner coordinates lies: the reference marker is some
// 90 mm from the phantom, so the turns carry the CT up to 20 mm further at
// the sweep. Shared by the registration tests and the registration benchmark
// (no test framework here).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Talvoren::US::RegistrationTest {

struct PhantomWorldOffset
{
	std::uint64_t seed = 0;        ///< of the recording
	std::vector<double> offset;    ///< mm, degrees, about the world's origin
	bool usMoving = false;
};

/// Offsets of up to 15 mm and 12° on recordings of three seeds, each side
/// moving in turn.
inline const std::vector<PhantomWorldOffset>& phantomWorldOffsets()
{
	static const std::vector<PhantomWorldOffset> offsets = {
	    {13, {6, -9, 4, 8, -5, 3}, false},   {13, {-12, 5, -7, -4, 9, -6}, true}, {13, {0, 8, 0, -10, 0, 0}, false},
	    {13, {10, 8, 0, 0, -12, 0}, true},   {58, {9, 11, -3, 12, 0, -2}, false}, {58, {-5, -8, 10, -7, -6, 8}, true},
	    {58, {15, 0, -5, 0, 0, 12}, false},  {58, {-3, 12, 6, 5, 8, -10}, true},  {77, {-15, -4, 2, -6, 10, 0}, false},
	    {77, {4, 0, -15, 9, -3, -7}, true},  {77, {7, -7, 7, -10, -4, 5}, false}, {77, {0, 10, -10, 3, 12, 4}, true},
	};
	return offsets;
}

/// An offset whose turns carry the CT about 33 mm at the sweep, further
/// than the translation search reaches, on two more seeds.
inline const std::vector<PhantomWorldOffset>& phantomWorldOffsetsBeyondTheSearch()
{
	static const std::vector<PhantomWorldOffset> offsets = {
	    {505, {-9, 6, 10, 4, -11, 0}, false},
	    {505, {-9, 6, 10, 4, -11, 0}, true},
	    {606, {-9, 6, 10, 4, -11, 0}, false},
	};
	return offsets;
}

/// The rows of both tables, the first table's first.
inline const PhantomWorldOffset& phantomWorldOffsetRow(size_t row)
{
	const size_t n = phantomWorldOffsets().size();
	return row < n ? phantomWorldOffsets().at(row) : phantomWorldOffsetsBeyondTheSearch().at(row - n);
}

}    // namespace Talvoren::US::RegistrationTest

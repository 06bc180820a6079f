#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Talvoren::Dicom {

/// The marker structure of the JPEG streams in a data set's compressed
/// fragments, walked with bounds before any byte reaches the decoder: a
/// decoder that trusts a malformed stream may read past it or never return.
///
/// With one fragment per frame each fragment is one stream; otherwise a
/// stream starts at a fragment that begins with SOI and runs on through the
/// fragments that do not. A stream must hold, in order, marker segments whose
/// lengths lie inside the stream, exactly one frame header (SOFn) of the
/// data set's size and sample count, and at least one scan (SOS) after it.
/// What follows EOI (padding) is not looked at; entropy-coded data may end
/// the stream without EOI, which the decoder reports itself.
class JpegStructure
{
public:
	/// What the data set's header says each frame holds.
	struct Expected
	{
		int rows = 0;
		int columns = 0;
		int samples = 1;
	};

	/// Why the fragments (without the offset table) cannot be handed to the
	/// decoder, naming the frame ("its JPEG frame 2 ..."), or empty when each
	/// stream is sound. Also refused: fewer streams than `frames`.
	static std::string problem(const std::vector<std::pair<const std::uint8_t*, std::size_t>>& fragments, int frames, const Expected& expected);

	/// Why one stream is malformed, or empty.
	static std::string streamProblem(const std::uint8_t* bytes, std::size_t size, const Expected& expected);
};

}    // namespace Talvoren::Dicom

/*
 * Exercises the stepping and parameter lookup of GeMovieNode and the way GeFrameReader cuts a
 * SimplexMovie's frame data into images. GeMovieWriter puts a movie tree into an in-memory data
 * set, and the tests step through it from group to movie to SimplexMovie. The reader test runs a
 * table of parameters and bytes through one loop that checks errors, frames and warnings. Where a
 * log sink is installed matters, because it records what is logged from then on.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "tests/us/dicom/GeMovieFixtures.h"
#include "us/dicom/GeFrameReader.h"
#include "us/dicom/GeMovieNode.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace Talvoren;
using namespace Talvoren::Dicom;
using namespace Talvoren::Test;

namespace {

/// The tree over a data set, stepped to its first SimplexMovie.
struct Tree
{
	// Declared before root, so it exists before the tree is built over it and is destroyed after
	// it.
	DcmDataset dataset;
	std::unique_ptr<GeMovieNode> root;
	// These three are not owned here. They stay null from the first level that could not be
	// reached.
	GeMovieNode* group = nullptr;
	GeMovieNode* movie = nullptr;
	GeMovieNode* simplex = nullptr;

	// Writes the groups, then takes the first child at every level. A missing level stops the
	// descent without a crash, so tests assert simplex before using it.
	explicit Tree(const std::vector<GeMovieWriter::MovieGroup>& groups)
	{
		GeMovieWriter::write(dataset, groups);
		root = std::make_unique<GeMovieNode>(dataset);
		group = root->nextMovieGroup();
		movie = group ? group->nextMovie() : nullptr;
		simplex = movie ? movie->nextSimplexMovie() : nullptr;
	}
};

// Every vector in data becomes a frame data element of its own, in the given order.
GeMovieWriter::SimplexMovie geFrameReaderSimplexOf(std::vector<P> parameters, std::vector<std::vector<uint8_t>> data, bool words = false)
{
	GeMovieWriter::SimplexMovie s;
	s.parameters = std::move(parameters);
	s.frameData = std::move(data);
	s.words = words;
	return s;
}

}    // namespace

TEST(GeMovieNode, ParameterTablesOfWellFormedItemsOnlyTheLaterOfTwoNamesWins)
{
	// Items written with two or four elements do not count as parameters, so the lookups of both
	// names must fail below.
	P twoElements = P::real("DepthStart", 0.01);
	twoElements.elements = 2;
	P fourElements = P::real("DepthEnd", 0.1);
	fourElements.elements = 4;
	Tree tree(oneMovie(geFrameReaderSimplexOf({twoElements, fourElements, P::real("Width", 0.02), P::real("Width", 0.05), P::text("SampleType", "Tissue")},
								 {ramp(16)})));
	ASSERT_TRUE(tree.simplex);
	// Installed after the tree was stepped, so the final check for silence concerns the lookups
	// alone.
	Log::CaptureSink sink;
	// A value that no parameter holds, which shows whether a failed lookup wrote to its output.
	double value = -1.0;
	EXPECT_FALSE(tree.simplex->doubleParameter("DepthStart", value));
	EXPECT_FALSE(tree.simplex->doubleParameter("DepthEnd", value));
	EXPECT_EQ(value, -1.0);    // untouched
	// Width was written twice, as 0.02 and then 0.05; the later one counts.
	ASSERT_TRUE(tree.simplex->doubleParameter("Width", value));
	EXPECT_EQ(value, 0.05);
	std::string text;
	ASSERT_TRUE(tree.simplex->stringParameter("SampleType", GeMovieNode::TextValue, text));
	EXPECT_EQ(text, "Tissue");
	// A value under another tag than its type's is a failed read, not a crash.
	int number = 7;
	EXPECT_FALSE(tree.simplex->intParameter("SampleType", GeMovieNode::UnsignedValue, number));
	EXPECT_EQ(number, 7);
	bool flag = true;
	EXPECT_FALSE(tree.simplex->boolParameter("LeftRight", flag));
	EXPECT_TRUE(flag);    // the caller's default stands
	EXPECT_TRUE(sink.entries().empty());
}

TEST(GeMovieNode, UnknownIdsAreLoggedAndSkipped)
{
	P unknown = P::real("Tilt", 0.5);
	unknown.unknownId = 999;
	Tree tree(oneMovie(geFrameReaderSimplexOf({unknown, P::real("Width", 0.02)}, {ramp(16)})));
	// The tree above was already stepped before this sink existed. A second root over the same
	// data set repeats the parsing so that its warning is caught.
	Log::CaptureSink sink;
	GeMovieNode root(tree.dataset);
	GeMovieNode* simplex = root.nextMovieGroup()->nextMovie()->nextSimplexMovie();
	ASSERT_TRUE(simplex);
	// The unknown item is dropped, yet the parameter behind it is still read.
	EXPECT_EQ(simplex->parameterNames(), std::vector<std::string>{"Width"});
	const auto lines = sink.entries(Log::Warning, "US.DicomGE");
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].message, "Unknown parameter 999: 0.5");
}

TEST(GeMovieNode, SteppingPastTheLastItemKeepsGivingNull)
{
	GeMovieWriter::Movie movie;
	movie.simplexMovies = {geFrameReaderSimplexOf({}, {ramp(4)}), geFrameReaderSimplexOf({}, {ramp(4)})};
	GeMovieWriter::MovieGroup group;
	group.movies = {movie};
	DcmDataset dataset;
	GeMovieWriter::write(dataset, {group});
	GeMovieNode root(dataset);
	GeMovieNode* g = root.nextMovieGroup();
	ASSERT_TRUE(g);
	// The index is zero-based and refers to the child returned last.
	EXPECT_EQ(root.childIndex(), 0);
	GeMovieNode* m = g->nextMovie();
	ASSERT_TRUE(m);
	EXPECT_TRUE(m->nextSimplexMovie());
	EXPECT_TRUE(m->nextSimplexMovie());
	// Stepping does not wrap around: with both children used up, repeated calls go on giving null.
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(m->nextSimplexMovie(), nullptr);
	EXPECT_EQ(g->nextMovie(), nullptr);
	EXPECT_EQ(root.nextMovieGroup(), nullptr);
	EXPECT_EQ(root.nextMovieGroup(), nullptr);
	// A data set without movies has no groups at all.
	DcmDataset empty;
	GeMovieNode none(empty);
	EXPECT_EQ(none.nextMovieGroup(), nullptr);
}

TEST(GeFrameReader, Cases)
{
	struct Case
	{
		const char* name;
		std::vector<P> parameters;
		// Frames are cut from one element after the other. On a 4 x 2 grid, elements of 16 and 8
		// bytes give 2 + 1 = 3 frames.
		std::vector<std::vector<uint8_t>> data;
		// Set in the two regrouping cases. There a grid of 1024 x 64 with 64 txBeams and
		// RawIQNumRTB 4 becomes 1024 / 4 = 256 samples by 64 * 4 = 256 lines.
		bool words;
		// With (0, 0, 0) the size comes from the parameters; (0, 0, 5) is used as it stands and
		// fails.
		Eigen::Vector3i requested;
		std::string error;                  // thrown by the constructor, or empty
		Eigen::Vector3i dimensions;         // of the frames
		int frames;                         // frame images returned
		int counted;                        // calls of nextFrame until the reader is finished
		// Compared on returned frames, so these values have no effect in cases that return none.
		int pixelType, channels;
		std::vector<std::string> warnings;  // level-3 lines in "US.DicomGE"
	};
	// Bytes in one frame of the 256 x 64 grid with one-byte samples.
	const size_t f = 256 * 64;
	// Counts follow from bytes / (grid * sample size): 256 bytes on 16 x 4 with size 2 are 2
	// frames. One surplus sample is tolerated, so 641 samples give 10 frames, while 642 are
	// refused. Size 6 yields 768 / 384 = 2 steps without an image. The negative grid multiplies to
	// 64, so the product alone would not reveal it. In the 8 x 2 regrouping, 32 bytes count as 2
	// frames of 16, but a regrouped frame of 4 x 8 takes all 32, so the second has no room.
	const std::vector<Case> cases = {
		{"GridSize of two entries", {P::ints("GridSize", {256, 64})}, {ramp(2 * f)}, false, {0, 0, 0}, "", {256, 64, 1}, 2, 2, UByte, 1, {}},
		{"GridSize with z of 0", {P::ints("GridSize", {256, 64, 0})}, {ramp(f)}, false, {0, 0, 0}, "", {256, 64, 1}, 1, 1, UByte, 1, {}},
		{"#GridSize when GridSize is missing", {P::ints("#GridSize", {16, 4, 2})}, {ramp(128)}, false, {0, 0, 0}, "", {16, 4, 2}, 1, 1, UByte, 1, {}},
		{"requested (0, 0, 5) taken unchanged", {P::ints("GridSize", {16, 4})}, {ramp(64)}, false, {0, 0, 5}, "could not initialize frame buffer", {}, 0, 0, 0, 0, {}},
		{"GridSize of one entry", {P::ints("GridSize", {16})}, {ramp(64)}, false, {0, 0, 0}, "could not retrieve dimensions", {}, 0, 0, 0, 0, {}},
		{"no GridSize", {}, {ramp(64)}, false, {0, 0, 0}, "could not retrieve dimensions", {}, 0, 0, 0, 0, {}},
		{"negative grid whose product looks valid", {P::ints("GridSize", {-16, -4})}, {ramp(64)}, false, {0, 0, 0}, "could not initialize frame buffer", {}, 0, 0, 0, 0, {}},
		{"grid too large for 64 bits", {P::ints("GridSize", {2000000000, 2000000000, 2000000000})}, {ramp(64)}, false, {0, 0, 0},
			"could not initialize frame buffer", {}, 0, 0, 0, 0, {}},
		{"no frame data", {P::ints("GridSize", {16, 4})}, {}, false, {0, 0, 0}, "could not find frame data", {}, 0, 0, 0, 0, {}},
		// Two-byte samples: DICOM pads odd lengths, so one extra byte cannot be stored.
		{"10 frames and one sample", {P::ints("GridSize", {16, 4}), P::unsignedInt("SampleSize", 2)}, {ramp(2 * 641)}, false, {0, 0, 0}, "", {16, 4, 1},
			10, 10, UByte, 2, {}},
		{"10 frames and two samples", {P::ints("GridSize", {16, 4}), P::unsignedInt("SampleSize", 2)}, {ramp(2 * 642)}, false, {0, 0, 0},
			"could not initialize frame buffer", {}, 0, 0, 0, 0, {"Frame size mismatch, expected 640, got 642"}},
		{"shorter than a frame", {P::ints("GridSize", {16, 4})}, {ramp(40)}, false, {0, 0, 0}, "could not initialize frame buffer", {}, 0, 0, 0, 0,
			{"Frame size mismatch, expected 64, got 40"}},
		{"sample size 2 Tissue(16)", {P::ints("GridSize", {16, 4}), P::unsignedInt("SampleSize", 2), P::text("#SampleType", "Tissue(16)")},
			{ramp(256)}, false, {0, 0, 0}, "", {16, 4, 1}, 2, 2, Short, 1, {}},
		{"sample size 2 other type", {P::ints("GridSize", {16, 4}), P::unsignedInt("#SampleSize", 2), P::text("#SampleType", "Tissue")}, {ramp(256)},
			false, {0, 0, 0}, "", {16, 4, 1}, 2, 2, UByte, 2, {}},
		{"sample size 8", {P::ints("GridSize", {16, 4}), P::unsignedInt("SampleSize", 8)}, {ramp(512)}, false, {0, 0, 0}, "", {16, 4, 1}, 1, 1, Float, 2, {}},
		{"sample size 6 counts null frames", {P::ints("GridSize", {16, 4}), P::unsignedInt("SampleSize", 6)}, {ramp(768)}, false, {0, 0, 0}, "",
			{16, 4, 1}, 0, 2, 0, 0, {}},
		{"OW regrouping of 1024 x 64 into 256 x 256",
			{P::ints("GridSize", {1024, 64}), P::signedInt("#txBeams", 64), P::signedInt("#RawIQNumRTB", 4)}, {ramp(2 * 1024 * 64)}, true,
			{0, 0, 0}, "", {256, 256, 1}, 2, 2, UByte, 1, {}},
		{"regrouped frames that would pass the element's end",
			{P::ints("GridSize", {8, 2}), P::signedInt("#txBeams", 4), P::signedInt("#RawIQNumRTB", 2)}, {ramp(32)}, true, {0, 0, 0}, "",
			{4, 8, 1}, 1, 2, UByte, 1, {"Frame 1 of 4 x 8 x 1 samples reaches past its frame data; the element ends here"}},
		{"elements read in file order", {P::ints("GridSize", {4, 2})}, {ramp(16, 0), ramp(8, 100)}, false, {0, 0, 0}, "", {4, 2, 1}, 3, 3, UByte, 1, {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Tree tree(oneMovie(geFrameReaderSimplexOf(c.parameters, c.data, c.words)));
		ASSERT_TRUE(tree.simplex);
		// Created after the tree, so the warnings compared below come from the reader and not from
		// parsing.
		Log::CaptureSink sink;
		// Declared outside the try block so that the checks after it can tell a constructed reader
		// from a failed one, which leaves null.
		std::unique_ptr<GeFrameReader> reader;
		try
		{
			reader = std::make_unique<GeFrameReader>(*tree.simplex, c.requested);
			// Reached when the constructor did not throw, so a case that expects an error fails
			// here.
			EXPECT_EQ(c.error, "");
		}
		catch (const std::runtime_error& e)
		{
			EXPECT_EQ(e.what(), c.error);
		}
		std::vector<std::string> warnings;
		if (reader)
		{
			EXPECT_EQ(reader->dimensions(), c.dimensions);
			int frames = 0, counted = 0;
			std::vector<uint8_t> firstBytes;
			// The limit of 1000 ends the loop if a reader never reports that it is finished; the
			// count check then fails.
			while (!reader->finished() && counted < 1000)
			{
				auto frame = reader->nextFrame();
				// Counted before the null check, because a step without an image still uses up a
				// frame.
				++counted;
				if (!frame)
					continue;
				++frames;
				EXPECT_EQ(frame->dimensions(), c.dimensions);
				EXPECT_EQ(frame->descriptor().pixelType(), c.pixelType);
				EXPECT_EQ(frame->channels(), c.channels);
				// Frames refer to memory they do not own, so they are inspected while tree and
				// reader are alive.
				EXPECT_FALSE(frame->ownsMemory());
				firstBytes.push_back(*static_cast<const uint8_t*>(frame->data()));
			}
			EXPECT_EQ(frames, c.frames);
			EXPECT_EQ(counted, c.counted);
			// Asking again after the end gives null and does not start over.
			EXPECT_EQ(reader->nextFrame(), nullptr);
			if (std::string(c.name) == "elements read in file order")
			{
				// On the 4 x 2 grid a frame has 8 bytes: the first element starts frames at 0 and
				// 8, the second at its own first value, 100.
				EXPECT_EQ(firstBytes, (std::vector<uint8_t>{0, 8, 100}));
			}
		}
		for (const auto& e : sink.entries(Log::Warning, "US.DicomGE"))
			warnings.push_back(e.message);
		// Also compared after a failed construction, since a size mismatch is logged before the
		// exception arrives.
		EXPECT_EQ(warnings, c.warnings);
	}
}

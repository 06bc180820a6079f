/*
 * Tests how ImageTemplate scores a picture against its reference and how it compares with other
 * templates, then how TalvorenFileIoAlgorithm reads good and damaged files. The helpers compute
 * pixels from coordinates alone, so two pictures built separately are identical and a single
 * edited pixel is the only difference. The matching cases sit in a table that feeds one loop. The
 * file test saves one set to a temporary directory and derives a truncated file from it, so the
 * save has to succeed first.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TalvorenFileIoAlgorithm.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace Talvoren;

namespace {

/// A 20 × 10 picture of one or three channels with values that vary across it.
std::unique_ptr<MemImage> imageTemplatePicture(int channels = 1, int width = 20, int height = 10, int type = UByte)
{
	auto image = MemImage::create(ImageDescriptor(type, width, height, 1, channels));
	// The remainder keeps values between 0 and 199, so they fit a byte and 255 never occurs by
	// itself. Pixel (19, 9), for example, holds (133 + 117) % 200 = 50.
	for (int y = 0; y < height; ++y)
		for (int x = 0; x < width; ++x)
			for (int c = 0; c < channels; ++c)
				image->setValueFromDouble((x * 7 + y * 13 + c * 5) % 200, x, y, 0, c);
	return image;
}

// A picture without variance, for which the correlation formula would divide by zero. The loop
// bounds repeat the default size of imageTemplatePicture and must change with it.
std::unique_ptr<MemImage> flat(double value)
{
	auto image = imageTemplatePicture();
	for (int y = 0; y < 10; ++y)
		for (int x = 0; x < 20; ++x)
			image->setValueFromDouble(value, x, y);
	return image;
}

// Takes over the reference and adds one unnamed region with corners a and b. The parameter sets
// how densely rows are compared: 1.0 takes each row, 0.2 each fifth.
std::unique_ptr<ImageTemplate> withRegion(std::unique_ptr<MemImage> reference, Eigen::Vector2i a, Eigen::Vector2i b, double parameter = 1.0)
{
	auto t = std::make_unique<ImageTemplate>(std::move(reference), ImageTemplate::NormalisedCrossCorrelation, parameter);
	t->addRegion({"", a, b});
	return t;
}

}    // namespace

TEST(ImageTemplate, NormalisedCrossCorrelationOverTheFirstRegion)
{
	struct Case
	{
		const char* what;
		// Functions instead of finished pictures, because the table is const and a unique_ptr
		// stored in it could not be moved into the template.
		std::function<std::unique_ptr<MemImage>()> reference;
		std::function<std::unique_ptr<MemImage>()> image;
		Eigen::Vector2i topLeft, bottomRight;
		double parameter;
		double expected;    // NaN: below 1 and above 0.5
	};
	// NaN marks the cases without an exact expected score. It is unequal even to itself, so the
	// loop has to ask std::isnan.
	const double partial = std::nan("");
	// The returned function runs after changedAt has ended, so x and y are captured by value.
	// Writing 255 surely alters the pixel, as the picture stays below 200.
	auto changedAt = [](int x, int y) {
		return [x, y] {
			auto image = imageTemplatePicture();
			image->setValueFromDouble(255, x, y);
			return image;
		};
	};
	// Corners that are both {0, 0} stand for the whole picture. At 0.2 only rows 0 and 5 of the
	// ten are compared, so a change at (5, 5) counts and one at (5, 4) goes unnoticed. Flat
	// pictures score 1 when equal and 0 otherwise, and a different size, channel count or pixel
	// type scores 0 without an exception.
	const Case cases[] = {
		{"identical pixels", [] { return imageTemplatePicture(); }, [] { return imageTemplatePicture(); }, {0, 0}, {0, 0}, 0.2, 1.0},
		{"identical colour pixels", [] { return imageTemplatePicture(3); }, [] { return imageTemplatePicture(3); }, {2, 2}, {9, 8}, 0.2, 1.0},
		{"identical float pixels", [] { return imageTemplatePicture(1, 20, 10, Float); }, [] { return imageTemplatePicture(1, 20, 10, Float); }, {0, 0}, {0, 0}, 1.0, 1.0},
		{"identical flat regions", [] { return flat(40); }, [] { return flat(40); }, {0, 0}, {0, 0}, 0.2, 1.0},
		{"flat regions of two values", [] { return flat(40); }, [] { return flat(41); }, {0, 0}, {0, 0}, 0.2, 0.0},
		{"a flat picture against a varying one", [] { return flat(40); }, [] { return imageTemplatePicture(); }, {0, 0}, {0, 0}, 0.2, 0.0},
		{"another width", [] { return imageTemplatePicture(); }, [] { return imageTemplatePicture(1, 21, 10); }, {0, 0}, {0, 0}, 0.2, 0.0},
		{"another height", [] { return imageTemplatePicture(); }, [] { return imageTemplatePicture(1, 20, 9); }, {0, 0}, {0, 0}, 0.2, 0.0},
		{"another channel count", [] { return imageTemplatePicture(); }, [] { return imageTemplatePicture(3); }, {0, 0}, {0, 0}, 0.2, 0.0},
		{"another pixel type", [] { return imageTemplatePicture(); }, [] { return imageTemplatePicture(1, 20, 10, UShort); }, {0, 0}, {0, 0}, 0.2, 0.0},
		{"a change outside the region", [] { return imageTemplatePicture(); }, changedAt(15, 5), {0, 0}, {10, 10}, 1.0, 1.0},
		{"a change inside the region", [] { return imageTemplatePicture(); }, changedAt(5, 5), {0, 0}, {10, 10}, 1.0, partial},
		{"a change on a compared row (stride 5)", [] { return imageTemplatePicture(); }, changedAt(5, 5), {0, 0}, {0, 0}, 0.2, partial},
		{"a change on a skipped row (stride 5)", [] { return imageTemplatePicture(); }, changedAt(5, 4), {0, 0}, {0, 0}, 0.2, 1.0},
		{"a region beyond the picture is clipped", [] { return imageTemplatePicture(); }, changedAt(19, 9), {10, 5}, {400, 300}, 1.0, partial},
		{"a region wholly outside stands for the whole picture", [] { return imageTemplatePicture(); }, changedAt(3, 3), {50, 50}, {60, 60}, 1.0, partial},
	};
	for (const Case& c : cases)
	{
		const auto t = withRegion(c.reference(), c.topLeft, c.bottomRight, c.parameter);
		const double similarity = t->match(*c.image());
		if (std::isnan(c.expected))
		{
			// One altered pixel among the 40 or more compared must lower the score, yet leave the
			// pictures clearly correlated.
			EXPECT_LT(similarity, 1.0) << c.what;
			EXPECT_GT(similarity, 0.5) << c.what;
		}
		else
			EXPECT_EQ(similarity, c.expected) << c.what;
	}
}

TEST(ImageTemplate, AnInvertedPictureAnticorrelatesAndOtherMetricsCompareNothing)
{
	auto inverted = imageTemplatePicture();
	// 255 − v stays between 56 and 255, so nothing is clipped and the relation remains exactly
	// linear with slope −1, which gives a correlation of −1 up to rounding.
	for (int y = 0; y < 10; ++y)
		for (int x = 0; x < 20; ++x)
			inverted->setValueFromDouble(255 - imageTemplatePicture()->valueAsDouble(x, y), x, y);
	EXPECT_NEAR(withRegion(imageTemplatePicture(), {0, 0}, {0, 0})->match(*inverted), -1.0, 1e-12);
	// 7 is not the correlation metric, so even identical pictures score 0.
	EXPECT_EQ(ImageTemplate(imageTemplatePicture(), 7, 0.2).match(*imageTemplatePicture()), 0.0);
	EXPECT_THROW(ImageTemplate(nullptr, 1, 0.2), std::invalid_argument);
}

TEST(ImageTemplate, ClonesAreEqualAndEqualityLooksAtEveryPart)
{
	const auto original = withRegion(imageTemplatePicture(), {1, 2}, {8, 9}, 0.2);
	const ImageTemplate& t = *original;
	const auto copy = t.clone();
	EXPECT_TRUE(*copy == t);
	// A full score shows that the clone carries the reference pixels along with its settings.
	EXPECT_EQ(copy->match(*imageTemplatePicture()), 1.0);

	auto otherRegion = t.clone();
	// Changes the clone only. Had the two shared their regions, they would still compare equal.
	otherRegion->setRegionBox(0, {1, 2}, {8, 8});
	EXPECT_FALSE(*otherRegion == t);
	EXPECT_FALSE(*withRegion(imageTemplatePicture(), {1, 2}, {8, 9}, 0.5) == t);
	auto otherPixels = imageTemplatePicture();
	// Pixel (19, 9) held 50 and lies outside the region, so this shows that equality covers the
	// whole reference, not only the part that match compares.
	otherPixels->setValueFromDouble(0, 19, 9);
	EXPECT_FALSE(*withRegion(std::move(otherPixels), {1, 2}, {8, 9}, 0.2) == t);
	// Index 1 is past the single region; the call reports false and adds no region.
	EXPECT_FALSE(otherRegion->setRegionBox(1, {0, 0}, {1, 1})) << "there is no second region";
}

TEST(TalvorenFileIoAlgorithm, ReadsEveryObjectAndFailsWithStatusOneOnABadFile)
{
	Talvoren::Test::TemporaryDirectory dir;
	SharedImageSet set;
	set.add(std::shared_ptr<MemImage>(imageTemplatePicture()));
	set.setName("pictures");
	ASSERT_TRUE(TalvorenFile(dir / "good.tvf").save(set));

	TalvorenFileIoAlgorithm reader;
	EXPECT_TRUE(reader.canLoad((dir / "good.tvf").string()));
	reader.setLocation((dir / "good.tvf").string());
	reader.compute();
	ASSERT_EQ(reader.status(), Algorithm::Success);
	// Taking the output empties the reader, so the size and name are checked on this copy of the
	// result and a second call yields nothing.
	OwningDataList out = reader.takeOutput();
	ASSERT_EQ(out.size(), 1);
	EXPECT_EQ(out[0]->name(), "pictures");
	EXPECT_EQ(reader.takeOutput().size(), 0) << "the output is handed over once";

	// Truncated, missing and foreign files.
	const auto good = std::filesystem::file_size(dir / "good.tvf");
	// The cut is made on a copy, at half the size in bytes, so the file starts correctly and ends
	// too early.
	std::filesystem::copy_file(dir / "good.tvf", dir / "short.tvf");
	std::filesystem::resize_file(dir / "short.tvf", good / 2);
	// The temporary stream closes at the end of this statement, so the text is on disk before the
	// reader opens the file.
	std::ofstream(dir / "text.tvf") << "not a data file";
	// missing.tvf is never created. The same reader serves all three names after its earlier
	// success, so each failure must also leave no output behind.
	for (const char* name : {"short.tvf", "missing.tvf", "text.tvf"})
	{
		// A new sink for each file, so a message about one name cannot satisfy the check for the
		// next.
		Log::CaptureSink log(Log::Error);
		reader.setLocation((dir / name).string());
		reader.compute();
		EXPECT_EQ(reader.status(), Algorithm::Error) << name;
		EXPECT_EQ(reader.takeOutput().size(), 0) << name;
		EXPECT_TRUE(log.contains(Log::Error, name)) << name;
	}
}

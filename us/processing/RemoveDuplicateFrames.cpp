/*
 * Compares each 8-bit frame with the one before it and removes repeats from an image set; with
 * tearing repair it also joins two partly redrawn frames into one. The verdict comes from
 * processImage, which keeps the previous frame and the last changed region in the shared state, so
 * frames must be passed in their recorded order. compute first judges the whole set forwards, then
 * walks backwards to settle verdicts that depend on a later frame and to merge and remove. The
 * overload for single images serves a running stream: it can only pass or refuse the frame at
 * hand, as there is no second pass.
 */
#include "us/processing/RemoveDuplicateFrames.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Talvoren::US {

// Written by const methods through the pointer, so constness does not make parallel calls
// independent. `pending` has two layouts: without tearing repair it is the last difference box
// (first and last column, first and last row); with it, (first row, end row, 0, 1) is a partial
// frame waiting for its other part, and (merge row, 0, 0, 0) is the outcome of a split.
struct RemoveDuplicateFrames::State
{
	std::shared_ptr<const Frame> previous;
	Eigen::Vector4i pending = Eigen::Vector4i::Zero();
	int minMaxDiff = 0;
	int maxMaxDiff = 0;
	double minMeanDiff = 0.0;
	double maxMeanDiff = 0.0;
};

// With no previous frame, the next one is judged new whatever it shows.
void RemoveDuplicateFrames::forgetPreviousFrame() const { *m_state = State(); }

namespace {

// One byte per channel and no padding between rows, which the row arithmetic below relies on.
std::size_t rowBytes(const RemoveDuplicateFrames::Frame& f)
{
	return static_cast<std::size_t>(f.descriptor().dimensions().x()) * static_cast<std::size_t>(f.descriptor().channels());
}

// Frames as 8-bit images sharing the set's memory; null for another pixel type.
std::shared_ptr<const RemoveDuplicateFrames::Frame> typedFrame(SharedImageSet& set, int i)
{
	const std::shared_ptr<SharedImage> image = set.getShared(i);
	if (!image)
		return nullptr;
	return std::dynamic_pointer_cast<const RemoveDuplicateFrames::Frame>(image->sharedMem());
}

// Prints frame numbers counted from 1 in the set as it was before removal. From 30 frames on it
// gives a share instead: 30 of 120 prints 25%.
std::string frameList(const std::vector<int>& status, int wanted, int count, int total)
{
	if (count == 0)
		return {};
	std::ostringstream out;
	if (count >= 30)
	{
		out << ", " << count * 100 / static_cast<double>(total) << "% of all";
		return out.str();
	}
	out << ": \n";
	for (std::size_t i = 0; i < status.size(); ++i)
		if (status[i] == wanted)
			out << i + 1 << " ";
	return out.str();
}

}    // namespace

RemoveDuplicateFrames::RemoveDuplicateFrames(SharedImageSet* images)
	: m_images(images)
	, m_state(std::make_unique<State>())
{
	// Differences and rows are counts of grey levels and of rows, and the
	// share is one of the frame's pixels: outside these every frame, or
	// none, would be taken for a duplicate.
	diffMax.setMinimum(0);
	diffMean.setMinimum(0.0);
	maxIdenticalProp.setRange(0.0, 1.0);
	borderSize.setMinimum(0);
	printOnly.setDescription("detect and report only; change nothing");
	repairHorizontalTearing.setDescription("compare bands of rows, to merge or drop frames grabbed while the screen was redrawn");
	equalizeTs.setDescription("spread the timestamps of the remaining frames evenly");
	diffMax.setDescription("largest pixel difference (exclusive) of a near-duplicate; with tearing repair the per-pixel tolerance");
	diffMean.setDescription("largest mean difference (exclusive) of a near-duplicate");
	maxIdenticalProp.setDescription("a frame whose share of identical mid-grey pixels exceeds this is a duplicate");
	borderSize.setDescription("tearing repair: rows of tolerance at the top and bottom, and the gap bridged between changed rows");
	strictMode.setDescription("tearing repair: refuse frames with several changed bands; merge only bands that span the frame together");
}

RemoveDuplicateFrames::~RemoveDuplicateFrames() = default;

// Looks at the pixel type of the first frame only; compute checks the rest. A null `algorithm`
// asks for the test alone, otherwise the caller receives a new object.
bool RemoveDuplicateFrames::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* set = data.getImage(Data::ImageSet, Data::Ultrasound);
	if (!set || !set->img(0) || set->img(0)->descriptor().pixelType() != UByte)
		return false;
	if (algorithm)
		*algorithm = new RemoveDuplicateFrames(set);
	return true;
}

// The limits are inclusive: boxes that share a single column or row, such as columns 0-10 and
// 10-20, overlap if their other axis does too.
bool RemoveDuplicateFrames::overlap(const Eigen::Vector4i& a, const Eigen::Vector4i& b)
{
	return !(a[1] < b[0] || a[0] > b[1] || a[3] < b[2] || a[2] > b[3]);
}

// True only if all pixels agree. Frames that are not compatible return false and leave the output
// arguments as they were, so callers must initialise them.
bool RemoveDuplicateFrames::compareImages(const Frame& a, const Frame& b, Eigen::Vector4i& box, int& maxDiff, double& meanDiff,
                                          double& identicalProp)
{
	if (!Image::compatible(a, b, false, false, false))
		return false;
	const int w = a.descriptor().dimensions().x();
	const int h = a.descriptor().dimensions().y();
	const int channels = a.descriptor().channels();
	const unsigned char* pa = a.pointer();
	const unsigned char* pb = b.pointer();
	Eigen::Vector4i found(w, -1, h, -1);
	std::uint64_t identical = 0;
	std::uint64_t sum = 0;
	int largest = 0;
	bool same = true;
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x, pa += channels, pb += channels)
		{
			int c = 0;
			while (c < channels && pa[c] == pb[c])
				++c;
			if (c == channels)
			{
				// Near-black and near-white pixels are left out, since a large black background
				// would otherwise make different frames look alike. The share is still taken of
				// all pixels: of 100, with 60 equal black, 30 equal mid-grey and 10 different, it
				// is 0.30.
				if (pa[0] >= 6 && pa[0] < 250)
					++identical;
				continue;
			}
			const int d = std::abs(int(pa[c]) - int(pb[c]));
			largest = std::max(largest, d);
			found = Eigen::Vector4i(std::min(found[0], x), std::max(found[1], x), std::min(found[2], y), std::max(found[3], y));
			sum += static_cast<std::uint64_t>(d);
			same = false;
		}
	const double pixels = double(w) * double(h);
	identicalProp = double(identical) / pixels;
	meanDiff = double(sum) / (double(channels) * pixels);
	maxDiff = largest;
	box = same ? Eigen::Vector4i::Zero() : found;
	return same;
}

// Marks changed rows, closes small gaps between them and returns the runs as pairs of first row
// and end row. A row is changed as soon as one byte differs by more than `tolerance` while both
// values lie within 5 to 250.
std::vector<Eigen::Vector2i> RemoveDuplicateFrames::compareFrameRegions(const Frame& a, const Frame& b, int tolerance, int gap)
{
	std::vector<Eigen::Vector2i> bands;
	if (!Image::compatible(a, b, false, false, false))
		return bands;
	const int h = a.descriptor().dimensions().y();
	// Every byte of a row counts, whatever the channels.
	const std::size_t row = rowBytes(a);
	std::vector<char> changed(static_cast<std::size_t>(h), 0);
	for (int y = 0; y < h; ++y)
	{
		const unsigned char* pa = a.pointer() + static_cast<std::size_t>(y) * row;
		const unsigned char* pb = b.pointer() + static_cast<std::size_t>(y) * row;
		for (std::size_t x = 0; x < row; ++x)
			if (std::abs(int(pa[x]) - int(pb[x])) > tolerance && pa[x] >= 5 && pa[x] <= 250 && pb[x] >= 5 && pb[x] <= 250)
			{
				changed[static_cast<std::size_t>(y)] = 1;
				break;
			}
	}
	if (gap >= 1)
	{
		// Rows below are seen as they were; rows above as bridged so far.
		std::vector<int> nextChanged(static_cast<std::size_t>(h) + 1, h);
		for (int y = h - 1; y >= 0; --y)
			nextChanged[static_cast<std::size_t>(y)] = changed[static_cast<std::size_t>(y)] ? y : nextChanged[static_cast<std::size_t>(y) + 1];
		int lastChanged = -1;
		for (int y = 0; y < h; ++y)
		{
			// A row is bridged when changed rows lie within `gap` both above and below. With gap 2
			// and changes in rows 10 and 13, row 11 qualifies (distances 1 and 2) and then counts
			// as changed for row 12, which gives one run from 10 to 13.
			if (!changed[static_cast<std::size_t>(y)] && lastChanged >= 0 && y - lastChanged <= gap)
			{
				const int below = nextChanged[static_cast<std::size_t>(y) + 1];
				if (below < h && below - y <= gap)
					changed[static_cast<std::size_t>(y)] = 1;
			}
			if (changed[static_cast<std::size_t>(y)])
				lastChanged = y;
		}
	}
	int first = -1;
	for (int y = 0; y < h; ++y)
	{
		if (changed[static_cast<std::size_t>(y)])
		{
			if (first < 0)
				first = y;
			continue;
		}
		// Runs of one or two rows are ignored. The end is the first unchanged row: rows 10 to 12
		// give the pair (10, 13).
		if (first >= 0 && y - first >= 3)
			bands.emplace_back(first, y);
		first = -1;
	}
	// A run still open at the bottom has no unchanged row after it; it is closed with the last
	// row, whatever its length.
	if (first >= 0)
		bands.emplace_back(first, h - 1);
	return bands;
}

// The frame replaces the stored one before it is judged, so the comparison is with the direct
// predecessor even if that was a duplicate. A slow drift in steps below the limits is therefore
// dropped throughout.
RemoveDuplicateFrames::FrameStatus RemoveDuplicateFrames::processImage(std::shared_ptr<const Frame> frame) const
{
	State& s = *m_state;
	const std::shared_ptr<const Frame> previous = std::exchange(s.previous, frame);
	if (!previous)
		return NewFrame;

	if (!repairHorizontalTearing)
	{
		// A frame of another size or layout has nothing in common with the one before.
		if (!Image::compatible(*previous, *frame, false, false, false))
		{
			s.pending = Eigen::Vector4i::Zero();
			return NewFrame;
		}
		Eigen::Vector4i box = Eigen::Vector4i::Zero();
		int maxDiff = 0;
		double meanDiff = 0.0;
		double identicalProp = 0.0;
		// Repeats are the common case of grabbed video: a plain byte comparison
		// settles them; the verdict of identical frames needs no statistics.
		const bool identical = std::memcmp(previous->pointer(), frame->pointer(), frame->descriptor().byteSize()) == 0 ||
		                       compareImages(*previous, *frame, box, maxDiff, meanDiff, identicalProp);
		// Either the share of identical pixels suffices, or both differences must be below their
		// limits. With diffMax 10 and diffMean 1.0, a largest difference of 9 and a mean of 0.4
		// make a duplicate; with a diffMax of 0 the second test cannot succeed.
		const bool duplicate =
			identical || identicalProp > maxIdenticalProp || (meanDiff < diffMean && maxDiff < diffMax);
		// Identical frames leave maxDiff at 0 and stay out of the logged ranges.
		if (maxDiff > 0)
		{
			s.minMaxDiff = std::min(s.minMaxDiff, maxDiff);
			s.maxMaxDiff = std::max(s.maxMaxDiff, maxDiff);
			s.minMeanDiff = std::min(s.minMeanDiff, meanDiff);
			s.maxMeanDiff = std::max(s.maxMeanDiff, meanDiff);
		}
		FrameStatus verdict = Duplicate;
		if (duplicate)
		{
			if (printOnly)
				Log::log(Log::Info, "", "- frame is equal to previous");
		}
		else
		{
			if (printOnly && Log::isAccepted(Log::Info, ""))
			{
				std::ostringstream text;
				text << "- " << box << ", diff max " << maxDiff << ", mean " << meanDiff << ", prop identical " << identicalProp;
				Log::log(Log::Info, "", text.str());
			}
			// Two successive changes in separate areas are taken as one picture that arrived in
			// two parts. If the last change covered rows 0-239 and this one covers 240-479, the
			// result is SplitFrame, and compute then drops the earlier frame.
			verdict = s.pending.isZero() || overlap(box, s.pending) ? NewFrame : SplitFrame;
		}
		s.pending = box;
		return verdict;
	}

	const std::vector<Eigen::Vector2i> bands = compareFrameRegions(*frame, *previous, diffMax, borderSize);
	const int last = frame->descriptor().dimensions().y() - 1;
	const int b = borderSize;
	if (bands.empty())
	{
		s.pending.setZero();
		return Duplicate;
	}
	// One band reaching both borders within the tolerance is a complete new picture: for 480 rows
	// and a borderSize of 10, a band from 4 to 475 passes, as 4 <= 10 and 475 >= 469.
	if (bands.size() == 1 && bands[0][0] <= b && bands[0][1] >= last - b)
	{
		s.pending.setZero();
		return NewFrame;
	}
	if (strictMode && bands.size() >= 2)
	{
		s.pending.setZero();
		if (Log::isAccepted(Log::Warning, ""))
		{
			std::ostringstream text;
			text << "Cannot handle frame, too many different regions of overlap (";
			for (const Eigen::Vector2i& band : bands)
				text << band[0] << "-" << band[1] << " ";
			text << "). Dropping frame.";
			Log::log(Log::Warning, "", text.str());
		}
		return Duplicate;
	}
	Eigen::Vector2i longest(0, 0);
	for (const Eigen::Vector2i& band : bands)
		if (band[1] - band[0] > longest[1] - longest[0])
			longest = band;
	const int f = longest[0];
	const int e = longest[1];
	// A 1 in the last place says that a partial frame is waiting. If none is, this frame becomes
	// the waiting one.
	if (s.pending[3] != 1)
	{
		s.pending = Eigen::Vector4i(f, e, 0, 1);
		return PartialFrame;
	}
	const int pf = s.pending[0];
	const int pe = s.pending[1];
	// The waiting band is the upper part and this one continues it. With 0-240 waiting and 238-479
	// now, 240 >= 237 holds and the positive merge row 238 is left for compute.
	if (pe >= f - 1 && (!strictMode || (pf <= b && e >= last - b)))
	{
		s.pending = Eigen::Vector4i(f, 0, 0, 0);
		return SplitFrame;
	}
	if (pf - 1 <= e && (!strictMode || (pe >= last - b && f <= b)))
	{
		// The negative sign tells mergeFrames that this frame brings the upper part. In strict
		// mode, 240-479 waiting and 0-241 now give -241.
		s.pending = Eigen::Vector4i(-e, 0, 0, 0);
		return SplitFrame;
	}
	Log::logf(Log::Warning, "", "Cannot merge frames ({}-{} vs. {}-{}). Dropping both.", pf, pe, f, e);
	s.pending.setZero();
	return Duplicate;
}

SequentialImageProcessor::Result RemoveDuplicateFrames::processImage(const SharedImage& image, const DataComponentList& components) const
{
	const auto* typed = dynamic_cast<const Frame*>(image.mem());
	// Frames of another pixel type pass unjudged.
	if (typed && processImage(std::make_shared<const Frame>(*typed)) != NewFrame)
		return {nullptr, DataComponentList()};
	Result result{image.clone(), DataComponentList()};
	result.second.copyFrom(components);
	return result;
}

void RemoveDuplicateFrames::mergeFrames(int index, int mergeRow)
{
	if (!m_images || index < 1 || index >= m_images->size() || mergeRow == 0)
		return;
	auto* from = dynamic_cast<Frame*>(m_images->mem(index));
	auto* into = dynamic_cast<Frame*>(m_images->mem(index - 1));
	if (!from || !into || !Image::compatible(*from, *into, false, false, false))
		return;
	const int h = from->descriptor().dimensions().y();
	const std::size_t row = rowBytes(*from);
	// A positive merge row starts the copy one row above it, so 238 starts at row 237. A negative
	// one copies from the top: -241 gives an end row of 241, exclusive, thus rows 0 to 240.
	const int firstRow = mergeRow >= 1 ? mergeRow - 1 : 0;
	const int endRow = std::min(h, mergeRow >= 1 ? h - 1 : -mergeRow);
	if (endRow <= firstRow)
		return;
	std::memcpy(into->pointer() + static_cast<std::size_t>(firstRow) * row, from->pointer() + static_cast<std::size_t>(firstRow) * row,
	            static_cast<std::size_t>(endRow - firstRow) * row);
	m_images->get(index - 1)->setDirtyMem();
}

void RemoveDuplicateFrames::compute()
{
	// Stands until a path below sets another status, so leaving by an exception reports an error.
	setStatus(Error);
	if (!m_images)
	{
		setStatus(IncompleteInput, "there is no image set to remove duplicate frames from");
		return;
	}
	const int n = m_images->size();
	if (n == 0)
	{
		Log::log(Log::Info, "", "Found no duplicate frames, no frames merged.");
		setStatus(Success);
		return;
	}
	std::vector<std::shared_ptr<const Frame>> frames;
	for (int i = 0; i < n; ++i)
	{
		// All frames are checked before the first removal, so a set with an unsuitable frame is
		// left unchanged.
		frames.push_back(typedFrame(*m_images, i));
		if (!frames.back())
		{
			Log::logf(Log::Error, "", "Remove duplicate frames: frame {} is not an 8-bit image; no frame was removed.", i + 1);
			setStatus(IncompleteInput);
			return;
		}
	}
	State& s = *m_state;
	// Frame 0 has no predecessor and stays new. The minima start at 255, the largest possible
	// difference of 8-bit values, so that the first real one replaces them.
	s.previous = frames[0];
	s.pending.setZero();
	s.minMaxDiff = 255;
	s.maxMaxDiff = 0;
	s.minMeanDiff = 255.0;
	s.maxMeanDiff = 0.0;

	std::vector<int> status(static_cast<std::size_t>(n), NewFrame);
	std::vector<int> mergeRow(static_cast<std::size_t>(n), 0);
	for (int i = 1; i < n; ++i)
	{
		status[static_cast<std::size_t>(i)] = processImage(frames[static_cast<std::size_t>(i)]);
		// The merge row must be fetched at once, as the next call overwrites `pending`.
		if (status[static_cast<std::size_t>(i)] == SplitFrame)
			mergeRow[static_cast<std::size_t>(i)] = s.pending[0];
	}
	frames.clear();
	if (!repairHorizontalTearing && Log::isAccepted(Log::Info, ""))
	{
		std::ostringstream text;
		text << "Range of max differences [" << s.minMaxDiff << ".." << s.maxMaxDiff << "], mean [" << s.minMeanDiff << ".."
		     << s.maxMeanDiff << "]";
		Log::log(Log::Info, "", text.str());
	}

	int removed = 0;
	int merged = 0;
	int splits = 0;
	const auto at = [&](int i) -> int& { return status[static_cast<std::size_t>(i)]; };
	// Going backwards keeps the indices below `i` valid after a removal, so `status` and
	// `mergeRow` still match the set.
	for (int i = n - 1; i >= 0; --i)
	{
		if (!repairHorizontalTearing)
		{
			if (at(i) == SplitFrame)
			{
				// The later frame holds both parts and stays; the one before it is marked here and
				// removed in the next round. New, New, Split thus keeps frames 0 and 2.
				at(i) = NewFrame;
				if (i > 0)
					at(i - 1) = Duplicate;
				++splits;
				continue;
			}
		}
		else if (i > 0)
		{
			// A partial frame that was then repeated is kept as a picture of its own, whereas one
			// followed by a complete new picture is dropped.
			if (at(i) == Duplicate && at(i - 1) == PartialFrame)
				at(i - 1) = NewFrame;
			if (at(i) == NewFrame && at(i - 1) == PartialFrame)
				at(i - 1) = Duplicate;
			if (i >= 2 && at(i) == Duplicate && at(i - 1) == SplitFrame)
			{
				// The repeat shows that the split frame was already complete, so the last of the
				// three is kept and no merge is needed: New, Partial, Split, Duplicate keeps
				// frames 0 and 3.
				at(i) = NewFrame;
				at(i - 1) = Duplicate;
				at(i - 2) = Duplicate;
			}
		}
		if (at(i) == Duplicate)
		{
			if (!printOnly)
				m_images->remove(i, 1);
			++removed;
		}
		else if (at(i) == SplitFrame && i > 0 && at(i - 1) == PartialFrame)
		{
			if (!printOnly)
			{
				// Rows must be copied into the frame before while this one still exists.
				mergeFrames(i, mergeRow[static_cast<std::size_t>(i)]);
				m_images->remove(i, 1);
			}
			++merged;
		}
	}
	if (removed == 0 && merged == 0)
	{
		Log::log(Log::Info, "", "Found no duplicate frames, no frames merged.");
		setStatus(Success);
		return;
	}

	bool equalized = false;
	const int remaining = m_images->size();
	// Reached only after something was removed or merged. Below three frames there is none between
	// the first and the last to move.
	if (!printOnly && equalizeTs && m_images->hasTimestamps() && remaining >= 3)
	{
		Selection all;
		all.setAll(remaining);
		m_images->setSelection(all);
		const double t0 = m_images->timestamp(0);
		// Computed before the loop overwrites the timestamps. Five frames from 100 to 180 get a
		// step of 20: 100, 120, 140, 160, 180.
		const double step = (m_images->timestamp(remaining - 1) - t0) / (remaining - 1);
		for (int k = 1; k < remaining; ++k)
			m_images->setTimestamp(t0 + k * step, k);
		equalized = true;
	}

	if (Log::isAccepted(Log::Info, ""))
	{
		std::ostringstream text;
		text << (printOnly ? "Found " : "Removed ") << removed << " duplicate frames";
		if (splits != 0)
			text << " (with " << splits << " split regions)";
		text << frameList(status, Duplicate, removed, n);
		if (repairHorizontalTearing)
			text << "\n" << (printOnly ? "Found to merge " : "Merged ") << merged << " frames" << frameList(status, SplitFrame, merged, n);
		if (equalized)
			text << ", equalized timestamps";
		Log::log(Log::Info, "", text.str());
	}
	setStatus(Success);
}

}    // namespace Talvoren::US

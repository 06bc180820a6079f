/*
 * Separates the coloured pixels of three-channel frames from the gray ones by how far their
 * channels lie apart. compute() sends the input's frames one by one through the static
 * processFrame(), gathers the results in new sweeps and lets finish() copy what belongs to the
 * sweep as a whole. The sweeps wait in m_doppler and m_bmode until takeOutput() gives them away,
 * so settings must be in place before compute(). The input is held by reference and has to outlive
 * the algorithm.
 */
#include "us/processing/ExtractDoppler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cstdlib>

namespace Talvoren::US {

ExtractDoppler::ExtractDoppler(UltrasoundSweep& sweep)
	: m_sweep(sweep)
{
	setSettingDescription("colorThreshold", "largest difference between two channels (grey levels) of a pixel that is gray (B-mode); more is coloured");
	setSettingRange("colorThreshold", "between 0 and 255");
	setSettingDescription("limitColors", "coloured pixels that are mostly green (annotations, traces) are not Doppler");
	setSettingDescription("outputBmode", "also hand out the B-mode sweep (coloured pixels 0) after the Doppler one");
}

// The header only forward declares UltrasoundSweep, so the destructor has to stand here, where the
// type is complete and the unique_ptr members can delete it.
ExtractDoppler::~ExtractDoppler()
{
	m_bmode.reset();
	m_doppler.reset();
}

// Looks at the first frame alone; a later frame of another format comes to light in compute(),
// which then fails.
bool ExtractDoppler::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::ImageSet, Data::Ultrasound));
	if (!sweep || sweep->size() == 0 || !sweep->img(0) || sweep->img(0)->descriptor().channels() != 3)
		return false;
	if (algorithm)
		*algorithm = new ExtractDoppler(*sweep);
	return true;
}

void ExtractDoppler::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Channels hold grey levels 0 to 255: a threshold below 0 makes every
	// pixel coloured, one above 255 none.
	if (int threshold = colorThreshold; properties->param("colorThreshold", threshold))
	{
		// Both ends are valid: at 0 a pixel is gray just when its three channels are equal, at 255
		// every pixel is, as 8-bit values cannot differ by more. With the default in place, 300 is
		// refused and 18 stays.
		if (threshold >= 0 && threshold <= 255)
			colorThreshold = threshold;
		else
			SettingRefusals::refuse("ExtractDoppler", "colorThreshold", std::to_string(threshold),
				"it is a difference of grey levels from 0 to 255; keeping " + std::to_string(colorThreshold), SettingRefusals::AnyData);
	}
	properties->param("limitColors", limitColors);
	properties->param("outputBmode", outputBmode);
}

void ExtractDoppler::configuration(Properties* properties) const
{
	if (!properties)
		return;
	properties->setParam("colorThreshold", colorThreshold);
	properties->setParam("limitColors", limitColors);
	properties->setParam("outputBmode", outputBmode);
}

bool ExtractDoppler::processFrame(const TypedImage<unsigned char>& frame, TypedImage<unsigned char>** colorOut,
                                  TypedImage<unsigned char>** bmodeOut, TypedImage<unsigned char>** grayMaskOut, int colorThreshold,
                                  bool limitColors)
{
	if (frame.descriptor().channels() != 3)
		return false;
	TypedImage<unsigned char>* color = nullptr;
	TypedImage<unsigned char>* bmode = nullptr;
	TypedImage<unsigned char>* mask = nullptr;
	// Starting from a copy means Doppler pixels need no write; the loop blacks out the rest.
	if (colorOut)
		color = *colorOut = new TypedImage<unsigned char>(frame);
	ImageDescriptor gray = frame.descriptor();
	gray.setChannels(1);
	if (bmodeOut)
		bmode = *bmodeOut = new TypedImage<unsigned char>(gray);
	if (grayMaskOut)
		mask = *grayMaskOut = new TypedImage<unsigned char>(gray);

	const std::uint64_t pixels = frame.descriptor().numberOfPixels();
	const unsigned char* in = frame.pointer();
	unsigned char* c = color ? color->pointer() : nullptr;
	unsigned char* b = bmode ? bmode->pointer() : nullptr;
	unsigned char* m = mask ? mask->pointer() : nullptr;
	for (std::uint64_t p = 0; p < pixels; ++p, in += 3)
	{
		const int r = in[0];
		const int g = in[1];
		const int bl = in[2];
		// The three pairs are tested separately because small steps add up: with a threshold of
		// 18, (100, 118, 136) passes red-green and green-blue with 18 each but fails red-blue with
		// 36, so it is coloured.
		const bool isGray = std::abs(r - g) <= colorThreshold && std::abs(r - bl) <= colorThreshold && std::abs(g - bl) <= colorThreshold;
		if (b)
			b[p] = isGray ? static_cast<unsigned char>((r + g + bl) / 3) : 0;
		if (m)
			m[p] = isGray ? 1 : 0;
		if (c)
		{
			// Green is too strong once it reaches 1.25 times the mean of red and blue. (200, 120,
			// 0) gives 960 < 1000 and stays Doppler; yellow (200, 200, 0) gives 1600 >= 1000 and
			// is blacked out.
			const bool doppler = !isGray && !(limitColors && 8u * unsigned(g) >= 5u * unsigned(r + bl));
			if (!doppler)
				c[3 * p] = c[3 * p + 1] = c[3 * p + 2] = 0;
		}
	}
	return true;
}

namespace {

// The pixel grid is unchanged, so what describes it carries over.
void finish(UltrasoundSweep& out, const UltrasoundSweep& in, const Selection& all, const std::string& suffix)
{
	for (int t = 0; t < in.numTracking(); ++t)
		out.addTracking(std::make_unique<TrackingSequence>(*in.tracking(t)));
	out.setUseTracking(in.trackingUsed());
	out.setUseTimestamps(in.useTimestamps());
	if (const auto* meta = in.components().get<UltrasoundMetadata>())
		out.components().add(meta->clone());
	if (const auto* geometry = in.components().get<FrameGeometryMetadata>(); geometry && geometry->frameGeometry())
		out.setFrameGeometry(*geometry->frameGeometry());
	out.setSize(in.sizeX(), in.sizeY(), true);
	out.setSelection(all);
	out.setName(in.name() + suffix);
}

}    // namespace

void ExtractDoppler::compute()
{
	// Old results go first and new ones are built in locals: a run that stops at a bad frame
	// leaves both members null, so takeOutput() returns an empty list instead of stale sweeps.
	m_doppler.reset();
	m_bmode.reset();
	auto doppler = std::make_unique<UltrasoundSweep>();
	auto bmode = outputBmode ? std::make_unique<UltrasoundSweep>() : nullptr;
	for (int i = 0; i < m_sweep.size(); ++i)
	{
		const TypedImage<unsigned char>* frame = m_sweep.typed(i);
		TypedImage<unsigned char>* color = nullptr;
		TypedImage<unsigned char>* gray = nullptr;
		// processFrame() checks the channels before it allocates, so on failure `color` and `gray`
		// are still null and nothing leaks. On success the shared_ptrs below take over the raw
		// pointers.
		if (!frame || !processFrame(*frame, &color, bmode ? &gray : nullptr, nullptr, colorThreshold, limitColors))
		{
			Log::logf(Log::Error, "", "Extract Doppler: frame {} is not an 8-bit RGB image; nothing was extracted.", i + 1);
			setStatus(Error);
			return;
		}
		const auto copyFrameComponents = [&](UltrasoundSweep& out, int index) {
			if (const auto* meta = m_sweep.components(i).get<UltrasoundMetadata>())
				out.components(index).add(meta->clone());
		};
		const int d = doppler->add(std::shared_ptr<MemImage>(color));
		copyFrameComponents(*doppler, d);
		if (bmode)
			copyFrameComponents(*bmode, bmode->add(std::shared_ptr<MemImage>(gray)));
		if (m_sweep.hasTimestamps())
		{
			doppler->setTimestamp(m_sweep.timestamp(i), i);
			if (bmode)
				bmode->setTimestamp(m_sweep.timestamp(i), i);
		}
	}
	// Both sweeps received one frame per input frame, so a selection sized by the Doppler sweep
	// serves both.
	Selection all;
	all.setAll(doppler->size());
	finish(*doppler, m_sweep, all, " Doppler");
	m_doppler = std::move(doppler);
	if (bmode)
	{
		finish(*bmode, m_sweep, all, " B-Mode");
		m_bmode = std::move(bmode);
	}
	setStatus(Success);
}

OwningDataList ExtractDoppler::takeOutput()
{
	OwningDataList list;
	if (m_doppler)
		list.add(std::move(m_doppler));
	if (m_bmode)
		list.add(std::move(m_bmode));
	return list;
}

}    // namespace Talvoren::US

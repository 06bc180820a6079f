/*
 * Turns one image data set into frame descriptors and then into pixels. loadFrames must run first:
 * it reads the header into m_layout and m_frames, checks that the pixel data can hold the frames,
 * and works out spacing, rescale and times. loadFrameData and loadFrameProperties then serve one
 * frame at a time from that state. Decoding compressed frames also moves an unlocked cursor
 * (m_nextFrame, m_nextFragment), so two threads must not decode from the same object at once.
 */
#include "sdk/dicom/MultiFrameImageIOD.h"

#include "sdk/dicom/JpegStructure.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace Talvoren::Dicom {

namespace {

// One limit for the whole process, atomic so that it can be changed while another thread loads.
// The 64-bit type matters: 16 << 30 is 17179869184, too large for 32 bits.
std::atomic<std::uint64_t> s_maxDecodedBytes{std::uint64_t(16) << 30};

std::uint32_t readUint32(const Uint8* bytes)
{
	// Lowest byte first, as RLE headers are stored, whatever the machine's byte order: 03 00 00 00
	// gives 3. Each byte is widened before its shift so that << 24 cannot overflow a signed int.
	return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 | static_cast<std::uint32_t>(bytes[2]) << 16 |
		static_cast<std::uint32_t>(bytes[3]) << 24;
}

/// Why the RLE fragments cannot be decoded safely, or empty. Each frame is
/// one fragment whose header counts its segments (one per byte of a sample)
/// and gives their offsets, which must lie in the fragment in order; DCMTK's
/// decoder trusts them.
std::string rleProblem(DcmPixelSequence& sequence, int frames, int segments)
{
	// Item 0 is the offset table, so 10 frames need exactly 11 items.
	if (sequence.card() != static_cast<unsigned long>(frames) + 1)
		return fmt::format("its RLE data holds {} fragments for {} frames", sequence.card() > 0 ? sequence.card() - 1 : 0, frames);
	for (unsigned long i = 1; i < sequence.card(); ++i)
	{
		DcmPixelItem* item = nullptr;
		Uint8* bytes = nullptr;
		// The RLE header takes 64 bytes: the segment count and 15 offsets. PixelLayout::problem
		// allows at most 3 samples of 2 bytes, thus 6 segments, so the offset reads below stay
		// inside it.
		if (sequence.getItem(item, i).bad() || !item || item->getLength() < 64 || item->getUint8Array(bytes).bad() || !bytes)
			return fmt::format("its RLE frame {} has no complete header", i - 1);
		const std::uint64_t size = item->getLength();
		if (readUint32(bytes) != static_cast<std::uint32_t>(segments))
			return fmt::format("its RLE frame {} has {} segments where {} are needed", i - 1, readUint32(bytes), segments);
		// Offsets count from the start of the fragment, so the first segment cannot begin before
		// the header ends. After that an offset may repeat but not go back.
		std::uint64_t previous = 64;
		for (int k = 0; k < segments; ++k)
		{
			const std::uint64_t offset = readUint32(bytes + 4 + 4 * k);
			if (offset < previous || offset >= size)
				return fmt::format("its RLE frame {} has a segment outside the fragment", i - 1);
			previous = offset;
		}
	}
	return {};
}

bool isJpeg(E_TransferSyntax xfer)
{
	// Relies on DCMTK's enumeration listing the JPEG processes without a gap; RLE and JPEG-LS have
	// values outside this range.
	return xfer >= EXS_JPEGProcess1 && xfer <= EXS_JPEGProcess14SV1;
}

/// Why the JPEG fragments cannot be decoded safely, or empty: DCMTK's
/// decoder walks their markers without bounds and may never return on a
/// malformed stream.
std::string jpegProblem(DcmPixelSequence& sequence, int frames, const JpegStructure::Expected& expected)
{
	// Pointers into the pixel items, not copies; they hold only as long as the sequence keeps its
	// data.
	std::vector<std::pair<const std::uint8_t*, std::size_t>> fragments;
	for (unsigned long i = 1; i < sequence.card(); ++i)
	{
		DcmPixelItem* item = nullptr;
		Uint8* bytes = nullptr;
		if (sequence.getItem(item, i).bad() || !item)
			return fmt::format("its compressed fragment {} cannot be read", i - 1);
		// An empty fragment keeps its place as a null entry instead of being refused here, so
		// positions in the list still match the item numbers less one.
		if (item->getLength() == 0)
			fragments.emplace_back(nullptr, 0);
		else if (item->getUint8Array(bytes).bad() || !bytes)
			return fmt::format("its compressed fragment {} cannot be read", i - 1);
		else
			fragments.emplace_back(bytes, item->getLength());
	}
	return JpegStructure::problem(fragments, frames, expected);
}

}    // namespace

std::uint64_t MultiFrameImageIOD::maxDecodedBytes()
{
	return s_maxDecodedBytes.load();
}

void MultiFrameImageIOD::setMaxDecodedBytes(std::uint64_t bytes)
{
	s_maxDecodedBytes.store(bytes);
}

// The modules join this object's module list as they are built. As members they are built after
// the IOD base and destroyed before it, so the list exists both when they join and when they
// leave.
MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset* dataset, std::string name)
	: IOD(dataset, std::move(name)), m_common(*this, 1), m_pixels(*this, 1)
{
}

MultiFrameImageIOD::~MultiFrameImageIOD() = default;

void MultiFrameImageIOD::readPalette()
{
	const std::vector<int> descriptor = m_pixels.redPaletteDescriptor.value();
	// An early return raises no error itself: on a first load it leaves a table empty, which
	// PixelLayout::problem then reports. That is why readLayout calls this before problem().
	if (descriptor.size() != 3 || m_pixels.greenPaletteDescriptor.value() != descriptor || m_pixels.bluePaletteDescriptor.value() != descriptor)
		return;
	// 0 entries stands for 65536; the first mapped value is signed when the pixels are.
	const size_t entries = descriptor[0] == 0 ? 65536 : static_cast<size_t>(static_cast<std::uint16_t>(descriptor[0]));
	// The cast to 16 bits settles the sign however the element delivered the number: 65436 becomes
	// -100 for signed pixels and stays 65436 for unsigned ones. isSigned must therefore be read
	// beforehand.
	m_layout.paletteFirst = m_layout.isSigned ? static_cast<std::int16_t>(descriptor[1]) : static_cast<std::uint16_t>(descriptor[1]);
	m_layout.paletteBits = descriptor[2];
	const DcmTagKey tags[3] = {DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData, DCM_BluePaletteColorLookupTableData};
	for (int c = 0; c < 3; ++c)
	{
		DcmElement* element = nullptr;
		auto& lut = m_layout.palette[static_cast<size_t>(c)];
		// Cleared before the lookup so that a table that cannot be read ends up empty rather than
		// keeping entries of an earlier load.
		lut.clear();
		if (dataset()->findAndGetElement(tags[c], element).bad() || !element)
			return;
		const unsigned long length = element->getLength();
		Uint16* words = nullptr;
		Uint8* bytes = nullptr;
		if (length >= 2 * entries && element->getUint16Array(words).good() && words)
		{
			lut.assign(words, words + entries);
			// 8-bit entries held in words keep only their low byte: 0x1212 becomes 0x12, which
			// convert then uses as it is.
			if (m_layout.paletteBits == 8)
				for (auto& v : lut)
					v &= 0xff;
		}
		else if (m_layout.paletteBits == 8 && length >= entries && element->getUint8Array(bytes).good() && bytes)
			lut.assign(bytes, bytes + entries);    // one byte per entry
		else
			return;
	}
}

void MultiFrameImageIOD::readLayout()
{
	// Always throws, so the code after a call to it can rely on the condition that was tested.
	auto refuse = [&](const std::string& why) { throw std::runtime_error(fmt::format("Cannot read {}: {}.", name(), why)); };
	// These four have no fallback below, so they are checked before their values are read.
	for (const ElementBase* element : {static_cast<const ElementBase*>(&m_pixels.rows), static_cast<const ElementBase*>(&m_pixels.columns),
			 static_cast<const ElementBase*>(&m_pixels.bitsAllocated), static_cast<const ElementBase*>(&m_pixels.pixelData)})
		if (!element->isValid())
			refuse(element->exists() ? element->invalidMessage() : element->missingMessage());

	m_layout.rows = m_pixels.rows.value();
	m_layout.columns = m_pixels.columns.value();
	m_layout.samples = m_pixels.samplesPerPixel.value(1);
	m_layout.bitsAllocated = m_pixels.bitsAllocated.value();
	// Order matters here: Bits Stored falls back to Bits Allocated, and High Bit to Bits Stored
	// less one. With 16 allocated, 12 stored and no High Bit, the high bit becomes 11.
	m_layout.bitsStored = m_pixels.bitsStored.value(m_layout.bitsAllocated);
	m_layout.highBit = m_pixels.highBit.value(m_layout.bitsStored - 1);
	m_layout.isSigned = m_pixels.pixelRepresentation.value(0) == 1;
	m_layout.planar = m_pixels.planarConfiguration.value(0) == 1;
	// Without a Photometric Interpretation the sample count decides: three samples are taken as
	// RGB, any other count as MONOCHROME2, and problem() then refuses a count that does not fit.
	const std::string photometric = m_pixels.photometricInterpretation.value(m_layout.samples == 3 ? "RGB" : "MONOCHROME2");
	if (!PixelLayout::colourFromText(photometric, m_layout.colour))
		refuse(fmt::format("its Photometric Interpretation \"{}\" cannot be read", photometric));
	if (m_layout.colour == PixelLayout::Colour::Palette)
		readPalette();
	if (const std::string why = m_layout.problem(); !why.empty())
		refuse(why);

	m_frames = 1;
	if (m_pixels.numberOfFrames.exists())
	{
		if (!m_pixels.numberOfFrames.isValid())
			refuse(m_pixels.numberOfFrames.invalidMessage());
		m_frames = m_pixels.numberOfFrames.value();
		if (m_frames < 1)
			refuse(fmt::format("its Number of Frames {} is not positive", m_frames));
	}
	// Every frame also costs its image and descriptor: counted as 1 KiB, so
	// that a header promising millions of one-pixel frames is bounded too.
	const std::uint64_t perFrame = m_layout.decodedFrameBytes() + 1024;
	// Unsigned multiplication wraps silently, so dividing back shows whether the product is real;
	// m_frames is at least 1 by now. For 512 x 512 pixels of 16 bits a frame counts 524288 + 1024
	// = 525312 bytes, so the default limit admits 32704 frames and refuses 32705.
	const std::uint64_t decoded = perFrame * static_cast<std::uint64_t>(m_frames);
	if (decoded / static_cast<std::uint64_t>(m_frames) != perFrame || decoded > maxDecodedBytes())
		refuse(fmt::format("its {} frames of {} x {} pixels would take more than the {} bytes a data set may decode into", m_frames,
			m_layout.columns, m_layout.rows, maxDecodedBytes()));
}

std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames()
{
	readLayout();
	DcmPixelData* pixels = m_pixels.pixelData.value();
	const E_TransferSyntax xfer = dataset()->getOriginalXfer();
	m_compressed = DcmXfer(xfer).isEncapsulated();
	if (m_compressed)
	{
		DcmPixelSequence* sequence = nullptr;
		if (pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence)
			throw std::runtime_error(fmt::format("Cannot read {}: its compressed pixel data cannot be found.", name()));
		// The first item is the offset table; a frame takes at least one fragment.
		const unsigned long fragments = sequence->card() > 0 ? sequence->card() - 1 : 0;
		if (static_cast<unsigned long>(m_frames) > fragments)
			throw std::runtime_error(fmt::format("Cannot read {}: its Number of Frames {} is beyond the data, which holds {} compressed fragments.",
				name(), m_frames, fragments));
		// One segment per byte of a pixel: 8-bit RGB needs 3 * 8 / 8 = 3, 16-bit monochrome 1 * 16
		// / 8 = 2.
		if (xfer == EXS_RLELossless)
			if (const std::string why = rleProblem(*sequence, m_frames, m_layout.samples * m_layout.bitsAllocated / 8); !why.empty())
				throw std::runtime_error(fmt::format("Cannot read {}: {}.", name(), why));
		if (isJpeg(xfer))
			if (const std::string why = jpegProblem(*sequence, m_frames, {m_layout.rows, m_layout.columns, m_layout.samples}); !why.empty())
				throw std::runtime_error(fmt::format("Cannot read {}: {}.", name(), why));
	}
	else
	{
		const std::uint64_t frameBytes = m_layout.storedFrameBytes();
		const std::uint64_t length = pixels->getLength();
		// Cannot wrap: a stored frame is never larger than a decoded one, and readLayout has
		// already bounded the decoded total.
		const std::uint64_t needed = frameBytes * static_cast<std::uint64_t>(m_frames);
		if (length < needed)
		{
			// When at least one frame is whole, the message tells how many there are: 5242880
			// bytes at 524288 a frame hold 10.
			if (m_frames > 1 && length >= frameBytes)
				throw std::runtime_error(fmt::format("Cannot read {}: its Number of Frames {} is beyond the data, which holds {} frames of {} x {} pixels.",
					name(), m_frames, length / frameBytes, m_layout.columns, m_layout.rows));
			throw std::runtime_error(fmt::format("Cannot read {}: its pixel data holds {} bytes, fewer than the {} that {} frames of {} x {} pixels need.",
				name(), length, needed, m_frames, m_layout.columns, m_layout.rows));
		}
	}

	ImageDescriptor descriptor(m_layout.outputPixelType(), m_layout.columns, m_layout.rows, 1, m_layout.outputChannels());
	// A value of 0.5\0.25 becomes x = 0.25 and y = 0.5. If it is missing, short or not positive,
	// every axis gets 1 and the second argument is false.
	const std::vector<double> spacing = m_pixels.pixelSpacing.value();
	// Pixel Spacing gives the distance between rows first.
	if (spacing.size() >= 2 && spacing[0] > 0 && spacing[1] > 0)
		descriptor.setSpacing(Eigen::Vector3d(spacing[1], spacing[0], 1.0), true);
	else
		descriptor.setSpacing(Eigen::Vector3d::Ones(), false);
	const double slope = m_pixels.rescaleSlope.value(1.0);
	const double intercept = m_pixels.rescaleIntercept.value(0.0);
	// Passes the inverse of DICOM's real = stored * slope + intercept, that is stored = (real +
	// shift) * scale. Slope 2 and intercept -1024 give shift 1024 and scale 0.5, so real 976
	// belongs to stored 1000. A slope of 0 has no inverse and is left out.
	if (slope != 0.0 && (slope != 1.0 || intercept != 0.0))
		descriptor.setShiftScale(-intercept, 1.0 / slope);

	m_times.clear();
	const std::vector<double> increments = m_pixels.frameTimeVector.value();
	// The vector counts only when it has one increment per frame; otherwise the constant Frame
	// Time is used. With neither, m_times stays empty and no frame gets a timestamp.
	if (increments.size() == static_cast<size_t>(m_frames))
	{
		// Increments are summed in milliseconds and stored in seconds: 0, 40, 40 gives 0, 0.04,
		// 0.08.
		double t = 0.0;
		for (double ms : increments)
			m_times.push_back((t += ms) / 1000.0);
	}
	else if (const double ms = m_pixels.frameTime.value(0.0); ms > 0.0)
		for (int i = 0; i < m_frames; ++i)
			m_times.push_back(i * ms / 1000.0);

	std::vector<FrameDescriptor> frames(static_cast<size_t>(m_frames));
	for (int i = 0; i < m_frames; ++i)
	{
		// A plain pointer back to this object, which must outlive the descriptors.
		frames[static_cast<size_t>(i)].iod = this;
		frames[static_cast<size_t>(i)].frameNumber = i;
		frames[static_cast<size_t>(i)].imageDescriptor = descriptor;
	}
	// Back to the start, so that a repeated load does not continue at a fragment reached by an
	// earlier one.
	m_nextFrame = 0;
	m_nextFragment = 0;
	return frames;
}

void MultiFrameImageIOD::loadFrameData(const FrameDescriptor& frame, MemImage& image, int slice)
{
	// Also catches a call before loadFrames, when m_frames is still 0.
	if (frame.frameNumber < 0 || frame.frameNumber >= m_frames)
		throw std::runtime_error(fmt::format("Cannot read {}: it has no frame {}.", name(), frame.frameNumber));
	// convert writes to the image without checking its size, so type, channels, extent and slice
	// must match here. A mismatch is the caller's mistake and throws invalid_argument, unlike the
	// runtime_error for bad data.
	if (image.descriptor().pixelType() != m_layout.outputPixelType() || image.channels() != m_layout.outputChannels() || image.width() != m_layout.columns ||
		image.height() != m_layout.rows || slice < 0 || slice >= image.slices())
		throw std::invalid_argument(fmt::format("The image for frame {} of {} does not have the frame's layout.", frame.frameNumber, name()));
	DcmPixelData* pixels = m_pixels.pixelData.value();
	if (!pixels)
		throw std::runtime_error(fmt::format("Cannot read {}: it holds no pixel data.", name()));
	// Errors inside, those from convert included, carry only the reason; the handler below adds
	// the data set's name.
	try
	{
		if (!m_compressed)
		{
			Uint8* bytes = nullptr;
			if (pixels->getUint8Array(bytes).bad() || !bytes)
				throw std::runtime_error("its pixel data cannot be read");
			const std::uint64_t frameBytes = m_layout.storedFrameBytes();
			const std::uint64_t offset = frameBytes * static_cast<std::uint64_t>(frame.frameNumber);
			const std::uint64_t length = pixels->getLength();
			// Keeps length - offset from wrapping around to a huge size.
			if (offset > length)
				throw std::runtime_error("the frame lies beyond the pixel data");
			m_layout.convert(bytes + offset, length - offset, m_layout.colour, image, slice);
			return;
		}
		Uint32 dcmtkSize = 0;
		if (pixels->getUncompressedFrameSize(dataset(), dcmtkSize).bad())
			throw std::runtime_error("the size of its decoded frames is not known");
		// Takes the larger of DCMTK's frame size and the layout's own, so the decoder has room and
		// convert finds a full frame.
		const std::uint64_t size = std::max<std::uint64_t>(dcmtkSize, m_layout.decodedFrameBytes());
		// The bound sits a little below the 32-bit maximum so that the rounded size still fits the
		// Uint32 that DCMTK takes.
		if (size > 0xfffffff0u)
			throw std::runtime_error("a decoded frame would be larger than 4 GiB");
		// Rounded up to an even length: 9 bytes become 10.
		std::vector<std::uint8_t> buffer(static_cast<size_t>(size + (size & 1)));
		// Reading in order resumes at the known fragment. For any other frame 0 is passed, which
		// makes DCMTK look for the start itself.
		Uint32 fragment = frame.frameNumber == m_nextFrame ? m_nextFragment : 0;
		OFString model;
		const OFCondition status = pixels->getUncompressedFrame(dataset(), static_cast<Uint32>(frame.frameNumber), fragment, buffer.data(),
			static_cast<Uint32>(buffer.size()), model, nullptr);
		if (status.bad())
			throw std::runtime_error(fmt::format("frame {} does not decode ({})", frame.frameNumber, status.text()));
		// The cursor moves only after a successful decode; a failed frame leaves it where it was.
		m_nextFrame = frame.frameNumber + 1;
		m_nextFragment = fragment;
		// The decoder may hand back another colour model than the header names, such as RGB for
		// YBR data, so the model it reports goes to convert. An empty report keeps the header's.
		PixelLayout::Colour source = m_layout.colour;
		if (!model.empty() && !PixelLayout::colourFromText(model.c_str(), source))
			throw std::runtime_error(fmt::format("its frames decode into the colour model \"{}\", which cannot be read", model.c_str()));
		m_layout.convert(buffer.data(), buffer.size(), source, image, slice);
	}
	catch (const std::runtime_error& e)
	{
		throw std::runtime_error(fmt::format("Cannot read {}: {}.", name(), e.what()));
	}
}

void MultiFrameImageIOD::loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set, int index)
{
	// A time can be infinite or NaN when the header's increments are, and the running sum carries
	// that to later frames; such frames get no timestamp.
	if (frame.frameNumber >= 0 && static_cast<size_t>(frame.frameNumber) < m_times.size() && std::isfinite(m_times[static_cast<size_t>(frame.frameNumber)]))
		set.setTimestamp(m_times[static_cast<size_t>(frame.frameNumber)], index);
	if (frame.matrixSet)
		set.setMatrix(frame.matrix, index);
}

}    // namespace Talvoren::Dicom

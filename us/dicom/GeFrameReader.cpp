/*
 * Hands out the frames of raw sample data stored in a node's DICOM elements, one image per
 * `nextFrame` call. The constructor settles sample size, grid and element list, then opens the
 * first element to read; it throws if any of this fails. `setUpBuffer` points the shared cursor
 * (buffer, frame count, current frame) at one element, and `nextFrame` moves it on, opening the
 * next lower index when an element is used up. A frame count of 0 is the end state that both
 * `finished` and `nextFrame` test.
 */
#include "us/dicom/GeFrameReader.h"

#include "sdk/core/Log.h"
#include "sdk/lib/TypedImage.h"
#include "us/dicom/GeMovieNode.h"

#include <algorithm>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace Talvoren::Dicom {

namespace {

constexpr const char* geFrameReaderCategory = "US.DicomGE";

/// All elements of a tag in the item and its nested items, in file order.
std::vector<DcmElement*> findAll(DcmItem& item, uint16_t element)
{
	DcmStack stack;
	std::vector<DcmElement*> found;
	if (item.findAndGetElements(DcmTagKey(GeMovieNode::group, element), stack).bad())
		return found;
	// The stack holds the last found on top (index 0).
	for (unsigned long i = 0; i < stack.card(); ++i)
		found.push_back(dynamic_cast<DcmElement*>(stack.elem(i)));
	return found;
}

/// x·y·z·factor of positive numbers, or 0 when it does not fit in 63 bits.
int64_t product(const Eigen::Vector3i& d, int64_t factor)
{
	// Overflow is checked at each step, as three dimensions near 2^31 multiply to about 2^93. A
	// grid of 640 x 480 x 1 with factor 2 gives 614400.
	int64_t p = factor;
	for (int i = 0; i < 3; ++i)
		if (d[i] <= 0 || __builtin_mul_overflow(p, int64_t(d[i]), &p))
			return 0;
	return p;
}

}    // namespace

GeFrameReader::GeFrameReader(GeMovieNode& node, const Eigen::Vector3i& requested) : m_node(node)
{
	int sampleSize = 1;
	if (!m_node.intParameter("SampleSize", GeMovieNode::UnsignedValue, sampleSize))
		m_node.intParameter("#SampleSize", GeMovieNode::UnsignedValue, sampleSize);
	m_sampleSize = sampleSize;

	if (requested != Eigen::Vector3i::Zero())
		m_dimensions = requested;
	else
	{
		std::vector<int> grid;
		if (!m_node.intVectorParameter("GridSize", GeMovieNode::IntList, grid))
			m_node.intVectorParameter("#GridSize", GeMovieNode::IntList, grid);
		if (grid.size() < 2)
			throw std::runtime_error("could not retrieve dimensions");
		// A missing third value, or one below 1, becomes 1, so a grid of (256, 128) is read as 256
		// x 128 x 1. The first two values are taken as they are and tested below.
		m_dimensions = Eigen::Vector3i(grid[0], grid[1], grid.size() > 2 ? std::max(grid[2], 1) : 1);
	}
	// A negative dimension makes no frame, even when two of them would
	// multiply into a plausible size.
	if ((m_dimensions.array() > 0).all())
		m_frameSize = product(m_dimensions, 1);

	// Byte data takes precedence: word elements are looked for only when there is no byte element,
	// and `m_isWord` then selects the matching DCMTK accessor in `setUpBuffer`.
	m_pixelElements = findAll(m_node.item(), GeMovieNode::FrameDataBytes);
	if (m_pixelElements.empty())
	{
		m_pixelElements = findAll(m_node.item(), GeMovieNode::FrameDataWords);
		m_isWord = true;
	}
	if (m_pixelElements.empty())
		throw std::runtime_error("could not find frame data");

	// IQ lines of several receive beams per transmit beam come interleaved.
	int txBeams = 0, receivePerTransmit = 0;
	if (m_isWord && m_node.intParameter("#txBeams", GeMovieNode::SignedValue, txBeams) &&
		m_node.intParameter("#RawIQNumRTB", GeMovieNode::SignedValue, receivePerTransmit) && txBeams > 0 && receivePerTransmit > 0 &&
		m_pixelElements.front() && m_sampleSize > 0 && m_dimensions[0] > 0)
	{
		const uint64_t length = m_pixelElements.front()->getLength();
		const uint64_t samples = length / uint64_t(m_sampleSize);
		const uint64_t line = uint64_t(m_dimensions[0]) * uint64_t(txBeams);
		const int64_t y = int64_t(receivePerTransmit) * txBeams;
		// Example: a grid of 1024 x 8 with 8 transmit beams and 2 receive beams each becomes 512 x
		// 16, provided the sample count is a multiple of 1024 * 8. `m_frameSize` keeps the value
		// from the grid before this change, which is why `nextFrame` measures each image again.
		if (m_dimensions[0] % receivePerTransmit == 0 && samples % line == 0 && y <= std::numeric_limits<int>::max())
		{
			m_dimensions[0] /= receivePerTransmit;
			m_dimensions[1] = static_cast<int>(y);
		}
	}

	// The list holds the last element found at index 0, so starting at the highest index and
	// counting down visits the elements in the order they were found: A, B, C are stored as C, B,
	// A and A is opened first.
	if (!setUpBuffer(static_cast<int>(m_pixelElements.size()) - 1))
		throw std::runtime_error("could not initialize frame buffer");
}

GeFrameReader::~GeFrameReader() = default;

bool GeFrameReader::setUpBuffer(int index)
{
	// An index of -1 is the ordinary end of the data: `nextFrame` asks for it after element 0 and
	// takes the false as its signal to stop.
	if (index < 0 || index >= static_cast<int>(m_pixelElements.size()) || !m_pixelElements[size_t(index)])
		return false;
	DcmElement* element = m_pixelElements[size_t(index)];
	uint8_t* bytes = nullptr;
	if (m_isWord)
	{
		Uint16* words = nullptr;
		if (element->getUint16Array(words).bad())
			return false;
		bytes = reinterpret_cast<uint8_t*>(words);
	}
	else
	{
		Uint8* values = nullptr;
		if (element->getUint8Array(values).bad())
			return false;
		bytes = values;
	}
	if (m_sampleSize <= 0 || m_frameSize <= 0)
		return false;
	const uint64_t length = element->getLength();
	if (!bytes && length > 0)
		return false;
	// The cursor changes only from here on, so the earlier returns leave the previous element's
	// state as it was.
	m_buffer = bytes;
	m_elementBytes = length;
	m_currentElement = index;
	const uint64_t samples = length / uint64_t(m_sampleSize);
	m_frameCount = static_cast<int64_t>(samples / uint64_t(m_frameSize));
	m_currentFrame = 0;
	const uint64_t remainder = samples - uint64_t(m_frameCount) * uint64_t(m_frameSize);
	// One spare sample is tolerated because DICOM pads values to an even length: with one-byte
	// samples and 999 a frame, 2998 bytes are three frames and a pad byte. A larger rest means the
	// grid does not fit the data, and the element is refused.
	if (remainder > 1)
	{
		TALVOREN_LOG(Log::Warning, geFrameReaderCategory) << "Frame size mismatch, expected " << uint64_t(m_frameSize) * uint64_t(std::max<int64_t>(m_frameCount, 1))
											 << ", got " << samples;
		m_frameCount = 0;
		return false;
	}
	return true;
}

bool GeFrameReader::finished() const
{
	// Index 0 is the last element to be read. A false result does not promise a frame, since the
	// next element may still be refused when `nextFrame` opens it.
	return m_frameCount == 0 || (m_currentFrame >= m_frameCount && m_currentElement <= 0);
}

std::unique_ptr<MemImage> GeFrameReader::nextFrame()
{
	while (true)
	{
		if (m_frameCount == 0)
			return nullptr;
		if (m_currentFrame >= m_frameCount)
		{
			if (!setUpBuffer(m_currentElement - 1))
			{
				m_frameCount = 0;
				return nullptr;
			}
			continue;
		}
		const uint64_t sample = uint64_t(m_sampleSize);
		const uint64_t offset = uint64_t(m_currentFrame) * uint64_t(m_frameSize) * sample;
		const int64_t imageBytes = product(m_dimensions, m_sampleSize);
		// The offset is compared first, so the subtraction after it cannot wrap around.
		if (imageBytes <= 0 || offset > m_elementBytes || uint64_t(imageBytes) > m_elementBytes - offset)
		{
			// The regrouped IQ grid can hold more samples than the grid the
			// frame count came from; such a frame would read past the data.
			TALVOREN_LOG(Log::Warning, geFrameReaderCategory) << "Frame " << m_currentFrame << " of " << m_dimensions[0] << " x " << m_dimensions[1] << " x "
												 << m_dimensions[2] << " samples reaches past its frame data; the element ends here";
			m_currentFrame = m_frameCount;
			continue;
		}
		uint8_t* start = m_buffer + offset;
		++m_currentFrame;
		const Eigen::Vector3i& d = m_dimensions;
		// The order of these tests matters: a two-byte sample is a signed short only for tissue
		// data and otherwise falls through to two byte channels. Three bytes make three channels,
		// and 8 bytes make two float channels.
		if (m_sampleSize == 2 && m_node.isTissue16())
			return std::make_unique<TypedImage<int16_t>>(ImageDescriptor(Short, d, 1), reinterpret_cast<int16_t*>(start));
		if (m_sampleSize < 4)
			return std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(UByte, d, m_sampleSize), start);
		if (m_sampleSize % 4 == 0)
			return std::make_unique<TypedImage<float>>(ImageDescriptor(Float, d, m_sampleSize / 4), reinterpret_cast<float*>(start));
		// A size such as 6 fits none of the pixel types. The cursor has already moved on, so null
		// here, unlike the null returns above, does not mean that the data has ended.
		return nullptr;
	}
}

}    // namespace Talvoren::Dicom

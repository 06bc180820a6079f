#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

class DcmElement;

namespace Talvoren {
class MemImage;
}

namespace Talvoren::Dicom {

class GeMovieNode;

/// Cuts the frame data of one GE SimplexMovie into images.
///
/// Frames are views on the data set's memory: each image returned by
/// `nextFrame` is valid only while the data set lives and is to be copied
/// or transformed by the caller. No frame ever reaches past the element that
/// holds it.
class GeFrameReader
{
public:
	/// Reads the grid (the requested one when any requested dimension is
	/// non-zero) and finds the frame data. Throws std::runtime_error with
	/// "could not retrieve dimensions", "could not find frame data" or
	/// "could not initialize frame buffer".
	GeFrameReader(GeMovieNode& node, const Eigen::Vector3i& requested = Eigen::Vector3i::Zero());
	~GeFrameReader();
	GeFrameReader(const GeFrameReader&) = delete;
	GeFrameReader& operator=(const GeFrameReader&) = delete;

	/// The next frame, or null after the last one. A frame whose sample size
	/// has no pixel type gives null too, but is counted: check `finished`.
	std::unique_ptr<MemImage> nextFrame();
	/// No frame is left.
	bool finished() const;

	/// The frame grid (x along a scanline, y across scanlines, z).
	const Eigen::Vector3i& dimensions() const { return m_dimensions; }
	int64_t frameSize() const { return m_frameSize; }
	int sampleSize() const { return m_sampleSize; }
	bool isWord() const { return m_isWord; }
	/// Frames in the element being read.
	int64_t frameCount() const { return m_frameCount; }

private:
	bool setUpBuffer(int index);

	GeMovieNode& m_node;
	/// Frame-data elements; the highest index is the first in the file and
	/// is read first.
	std::vector<DcmElement*> m_pixelElements;
	bool m_isWord = false;
	Eigen::Vector3i m_dimensions = Eigen::Vector3i::Zero();
	int64_t m_frameSize = 0;
	int m_sampleSize = 1;
	int m_currentElement = -1;
	int64_t m_currentFrame = 0;
	int64_t m_frameCount = 0;
	uint64_t m_elementBytes = 0;
	uint8_t* m_buffer = nullptr;
};

}    // namespace Talvoren::Dicom

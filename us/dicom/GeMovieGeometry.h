#pragma once

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren {
class MemImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {
class FrameGeometryMetadata;
}

namespace Talvoren::Dicom {

class GeMovieNode;

/// Where the raw frames of a GE SimplexMovie lie in the B-mode image loaded
/// from the same file, and how large their samples are.
class GeMovieGeometry
{
public:
	/// What one SimplexMovie gives.
	struct Result
	{
		double axialSpacing = 1.0;      ///< mm per sample along a scanline
		double lateralSpacing = 1.0;    ///< mm per scanline
		bool linearScan = true;         ///< "LinearScan" as read, true when absent
		/// Null when no geometry fits or the one computed cannot be drawn.
		std::unique_ptr<US::FrameGeometryMetadata> geometry;
	};

	/// Spacing and geometry of a SimplexMovie with the reader's grid, against
	/// the loaded set (`roi` its "dicomRoi", empty or four entries).
	/// `markRow` is -2 until the zero mark was searched for; the search runs
	/// at most once and its result is kept there for the Movie's later
	/// SimplexMovies.
	static Result compute(const GeMovieNode& node, const Eigen::Vector3i& grid, const SharedImageSet& loaded, const std::vector<int>& roi,
						  int& markRow);

	/// The row of the depth scale's zero-centimetre mark at the right edge of
	/// the region, searched from row y0 with the right column x1, or -1. Only
	/// pixels of the image are read; an image that is not 8-bit gives -1.
	static int detectZeroCmMark(const MemImage& image, int y0, int x1, int depthRange);

	/// Gives the geometry to the raw set and, when it has none, a clone to
	/// the loaded set.
	static void attach(std::unique_ptr<US::FrameGeometryMetadata> geometry, SharedImageSet& raw, SharedImageSet& loaded);
};

}    // namespace Talvoren::Dicom

#pragma once

#include "sdk/core/Properties.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Talvoren::US {
class FrameGeometry;
}

namespace Talvoren::Tools {

/// The curved-array probe of the generated recordings: its frames (size,
/// pixel spacing, fan) and where its tracking sensor sits.
///
/// Image coordinates follow the project's convention (millimetres, origin at
/// the frame centre, x across, y down into the tissue). The probe face
/// touches the skin where the near arc crosses the centre line.
class ConvexProbe
{
public:
	/// The fan's shape: pixel size and the two radii in millimetres, and the
	/// degrees from the centre line to either side edge.
	struct Shape
	{
		double pixelSpacing = 0.3;
		double shortRadius = 30.0;
		double longRadius = 80.0;
		double openingAngle = 29.0;

		/// Every length times `factor` (the angle stays): the same frames in
		/// pixels, each pixel covering `factor` times the millimetres.
		Shape scaled(double factor) const { return {pixelSpacing * factor, shortRadius * factor, longRadius * factor, openingAngle}; }
	};

	/// A curved array (the demo's), or a linear array of the same pixel
	/// spacing whose field is a rectangle 38 mm wide and 60 mm deep below
	/// its flat face.
	enum class Kind
	{
		Convex,
		Linear
	};

	/// The probe of the demo recordings.
	ConvexProbe();
	explicit ConvexProbe(Kind kind);
	explicit ConvexProbe(const Shape& shape, Kind kind = Kind::Convex);

	bool isLinear() const { return m_kind == Kind::Linear; }
	/// The standard fan over frames `width` pixels wide (the height follows the
	/// fan): coarser pixels for small, fast fixtures. A width below 16 or
	/// above 4096 throws std::invalid_argument.
	static ConvexProbe withWidth(int width);

	int width() const { return m_width; }
	int height() const { return m_height; }
	double pixelSpacing() const { return m_spacing; }
	/// The fan's radii; a linear probe's field reaches from 0 to its depth.
	double shortRadius() const { return isLinear() ? 0.0 : m_shortRadius; }
	double longRadius() const { return isLinear() ? m_depth : m_longRadius; }
	/// Degrees from the centre line to either side edge (0 for a linear probe).
	double openingAngle() const { return isLinear() ? 0.0 : m_openingAngle; }
	/// A linear probe's face width in millimetres.
	double faceWidth() const { return m_faceWidth; }

	/// The centre of both arcs, in image coordinates (z = 0); for a linear
	/// probe the centre of its face.
	Eigen::Vector3d apex() const;
	/// Image coordinates of the centre of pixel (i, j).
	Eigen::Vector3d imagePoint(double i, double j) const;
	/// Whether an in-plane point (image coordinates) lies inside the fan
	/// shrunk by `margin` millimetres on every side.
	bool insideFan(const Eigen::Vector3d& imagePoint, double margin = 0.0) const;
	/// The same for the in-plane point (x, y), without building vectors (a
	/// frame's renderers ask this once a pixel).
	bool insideFan(double x, double y, double margin = 0.0) const;

	/// Image coordinates to the probe face's coordinates: origin where the
	/// centre line leaves the probe, axes as in the image.
	Eigen::Matrix4d imageToFace() const;

	/// The calibration as the importer takes it: translation in millimetres,
	/// then Euler angles in degrees (image coordinates to the sensor's).
	static std::vector<double> calibrationParameters();
	static Eigen::Matrix4d calibration();

	/// The fan as a legacy geometry description (the importer's "Geometry" block).
	Properties geometryProperties() const;
	/// The fan as the plug-in describes it (pixel coordinates).
	std::unique_ptr<US::FrameGeometry> frameGeometry() const;

private:
	Kind m_kind = Kind::Convex;
	double m_faceWidth = 38.0;
	double m_depth = 60.0;
	double m_spacing = 0.3;
	double m_shortRadius = 30.0;
	double m_longRadius = 80.0;
	double m_openingAngle = 29.0;
	int m_width = 0;
	int m_height = 0;
	/// Apex in pixel coordinates.
	Eigen::Vector2d m_apexPixel;
};

}    // namespace Talvoren::Tools

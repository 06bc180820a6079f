#pragma once

#include "tools/phantom/ConvexProbe.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Talvoren {
template <typename T>
class TypedImage;
}

namespace Talvoren::Tools {

/// A calibration phantom of cones standing on a flat plate in a water bath,
/// in millimetres: the plate's upper surface is the plane y = 0, y points
/// down into the plate, the cones rise towards negative y. Points are
/// classified as the label maps of the cone calibration see them: the plate
/// is its bright surface layer (`plateThickness` deep), a cone its solid
/// inside, everything else (water, the plate's shadow) background.
class ConePhantom
{
public:
	enum Label : std::uint8_t
	{
		Background = 0,
		Plate = 1,
		Cones = 2,
	};

	struct Cone
	{
		/// Where the cone's axis meets the plate (x, z).
		Eigen::Vector2d base = Eigen::Vector2d::Zero();
		double height = 10.0;
		/// Radius of its foot on the plate.
		double radius = 5.0;
	};

	/// The standard phantom: five cones of heights 12, 16, 20, 24 and 28 mm
	/// (times `scale`), each as wide at its foot as it is tall, around the
	/// plate's centre, everything `scale` times as large.
	explicit ConePhantom(double scale = 1.0);
	/// Any layout (training scenes); `plateHalfSize` is half the side of the
	/// square plate centred on the origin.
	ConePhantom(std::vector<Cone> cones, double plateThickness, double plateHalfSize);

	/// The heights of the standard phantom's cones at scale 1, in millimetres.
	static std::vector<double> standardHeights();

	const std::vector<Cone>& cones() const { return m_cones; }
	double plateThickness() const { return m_plateThickness; }
	double plateHalfSize() const { return m_plateHalfSize; }
	/// Cone `index`'s tip (phantom coordinates).
	Eigen::Vector3d apex(int index) const;

	Label label(const Eigen::Vector3d& point) const;

	/// How far inside a cone's surface a point lies (mm; negative outside
	/// every cone), and which cone; -1 when none is near.
	double coneDepth(const Eigen::Vector3d& point, int* cone = nullptr) const;
	/// Whether the point's column (same x, z) stands under a cone's foot.
	bool underCone(const Eigen::Vector3d& point) const;

	// The same for the point (x, y, z), without building vectors: a frame's
	// renderer asks them once a pixel, and in the sanitizer build the small
	// vectors' code costs more than the arithmetic (the same values).
	Label label(double x, double y, double z) const;
	double coneDepth(double x, double y, double z, int* cone = nullptr) const;
	bool underCone(double x, double z) const;

private:
	std::vector<Cone> m_cones;
	double m_plateThickness = 2.0;
	double m_plateHalfSize = 75.0;
};

/// How a scanner shows the cone phantom: grey levels of the materials,
/// speckle, gain and depth attenuation. The defaults are one plausible
/// setting; the model trainer draws them at random.
struct ConeAppearance
{
	double water = 6.0;
	double coneInside = 70.0;
	double coneWall = 190.0;
	/// Millimetres of a cone's bright wall, measured inside its surface.
	double wallThickness = 0.8;
	double plate = 225.0;
	/// The plate's echo under a cone's foot, as a share of its echo elsewhere.
	double plateUnderCone = 0.75;
	double shadow = 4.0;
	/// Grey values per decibel of speckle.
	double speckleContrast = 2.6;
	/// Millimetres over which the speckle is correlated.
	double speckleGrain = 0.4;
	/// Grey values lost per millimetre of depth below the probe's face.
	double attenuation = 0.5;
	/// Overall gain: grey values are multiplied by it.
	double gain = 1.0;
	/// Standard deviation of the electronic noise added to every pixel.
	double noise = 2.0;
	std::uint64_t speckleSeed = 1;
};

/// A B-mode frame and its label map of the cone phantom, both on the
/// probe's pixel grid (millimetre spacing set; the fan's outside is 0 in both).
struct ConeFrame
{
	std::shared_ptr<TypedImage<std::uint8_t>> image;
	std::shared_ptr<TypedImage<std::uint8_t>> labels;
};

/// Renders frames of a cone phantom seen by a convex probe. The speckle is
/// fixed in the phantom (neighbouring frames of a sweep see the same
/// scatterers); the electronic noise is drawn per frame from `noiseSeed`.
/// `imageToPhantom` places the frame's image coordinates (millimetres, the
/// project's convention) in the phantom.
ConeFrame renderConeFrame(const ConePhantom& phantom, const ConvexProbe& probe, const ConeAppearance& appearance,
                          const Eigen::Matrix4d& imageToPhantom, std::uint64_t noiseSeed);

}    // namespace Talvoren::Tools

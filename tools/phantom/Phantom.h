#pragma once

#include "sdk/core/AlignedBox.h"

#include <Eigen/Core>

#include <functional>
#include <memory>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Tools {

/// A tissue phantom defined by a few analytic structures, in millimetres:
/// x across the probe, y into the tissue (the skin at y = 0), z along the
/// sweep. Each point has the mean B-mode grey value the tissue there would
/// show on a scanner (0 … 255), the picture without its speckle.
///
/// Layers: coupling gel above the skin, skin, a fat layer with a wavy lower
/// border, a thin fascia along it (its echo a bright line from the border
/// down), muscle, and a bone surface (a gently sloping plane, or with
/// `Shape::boneRelief` ridges and processes rising from it): its echo a thin
/// bright line whose upper edge is the surface, the acoustic shadow below it;
/// inside them an oblique vessel (anechoic), a bright inclusion and a dark
/// lesion.
class Phantom
{
public:
	/// Where the layers lie. The defaults are the phantom every recording of
	/// the tool shows; a model trained on its frames sees other shapes too.
	struct Shape
	{
		/// Depth of the bone surface under the probe's centre (mm); of the
		/// plane its relief rises from, when it has one.
		double boneDepth = 47.0;
		/// How far the bone surface sinks per millimetre across (x) and along (z).
		double boneSlopeAcross = -0.08;
		double boneSlopeAlong = 0.05;
		/// How high the bone's relief rises above that plane (mm): ridges
		/// across and along, higher where they cross, as a spine's processes
		/// stand out of it (`boneRelief()`). 0, the default, leaves the
		/// surface a plane.
		double boneRelief = 0.0;
		/// Mean depth of the fat layer's lower border (mm).
		double fatDepth = 8.0;
	};

	Phantom() = default;
	explicit Phantom(const Shape& shape) : m_shape(shape) {}
	const Shape& shape() const { return m_shape; }

	/// How thick the bone's echo is (mm): about the pulse's length, so the
	/// line starts at the surface and its middle lies within a fraction of a
	/// pixel of it, as a scanner shows a strong reflector.
	static constexpr double boneEchoThickness = 0.4;
	/// How thick the fascia is (mm): a thin sheet between the fat and the
	/// muscle. Its echo is a specular one, a thin line from the fat's border
	/// down, as the bone's is; a CT sees the fat's edge there, the sheet itself
	/// thinner than its voxels.
	static constexpr double fasciaThickness = 0.4;

	/// The region the phantom is defined in (phantom coordinates).
	static Geometry::AlignedBox domain();
	/// How far the CT's and skin map's 1 mm voxel centres lie from the
	/// domain's grid (phantom coordinates): the skin (y = 0) falls between two
	/// rows of centres, as a real surface does; on a row of centres the body
	/// would read half a voxel thicker than it is.
	static Eigen::Vector3d ctGridShift() { return Eigen::Vector3d(0.0, 0.5, 0.0); }

	enum class Tissue
	{
		Gel,
		Skin,
		Fat,
		Fascia,
		Muscle,
		Bone,
		Shadow,    ///< bone below its echo
		Vessel,
		Inclusion,
		Lesion,
	};

	/// The tissue at a point in phantom coordinates.
	Tissue tissue(const Eigen::Vector3d& point) const;
	/// The simulation medium number a tissue is made of.
	static int mediumOf(Tissue tissue);

	/// Mean grey value at a point in phantom coordinates.
	double echogenicity(const Eigen::Vector3d& point) const;
	/// Mean grey value of a pixel or voxel centred at `point` that spans
	/// `footprint` millimetres in depth (y): the echoes of the bone and the
	/// fascia, thinner than most pixels, count by the share of the echo
	/// power the pixel holds. 0 is a point.
	double echogenicity(const Eigen::Vector3d& point, double footprint) const;
	/// Whether a pixel of that depth span holds any of the bone's echo.
	bool holdsBoneEcho(const Eigen::Vector3d& point, double footprint) const;
	/// Depth of the bone surface at (x, z).
	double boneTop(double x, double z) const;
	/// How far the bone's relief lifts the surface above its plane at (x, z)
	/// (mm, 0 to `Shape::boneRelief`): ridges running along the sweep, every
	/// `reliefPeriodAcross` mm across, ridges running across it, every
	/// `reliefPeriodAlong` mm along, and processes where they cross.
	double boneRelief(double x, double z) const;
	/// The relief's periods (mm): a sweep and a fan cover several of each.
	static constexpr double reliefPeriodAcross = 22.0;
	static constexpr double reliefPeriodAlong = 19.0;
	/// Depth of the fat's lower border at (x, z), where the fascia starts.
	double fasciaTop(double x, double z) const;
	/// Whether a pixel of that depth span holds any of the fascia's echo.
	bool holdsFasciaEcho(const Eigen::Vector3d& point, double footprint) const;

	/// The phantom sampled at voxel centres with `spacing` millimetres, as an
	/// unsigned-byte volume placed by `phantomToWorld`.
	std::unique_ptr<SharedImageSet> rasterise(double spacing, const Eigen::Matrix4d& phantomToWorld) const;
	/// The same sampling as a label map of medium numbers, its labels named
	/// as the media are.
	std::unique_ptr<SharedImageSet> rasteriseMedia(double spacing, const Eigen::Matrix4d& phantomToWorld) const;

	/// The phantom as a CT sees it: signed 16-bit Hounsfield units (air -1000
	/// where the frames show the coupling gel, as a CT taken without the probe
	/// shows it; skin 40, fat -100, fascia 60, muscle 45, blood 40, lesion 30,
	/// inclusion 70, bone 1200 from its surface down, its echo and shadow
	/// alike), modality CT. Each voxel holds the mean over the volume it
	/// covers (partial volumes): a voxel an interface crosses takes each
	/// side's share, so the edges lie where the interfaces do, whatever the
	/// grid's phase.
	/// `gridShift` moves the voxel centres (and the grid's pose with them)
	/// by that many millimetres in phantom coordinates, the content staying
	/// where it is.
	std::unique_ptr<SharedImageSet> rasteriseHounsfield(double spacing, const Eigen::Matrix4d& phantomToWorld,
	                                                    const Eigen::Vector3d& gridShift = Eigen::Vector3d::Zero()) const;
	/// The body on the same grid: an 8-bit label map, 1 in every tissue but
	/// the coupling gel.
	std::unique_ptr<SharedImageSet> rasteriseBody(double spacing, const Eigen::Matrix4d& phantomToWorld,
	                                              const Eigen::Vector3d& gridShift = Eigen::Vector3d::Zero()) const;
	/// The anatomy on the same grid, as a learned model would predict it: an
	/// 8-bit label map, 1 in the bone (its echoing surface and the shadowed
	/// bone below it), 0 elsewhere.
	std::unique_ptr<SharedImageSet> rasteriseAnatomy(double spacing, const Eigen::Matrix4d& phantomToWorld,
	                                                 const Eigen::Vector3d& gridShift = Eigen::Vector3d::Zero()) const;
	/// The Hounsfield value of a tissue.
	static int hounsfieldOf(Tissue tissue);

	/// The phantom as something else sees it: each voxel centre (phantom
	/// coordinates) takes the grey value at the point `seenFrom` gives for it.
	std::unique_ptr<SharedImageSet> rasteriseSeen(double spacing, const Eigen::Matrix4d& phantomToWorld,
	                                              const std::function<Eigen::Vector3d(const Eigen::Vector3d&)>& seenFrom) const;

	/// How many points per axis a voxel that straddles an interface is
	/// averaged over in `rasteriseHounsfield`.
	static constexpr int partialVolumeSamples = 8;

private:
	Shape m_shape;

	/// Where the voxel centres of a grid of `spacing` lie: `dims` voxels from
	/// `first` (phantom coordinates), the grid's pose `toCentre`.
	struct Grid
	{
		Eigen::Vector3i dims = Eigen::Vector3i::Zero();
		Eigen::Vector3d first = Eigen::Vector3d::Zero();
		Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
	};
	static Grid gridOf(double spacing, const Eigen::Vector3d& gridShift);

	/// The same sampling for values that depend on the tissue only:
	/// `value(x, y, z, boneTop, fasciaTop, round)` at each voxel centre, with
	/// the column's borders and where the row through it meets the vessel,
	/// the inclusion and the lesion, for points up to `reach` above or below.
	template <class Value>
	std::unique_ptr<SharedImageSet> sampleByColumn(double spacing, const Eigen::Matrix4d& phantomToWorld, const Eigen::Vector3d& gridShift,
	                                               double reach, const Value& value) const;
	std::unique_ptr<SharedImageSet> sample(double spacing, const Eigen::Matrix4d& phantomToWorld,
										   const std::function<unsigned char(const Eigen::Vector3d&)>& value,
										   const Eigen::Vector3d& gridShift = Eigen::Vector3d::Zero()) const;
};

}    // namespace Talvoren::Tools

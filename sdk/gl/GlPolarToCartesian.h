#pragma once

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Talvoren {

class GlImage;
namespace GL {
class ImageProgram;
}

/// Converts a polar ultrasound frame into a Cartesian one on the GPU, or back.
///
/// The polar frame holds one column per scan line, the lines spread evenly
/// over the full opening angle A (column g, counted from the left edge of the
/// image, looks along θ = g / q − A/2 with q = columns / A), and one row per
/// depth sample, `rowSpacing` = the polar image's y spacing apart. With h = A/2,
/// a curved face (`setFlat(false)`) and the apex a, the Cartesian point p
/// (image coordinates of the Cartesian image) with v = p − a, ρ = |v|,
/// θ = atan2(v.x, v.y) reads the polar frame at
///     column g = (θ + h) · q,  depth u = (ρ − radius − depthOffset) / rowSpacing,
/// sampled (bilinear, clamped into the image) at (g − 0.5, u − 0.5), so that
/// row r holds the samples at radius + depthOffset + (r + 0.5) · rowSpacing.
/// A flat face lies radius · cos h from the apex (its ends `radius` from it),
/// and u counts from the face along each line: u = (ρ − ρ·S/v.y − depthOffset)
/// / rowSpacing with S = radius · cos h. Points with g outside [0, columns] or
/// u outside [0, rows] are 0. This is the mapping of the CPU loop of the older
/// scan conversion, so both give the same frames.
///
/// The apex is `setApexPoint` when given; otherwise it lies on the centre
/// column at the height that centres the fan's bounding box in the Cartesian
/// image (`defaultApex`). The inverse direction (`setInverse(true)`) fills a
/// polar output from a Cartesian input by the same mapping (0 outside the
/// Cartesian image). Needs the current OpenGL context of the calling thread.
class GlPolarToCartesian
{
public:
	GlPolarToCartesian();
	~GlPolarToCartesian();
	GlPolarToCartesian(const GlPolarToCartesian&) = delete;
	GlPolarToCartesian& operator=(const GlPolarToCartesian&) = delete;

	/// `angle`: the full opening angle in degrees; `radius` in millimetres as
	/// above; `depthOffset`: millimetres between the face (curved: the arc of
	/// `radius`) and the depth u = 0. `reverseLines`: the first column looks
	/// along +h instead of −h; `bottomUp`: the fan opens upwards (depth along −y).
	void setParam(float angle, float radius, float depthOffset, bool reverseLines, bool bottomUp);
	/// Image coordinates (millimetres) of the apex in the Cartesian image.
	void setApexPoint(const Eigen::Vector2d& apex) { m_apex = apex; }
	void clearApexPoint() { m_apex.reset(); }
	/// The polar rows run from the deepest sample up to the face.
	void setFlipYInput(bool flip) { m_flipYInput = flip; }
	void setFlat(bool flat) { m_flat = flat; }
	void setInverse(bool inverse) { m_inverse = inverse; }
	/// 0 nearest sample, 1 bilinear (the default).
	void setInterpolationMode(int mode) { m_interpolationMode = mode; }
	int interpolationMode() const { return m_interpolationMode; }

	/// The apex that centres the fan's box in the Cartesian image, for a
	/// polar depth of `depth` millimetres (rows · rowSpacing).
	Eigen::Vector2d defaultApex(double depth) const;

	/// Writes `output` from `input` (their sizes and spacings as they are).
	/// False when the angle is 0, a spacing is not positive or the program
	/// cannot be built.
	bool compute(const GlImage& input, GlImage& output);

private:
	float m_angle = 0.f;
	float m_radius = 0.f;
	float m_depthOffset = 0.f;
	bool m_reverseLines = false;
	bool m_bottomUp = false;
	bool m_flipYInput = false;
	bool m_flat = false;
	bool m_inverse = false;
	int m_interpolationMode = 1;
	std::optional<Eigen::Vector2d> m_apex;
	std::unique_ptr<GL::ImageProgram> m_program;
};

}    // namespace Talvoren

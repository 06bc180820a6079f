#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class GlImage;

/// Maps normalised intensities (0 to 1) to colours: control points, each a
/// position with an RGBA colour, joined linearly and held constant beyond
/// the first and the last. Views colour 2D data through it when their
/// display options name a lookup, and 3D renderers take colour and opacity
/// from it.
///
/// Kept under the key "points" as five numbers per point (position, red,
/// green, blue, alpha, each 0 to 1), in ascending position.
class TransferFunction : public Configurable
{
public:
	struct Point
	{
		double position = 0.0;
		Eigen::Vector4d rgba = Eigen::Vector4d::Zero();
		bool operator==(const Point& other) const = default;
	};

	/// The "grey" ramp.
	TransferFunction();
	/// One of presets(); throws std::invalid_argument for another name.
	explicit TransferFunction(const std::string& preset);
	TransferFunction(const TransferFunction& other);
	TransferFunction& operator=(const TransferFunction& other);
	~TransferFunction() override;

	/// "grey", "hot" and "bone". The opacity of "grey" and "hot" rises with
	/// the intensity; "bone" leaves everything below 0.6 transparent and
	/// rises to opaque at 1, so that 3D views show bright surfaces through
	/// soft tissue. 2D views use only the colours.
	static const std::vector<std::string>& presets();
	static bool isPreset(const std::string& name);
	/// Replaces the points by a preset's; false (and nothing changed) for an unknown name.
	bool setPreset(const std::string& name);

	std::vector<Point> points() const;
	/// Sorts the points by position and clamps every number into 0…1; no
	/// points at all give the grey ramp.
	void setPoints(std::vector<Point> points);

	/// The colour at a normalised intensity.
	Eigen::Vector4d map(double x) const;

	/// The function sampled at 256 even steps (texel i holds map(i / 255)) as
	/// an 8-bit RGBA GPU image of 256 × 1, made with the current context on
	/// first request and again after the points change. Owned by this object.
	const GlImage* standardTexture() const;

	void configure(const Properties* properties) override;

	bool operator==(const TransferFunction& other) const { return m_points.value() == other.m_points.value(); }

private:
	Parameter<std::vector<double>> m_points{"points", {}, this};
	mutable std::unique_ptr<GlImage> m_texture;
	mutable std::vector<double> m_texturePoints;    // the points the texture was made from
};

}    // namespace Talvoren

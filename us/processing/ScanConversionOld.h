#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/ImageDescriptor.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Talvoren {
class GlImage;
class GlPolarToCartesian;
class MemImage;
class SharedImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;

/// The older scan conversion: polar frames (one column per scan line, spread
/// evenly over the full opening angle `angle`; one row per depth sample) into
/// Cartesian B-mode frames with a convex fan (curved probe face) or a sector
/// fan (flat face), described by a few numbers instead of a frame geometry.
///
/// On the GPU through the platform's `GlPolarToCartesian`, or on the CPU for
/// 8-bit frames; both map alike. Not offered in the menu; made only through
/// `createCompatible`. A frame that cannot be converted fails the whole run:
/// leaving it out would shift the later frames against their poses.
class ScanConversionOld : public Algorithm
{
public:
	explicit ScanConversionOld(SharedImageSet* input);
	~ScanConversionOld() override;

	/// One set of 2D ultrasound images (or a single one) of 8-bit frames. A
	/// convex or sector geometry on the set gives the fan; otherwise the set's
	/// property "rawTrapezoidAngle" makes a flat face of that angle.
	static bool createCompatible(const DataList& data, Algorithm** alg = nullptr);

	/// Reads "useGPU", "flat", "angle", "radius" and "outDim"; the fan is
	/// rebuilt from them by the next compute.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	void compute() override;
	OwningDataList takeOutput() override;

	/// Takes the fan from a convex or sector geometry (in millimetres); the
	/// output frames get `outputDescriptor`, else one sized from the fan.
	/// Other kinds are refused (angle 0, so that compute refuses too).
	void setGeometry(std::unique_ptr<FrameGeometry> geometry, std::optional<ImageDescriptor> outputDescriptor = std::nullopt);
	/// A curved face: full angle in degrees, radius of the face arc in millimetres.
	void setConvexParameters(double angle, double radius);
	/// A flat face spanning the full angle.
	void setFlatParameters(double angle);
	/// An explicit apex (image coordinates of the output) for the GPU filter,
	/// with the filter's depth offset (GlPolarToCartesian::setParam).
	void setApex(const Eigen::Vector2d& point, double apexParameter);
	void setInverse(bool inverse) { m_inverse = inverse; }
	void setUseGPU(bool useGPU) { m_useGPU = useGPU; }
	/// Output size in pixels; a zero side is derived from the fan.
	void setOutDim(const Eigen::Vector2i& size) { m_outDim = size; }

	bool useGPU() const { return m_useGPU; }
	bool flat() const { return m_flat; }
	double angle() const { return m_angle; }
	double radius() const { return m_radius; }
	const Eigen::Vector2i& outDim() const { return m_outDim; }
	/// The fan used for the output frames, null until built.
	const FrameGeometry* geometry() const { return m_geometry.get(); }

private:
	void createOutputGeometry(const ImageDescriptor& inputDescriptor);
	/// False (and why) when the size is unusable.
	bool setOutputDescriptor(const ImageDescriptor& inputDescriptor, std::string* error = nullptr);
	std::shared_ptr<SharedImage> convertFrame(SharedImage& frame, std::string& error);
	bool convertFrameGpu(SharedImage& input, GlImage& output);
	void convertFrameCpu(const MemImage& input, MemImage& output) const;
	void dropGeometry();

	SharedImageSet* m_input = nullptr;
	std::unique_ptr<SharedImageSet> m_output;
	std::unique_ptr<GlPolarToCartesian> m_filter;
	std::unique_ptr<FrameGeometry> m_geometry;
	bool m_useGPU = true;
	bool m_flat = false;
	double m_angle = 0.0;
	double m_radius = 0.0;
	Eigen::Vector2i m_outDim = Eigen::Vector2i::Zero();
	bool m_inverse = false;
	double m_apexParameter = 0.0;
	std::optional<Eigen::Vector2d> m_apex;
};

}    // namespace Talvoren::US

#pragma once

#include "sdk/lib/Mask.h"

#include <Eigen/Core>

namespace Talvoren {

/// A mask that leaves out a border of pixels on each side of an image of
/// given dimensions: pixel p is inside when low <= p < dimensions - high on
/// every axis. Its GPU form is `GlCroppingMask` of the GL library.
class CroppingMask : public Mask
{
public:
	explicit CroppingMask(const Eigen::Vector3i& dimensions);

	/// Pixels cut off at the low and high end of each axis; negative counts
	/// are taken as 0.
	void setBorder(const Eigen::Vector3i& low, const Eigen::Vector3i& high);
	const Eigen::Vector3i& dimensions() const { return m_dimensions; }
	const Eigen::Vector3i& lowBorder() const { return m_low; }
	const Eigen::Vector3i& highBorder() const { return m_high; }

	unsigned char maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f& value) const override;
	void configuration(Properties* p) const override;
	void configure(const Properties* p) override;
	/// Fits images of its dimensions only.
	bool isCompatible(const SharedImage* image) const override;
	std::string typeName() const override { return "CroppingMask"; }

private:
	Eigen::Vector3i m_dimensions;
	Eigen::Vector3i m_low = Eigen::Vector3i::Zero();
	Eigen::Vector3i m_high = Eigen::Vector3i::Zero();
};

}    // namespace Talvoren

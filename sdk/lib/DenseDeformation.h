#pragma once

#include "sdk/lib/Deformation.h"

#include <memory>

namespace Talvoren {

class MemImage;
class SharedImage;

/// A deformation given by a displacement at every pixel of a field image.
///
/// The field is a float image of four channels: x, y, z of the displacement
/// in millimetres along the deformed image's axes, the fourth unused. Its
/// spacing makes it span the deformed image: a point (mm, origin at the
/// deformed image's centre) is looked up at the same millimetres in the
/// field, interpolated linearly between pixel centres and clamped at the
/// border. The field may live on the GPU (`GlDenseDeformation`): the CPU
/// reads take the current copy.
class DenseDeformation : public Deformation
{
public:
	/// A zero field of `width` × `height` × `depth` pixels; the spacing is
	/// the caller's (`displacementField()->setSpacing`).
	DenseDeformation(int width, int height, int depth);
	/// Takes an existing field; throws std::invalid_argument unless it is a
	/// float image of four channels.
	explicit DenseDeformation(std::shared_ptr<SharedImage> field);
	~DenseDeformation() override;

	std::unique_ptr<Deformation> clone() const override;
	using Deformation::displacement;
	Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
	bool isIdentity() const override;
	void setIdentity() override;
	int dimension() const override;
	std::string id() const override { return "DenseDeformation"; }

	SharedImage* displacementField() const { return m_field.get(); }

	/// The displacement a field's CPU copy holds at a point (mm about its centre).
	static Eigen::Vector3d sample(const MemImage& field, const Eigen::Vector3d& point);

protected:
	DenseDeformation(const DenseDeformation& other);

	std::shared_ptr<SharedImage> m_field;
};

}    // namespace Talvoren

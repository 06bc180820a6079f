/*
 * Looks up displacements in a four-channel float image, reading its CPU copy. A point in
 * millimetres is turned into pixel coordinates by the field's own descriptor, clamped to the pixel
 * centres and interpolated one component at a time. The field is held by shared pointer, so a
 * caller who passed one in sees changes made here, whereas a clone gets a field of its own.
 */
#include "sdk/lib/DenseDeformation.h"

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"

#include <algorithm>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr int kFloat = 5126;
constexpr int kChannels = 4;

}    // namespace

// Sizes below 1 are raised to 1, so the field has at least one pixel to sample.
DenseDeformation::DenseDeformation(int width, int height, int depth)
    : m_field(std::make_shared<SharedImage>(ImageDescriptor(kFloat, std::max(1, width), std::max(1, height), std::max(1, depth), kChannels)))
{
	setIdentity();
}

DenseDeformation::DenseDeformation(std::shared_ptr<SharedImage> field)
    : m_field(std::move(field))
{
	if (!m_field || m_field->descriptor().pixelType() != kFloat || m_field->descriptor().channels() != kChannels)
		throw std::invalid_argument("A displacement field must be a float image of four channels.");
}

DenseDeformation::DenseDeformation(const DenseDeformation& other)
    : Deformation(other)
    , m_field(other.m_field ? other.m_field->clone() : nullptr)
{
}

DenseDeformation::~DenseDeformation() = default;

// The copy constructor is protected, so std::make_unique could not reach it.
std::unique_ptr<Deformation> DenseDeformation::clone() const { return std::unique_ptr<Deformation>(new DenseDeformation(*this)); }

Eigen::Vector3d DenseDeformation::displacement(const Eigen::Vector3d& point) const
{
	const MemImage* mem = m_field->mem();
	return mem ? sample(*mem, point) : Eigen::Vector3d::Zero();
}

Eigen::Vector3d DenseDeformation::sample(const MemImage& field, const Eigen::Vector3d& point)
{
	const MemImage* mem = &field;
	const ImageDescriptor& d = mem->descriptor();
	Eigen::Vector3d p = d.imageToPixel(point);
	const Eigen::Vector3d last(d.width() - 1, d.height() - 1, d.slices() - 1);
	// Points outside take the border's value: in a field 5 pixels wide, x = 6.2 becomes 4. A field
	// of one slice clamps z to 0, so the depth of the point does not matter.
	p = p.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(last);
	return {mem->interpolatedValue(p, 0), mem->interpolatedValue(p, 1), mem->interpolatedValue(p, 2)};
}

bool DenseDeformation::isIdentity() const
{
	const MemImage* mem = m_field->mem();
	if (!mem)
		return true;
	const float* values = static_cast<const float*>(mem->data());
	const std::size_t n = mem->descriptor().byteSize() / sizeof(float);
	return std::all_of(values, values + n, [](float v) { return v == 0.f; });
}

void DenseDeformation::setIdentity()
{
	MemImage* mem = m_field->mem();
	if (!mem)
		return;
	std::fill_n(static_cast<float*>(mem->data()), mem->descriptor().byteSize() / sizeof(float), 0.f);
	// The values were written through a raw pointer, so the shared image has to be told that its
	// CPU copy changed.
	m_field->setDirtyMem();
}

int DenseDeformation::dimension() const { return m_field->descriptor().slices() > 1 ? 3 : 2; }

}    // namespace Talvoren

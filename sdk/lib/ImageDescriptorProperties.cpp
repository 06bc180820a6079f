/*
 * Stores an image descriptor in a property tree and reads it back under the same nine keys. The
 * reader works on a copy and assigns it to the object as its last step, after the range checks.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageDescriptor.h"

#include <cmath>

namespace Talvoren {

void ImageDescriptor::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("pixelType", m_pixelType);
	p->setParam("width", width());
	p->setParam("height", height());
	p->setParam("slices", slices());
	p->setParam("channels", m_channels);
	p->setParam("spacing", m_spacing);
	p->setParam("isMetric", m_isMetric);
	p->setParam("shift", m_shift);
	p->setParam("scale", m_scale);
}

bool ImageDescriptor::configure(const Properties* p)
{
	if (!p)
		return false;
	// Seeding the copy with the current values gives each read below its fallback.
	ImageDescriptor d = *this;
	Eigen::Vector3i dims = d.m_dimensions;
	p->param("pixelType", d.m_pixelType);
	p->param("width", dims[0]);
	p->param("height", dims[1]);
	p->param("slices", dims[2]);
	p->param("channels", d.m_channels);
	p->param("spacing", d.m_spacing);
	p->param("isMetric", d.m_isMetric);
	p->param("shift", d.m_shift);
	p->param("scale", d.m_scale);
	d.m_dimensions = dims;
	// A stored descriptor from a file is outside input: refuse what no image can have.
	if ((dims.array() < 0).any() || d.m_channels < 0 || d.m_scale == 0.0 || !std::isfinite(d.m_scale) || !std::isfinite(d.m_shift) ||
		!d.m_spacing.allFinite())
		return false;
	*this = d;
	// Sizes of 0 pass the checks, so a default descriptor survives the round trip and true does
	// not imply isValid().
	return true;
}

}    // namespace Talvoren

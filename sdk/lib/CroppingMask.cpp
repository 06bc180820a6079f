/*
 * Decides per pixel whether it lies inside a box, the image less a border on each side, and saves
 * and restores that box through Properties. The pixel's value plays no part.
 */
#include "sdk/lib/CroppingMask.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"

namespace Talvoren {

CroppingMask::CroppingMask(const Eigen::Vector3i& dimensions) : m_dimensions(dimensions) {}

void CroppingMask::setBorder(const Eigen::Vector3i& low, const Eigen::Vector3i& high)
{
	m_low = low.cwiseMax(0);
	m_high = high.cwiseMax(0);
}

unsigned char CroppingMask::maskValue(const Eigen::Vector3i& pixel, const Eigen::Vector4f&) const
{
	// With dimension 10, low 2 and high 3, pixels 2 to 6 pass; borders that meet leave none.
	for (int a = 0; a < 3; ++a)
		if (pixel[a] < m_low[a] || pixel[a] >= m_dimensions[a] - m_high[a])
			return 0;
	return 1;
}

void CroppingMask::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("dimensions", m_dimensions);
	p->setParam("low", m_low);
	p->setParam("high", m_high);
}

void CroppingMask::configure(const Properties* p)
{
	if (!p)
		return;
	// Read into copies first, so that setBorder clamps negative stored counts to 0.
	Eigen::Vector3i low = m_low, high = m_high;
	p->param("dimensions", m_dimensions);
	p->param("low", low);
	p->param("high", high);
	setBorder(low, high);
}

bool CroppingMask::isCompatible(const SharedImage* image) const
{
	return image && image->dimensions() == m_dimensions;
}

}    // namespace Talvoren

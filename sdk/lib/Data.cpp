/*
 * Copies a data object with its components, announces its destruction and inverts its pose.
 */
#include "sdk/lib/Data.h"

#include <Eigen/LU>

namespace Talvoren {

Data::Data(const Data& other)
	: m_name(other.m_name)
	, m_modality(other.m_modality)
	, m_matrixToWorld(other.m_matrixToWorld)
{
	m_components.copyFrom(other.m_components);
}

Data::~Data() { emitDeleted(); }

// Computed afresh on each call through the virtual matrixToWorld, so an overridden pose is
// respected.
Eigen::Matrix4d Data::matrixFromWorld() const { return matrixToWorld().inverse(); }

}    // namespace Talvoren

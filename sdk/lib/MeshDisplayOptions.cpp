/*
 * Registers the mesh display component during static initialisation and defines how its settings
 * are copied and compared. Both work on the values held by the parameters, not on the Parameter
 * objects themselves.
 */
#include "sdk/lib/MeshDisplayOptions.h"

#include "sdk/lib/DataComponentFactory.h"

namespace Talvoren {

namespace {

// Files that keep a mesh's options find the component by its id.
struct MeshDisplayOptionsRegistrar
{
	MeshDisplayOptionsRegistrar() { DataComponentFactory::get().registerComponent<MeshDisplayOptions>(); }
};

const MeshDisplayOptionsRegistrar meshDisplayOptionsRegistrar;

}    // namespace

MeshDisplayOptions::MeshDisplayOptions() = default;

// The parameters are first built by their in-class initialisers, which bind them to this object;
// the assignment then takes over the values alone.
MeshDisplayOptions::MeshDisplayOptions(const MeshDisplayOptions& other) : DataComponent<MeshDisplayOptions>(other)
{
	*this = other;
}

MeshDisplayOptions& MeshDisplayOptions::operator=(const MeshDisplayOptions& other)
{
	if (this == &other)
		return *this;
	m_useFaceNormals = other.m_useFaceNormals.value();
	m_color = other.m_color.value();
	m_alpha = other.m_alpha.value();
	return *this;
}

bool MeshDisplayOptions::operator==(const MeshDisplayOptions& other) const
{
	return m_useFaceNormals.value() == other.m_useFaceNormals.value() && m_color.value() == other.m_color.value() &&
		   m_alpha.value() == other.m_alpha.value();
}

}    // namespace Talvoren

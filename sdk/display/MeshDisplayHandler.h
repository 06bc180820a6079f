#pragma once

#include "sdk/display/GlMesh.h"
#include "sdk/display/ObjectDisplayHandler3D.h"

namespace Talvoren {

/// The platform's display handler of meshes: in 3D views (`ImageView3D`) a
/// mesh is drawn by one `GlMesh` shared by every 3D view that shows it,
/// styled by the mesh's `MeshDisplayOptions` (made when missing) at every
/// show. Registered as "MeshDisplayHandler".
class MeshDisplayHandler : public ObjectDisplayHandler3D<GlMesh>
{
public:
	MeshDisplayHandler();
	~MeshDisplayHandler() override;

	/// Meshes with at least one face.
	bool handlesType(const Data* data) const override;
	void show(Data* data, GUI::View& view) override;
};

}    // namespace Talvoren

/*
 * Shows meshes that have faces in 3D views, through the one drawing object per mesh that the base
 * class keeps.
 */
#include "sdk/display/MeshDisplayHandler.h"

#include "sdk/display/GlMesh.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshDisplayOptions.h"

#include <algorithm>

namespace Talvoren {

MeshDisplayHandler::MeshDisplayHandler() = default;

MeshDisplayHandler::~MeshDisplayHandler() = default;

bool MeshDisplayHandler::handlesType(const Data* data) const
{
	const auto* mesh = dynamic_cast<const Mesh*>(data);
	return mesh && mesh->numberOfFaces() > 0;
}

void MeshDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* mesh = dynamic_cast<Mesh*>(data);
	if (!mesh)
		return;
	// The creator runs only on the mesh's first show; later shows get the existing object back.
	GlMesh* object = shownIn(data, view, [mesh] {
		auto made = std::make_unique<GlMesh>();
		made->setMesh(mesh);
		return made;
	});
	if (!object)
		return;
	// Applied outside the creator so that changed options also reach an object made earlier, and
	// with it the other views that share it.
	const auto& options = mesh->components().getOrCreate<MeshDisplayOptions>();
	object->setUseFaceNormals(options.useFaceNormals());
	object->setColor(options.color());
	object->setAlpha(options.alpha());
}

}    // namespace Talvoren

#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/DataDisplayHandler.h"

#include <map>
#include <memory>
#include <vector>

namespace Talvoren {

class GlMesh;

/// The platform's display handler of meshes: in 3D views (`ImageView3D`) a
/// mesh is drawn by one `GlMesh` shared by every 3D view that shows it,
/// styled by the mesh's `MeshDisplayOptions` (made when missing) at every
/// show. Registered as "MeshDisplayHandler".
class MeshDisplayHandler : public DataDisplayHandler, public SignalReceiver
{
public:
	MeshDisplayHandler();
	~MeshDisplayHandler() override;

	/// Meshes with at least one face.
	bool handlesType(const Data* data) const override;
	/// In 3D views.
	bool canBeShownInView(const Data* data, const GUI::View& view) const override;
	void show(Data* data, GUI::View& view) override;
	void hide(Data* data, GUI::View& view) override;
	void onViewDeleted(GUI::View& view) override;
	QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }

	/// The object that draws the mesh, or null when no 3D view shows it.
	GlMesh* object(const Data* data) const;

private:
	struct Entry
	{
		std::unique_ptr<GlMesh> object;
		std::vector<GUI::View*> views;
		std::shared_ptr<SignalConnection> deletion;
	};
	void dataDeleted(Data* data);
	void forget(std::map<const Data*, Entry>::iterator it);

	std::map<const Data*, Entry> m_objects;
};

}    // namespace Talvoren

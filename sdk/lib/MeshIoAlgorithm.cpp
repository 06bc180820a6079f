/*
 * Turns the OBJ reader and writer into an algorithm whose direction is fixed at construction. With
 * a mesh, `compute` saves it; without one, it loads and keeps the result until `takeOutput` moves
 * it out. The mesh to save is held by plain pointer, so it must outlive `compute`.
 */
#include "sdk/lib/MeshIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"

namespace Talvoren {

MeshIoAlgorithm::MeshIoAlgorithm(const Mesh* meshToSave)
	: IoAlgorithm(meshToSave ? Save : Load, SingleFile)
	, m_meshToSave(meshToSave)
{
}

MeshIoAlgorithm::~MeshIoAlgorithm() = default;

bool MeshIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const Mesh* mesh = nullptr;
	if (data.size() == 1)
	{
		mesh = dynamic_cast<const Mesh*>(data.at(0));
		if (!mesh)
			return false;
	}
	else if (data.size() != 0)
		return false;
	// A null `algorithm` only asks whether the data fits.
	if (algorithm)
		*algorithm = new MeshIoAlgorithm(mesh);
	return true;
}

void MeshIoAlgorithm::compute()
{
	m_output.reset();
	m_error.clear();
	// Set first, so that every early return below leaves the failure status.
	setStatus(Error);
	if (m_meshToSave)
	{
		if (!MeshIO::save(*m_meshToSave, location(), &m_error))
		{
			Log::log(Log::Error, "MeshIoAlgorithm", m_error);
			return;
		}
		setStatus(Success);
		return;
	}
	m_output = MeshIO::load(std::filesystem::path(location()), &m_error);
	if (!m_output)
	{
		Log::log(Log::Error, "MeshIoAlgorithm", m_error);
		return;
	}
	setStatus(Success);
}

OwningDataList MeshIoAlgorithm::takeOutput()
{
	OwningDataList list;
	list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren

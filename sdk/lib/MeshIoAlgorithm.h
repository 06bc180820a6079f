#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <memory>

namespace Talvoren {

class Mesh;

/// Loads a mesh from a Wavefront OBJ file (no input), or saves one mesh
/// into such a file (the mesh as the only input), at "location" (see
/// `MeshIO`). A file that cannot be read fails with status 1, the reason in
/// the log, and no output.
class MeshIoAlgorithm : public IoAlgorithm
{
public:
	/// Loading without a mesh, saving the given one (not owned).
	explicit MeshIoAlgorithm(const Mesh* meshToSave = nullptr);
	~MeshIoAlgorithm() override;

	/// No data (load) or exactly one mesh (save).
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	std::vector<std::string> supportedFileExtensions() const override { return {"obj"}; }

	void compute() override;
	/// The loaded mesh (empty when saving or after a failure).
	OwningDataList takeOutput() override;
	/// Why the last `compute` failed; empty after success.
	const std::string& error() const { return m_error; }

private:
	const Mesh* m_meshToSave = nullptr;
	std::unique_ptr<Mesh> m_output;
	std::string m_error;
};

}    // namespace Talvoren

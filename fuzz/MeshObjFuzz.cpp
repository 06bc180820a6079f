// Feeds arbitrary bytes to the Wavefront OBJ reader; a mesh it hands out
// must hold only valid indices, and must write and read back equal.
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const std::string_view bytes(reinterpret_cast<const char*>(data), size);
	auto mesh = Talvoren::MeshIO::load(bytes, "fuzz.obj");
	if (!mesh)
		return 0;
	for (const auto& face : mesh->faces())
		for (int k = 0; k < 3; ++k)
			if (face[k] < 0 || face[k] >= mesh->numberOfVertices())
				std::abort();
	auto again = Talvoren::MeshIO::load(Talvoren::MeshIO::toObj(*mesh), "again.obj");
	if (!again || !(*again == *mesh))
		std::abort();
	return 0;
}

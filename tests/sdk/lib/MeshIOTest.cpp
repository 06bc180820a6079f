/*
 * Tests triangle meshes and their OBJ text form from three sides: the geometry a Mesh computes,
 * the parsing of text held in memory, and files written and read back in a temporary folder. The
 * parser tests hand MeshIO::load the text together with a path that serves for the name and the
 * messages, so no such file has to exist. The round trips go through DataIO and MeshIoAlgorithm,
 * and cube() supplies the closed solid for them and for the geometry test.
 */
#include "sdk/lib/DataIO.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MeshIoAlgorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Talvoren {
namespace {

using namespace std::literals;

/// A unit cube, twelve outward-facing triangles.
std::unique_ptr<Mesh> cube()
{
	std::vector<Eigen::Vector3d> v;
	// The bits of the index are the coordinates, x lowest: vertex 5 is binary 101 and lies at (1,
	// 0, 1). The faces below depend on this numbering.
	for (int i = 0; i < 8; ++i)
		v.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
	const std::vector<Eigen::Vector3i> f = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
	                                        {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
	return Mesh::createFromArrays(std::move(v), f);
}

TEST(Mesh, NormalsVolumeAndClosure)
{
	auto mesh = cube();
	EXPECT_NEAR(mesh->volume(), 1.0, 1e-12);
	EXPECT_TRUE(mesh->isClosed());
	mesh->computeFaceNormals();
	// Face 0 runs 0, 2, 1, so its edges (0, 1, 0) and (1, 0, 0) have the cross product (0, 0, -1):
	// the order of the corners alone decides which way is out.
	EXPECT_TRUE(mesh->faceNormals()[0].isApprox(Eigen::Vector3d(0, 0, -1)));
	// Corner normals point out along the diagonal by area and angle; with
	// equal weights the corner's two triangles on one side outvote the other.
	const Eigen::Vector3d diagonal = Eigen::Vector3d(1, -1, -1).normalized();
	mesh->computeVertexNormals(Mesh::ByAreaAndAngle);
	EXPECT_TRUE(mesh->vertexNormals()[1].isApprox(diagonal, 1e-9));
	mesh->computeVertexNormals(Mesh::EqualWeights);
	// Vertex 1 touches two triangles on the bottom, two on the y = 0 side and one on the x = 1
	// side. Equal weights therefore sum to (1, -2, -2), away from the diagonal, while the angles
	// add up to 90 degrees on each side.
	EXPECT_FALSE(mesh->vertexNormals()[1].isApprox(diagonal, 1e-3));
	mesh->reverseFaces();
	EXPECT_NEAR(mesh->volume(), -1.0, 1e-12);
	EXPECT_TRUE(mesh->isClosed());

	auto open = Mesh::createFromArrays({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
	EXPECT_FALSE(open->isClosed());
	EXPECT_THROW(Mesh::createFromArrays({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 3}), std::invalid_argument);
	EXPECT_THROW(Mesh::createFromArrays({0, 0}, {}), std::invalid_argument);
}

TEST(MeshIO, ReadsTheFormsOfFaceReferences)
{
	const std::string text = "# a quad and a triangle\n"
	                         "o thing\nmtllib x.mtl\n"
	                         "v 0 0 0\nv 1 0 0 1.0\nv 1 1 0\nv 0 1 0 0.5 0.5 0.5\n"
	                         "vn 0 0 1\nvt 0 0\ns off\ng quad\nusemtl red\n"
	                         "f 1/1/1 2/1/1 3/1/1 4/1/1\n"
	                         "v 2 2 2\n"
	                         "f -1 -4//1 -3/1\r\n";
	std::string error;
	auto mesh = MeshIO::load(text, "/some/where/probe.obj", &error);
	ASSERT_TRUE(mesh) << error;
	EXPECT_EQ(mesh->name(), "probe");
	EXPECT_EQ(mesh->numberOfVertices(), 5);
	ASSERT_EQ(mesh->numberOfFaces(), 3);
	EXPECT_EQ(mesh->face(0), Eigen::Vector3i(0, 1, 2));
	EXPECT_EQ(mesh->face(1), Eigen::Vector3i(0, 2, 3));
	// Relative references count back from the vertices read so far: with five, -1 is index 4, -4
	// is 1 and -3 is 2.
	EXPECT_EQ(mesh->face(2), Eigen::Vector3i(4, 1, 2));
	// A positive index may name a vertex that follows later in the text, so its range can be
	// judged only once all vertices are read.
	EXPECT_EQ(MeshIO::load("f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", "later.obj")->numberOfFaces(), 1);
}

TEST(MeshIO, BadFilesGiveAMessageAndNoMesh)
{
	struct Case
	{
		// A view with its own length keeps the zero bytes of the last case; a plain C string would
		// end at the first of them.
		std::string_view text;
		const char* message;
	};
	// Two huge references probe the number range: -9223372036854775808 is the smallest signed
	// 64-bit value and still counts as a relative index, while the row of nines does not fit and
	// is reported as no reference.
	const Case cases[] = {
		{"", "it holds no vertex"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no face"},
		{"v 0 0\n", "line 1: a vertex needs three coordinates"},
		{"v 0 0 nan\n", "\"nan\" is not a finite number"},
		{"v 0 0 1e999\n", "\"1e999\" is not a finite number"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n", "line 4: a face needs at least three vertices"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 0\n", "\"0\" is no vertex reference"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "line 4: the index 4 is beyond the last vertex (3 in the file)"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -4\n", "line 4: the relative index -4 reaches before the first vertex (3 read so far)"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -9223372036854775808\n", "reaches before the first vertex"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999999999999\n", "is no vertex reference"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3x\n", "\"3x\" is no vertex reference"},
		{"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3/a\n", "\"3/a\" is no vertex reference"},
		{"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "it is not a text file"},
	};
	for (const Case& c : cases)
	{
		std::string error;
		EXPECT_FALSE(MeshIO::load(c.text, "bad.obj", &error)) << c.text;
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
		// Searching backwards from position 0 can match only at the start, so this is a
		// starts-with check.
		EXPECT_EQ(error.rfind("Cannot read the mesh 'bad.obj': ", 0), 0u) << error;
	}
}

TEST(MeshIO, WrittenMeshesReadBackEqualThroughDataIOAndTheAlgorithm)
{
	const Talvoren::Test::TemporaryDirectory folder;
	auto mesh = cube();
	// Values that need every digit to come back exactly.
	auto precise = Mesh::createFromArrays({0.1, 1.0 / 3.0, -2e-17, 12345.678901234567, 0, 1, 0, 1e300, 0}, {0, 1, 2});
	for (const Mesh* m : {mesh.get(), precise.get()})
	{
		const auto path = folder.path() / "m.obj";
		DataList list;
		// The list does not own the mesh; the unique_ptr above does, and the cube is used again
		// after the list is gone.
		list.add(const_cast<Mesh*>(m));
		std::string error;
		ASSERT_TRUE(DataIO::save(list, path, &error)) << error;
		auto loaded = DataIO::load(path, &error);
		ASSERT_TRUE(loaded) << error;
		auto back = loaded->extractFirst<Mesh>();
		ASSERT_TRUE(back);
		EXPECT_TRUE(*back == *m);
		EXPECT_EQ(back->kind(), Data::PolygonMesh);
	}

	// Saving anything but one mesh is refused.
	DataList two;
	two.add(mesh.get());
	two.add(precise.get());
	std::string error;
	EXPECT_FALSE(DataIO::save(two, folder.path() / "two.obj", &error));
	EXPECT_NE(error.find("holds one mesh, but 2 data objects"), std::string::npos) << error;
	EXPECT_FALSE(std::filesystem::exists(folder.path() / "two.obj"));

	// The algorithm: save the cube, load it back; a bad file fails cleanly.
	DataList input;
	input.add(mesh.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(MeshIoAlgorithm::createCompatible(input, &created));
	std::unique_ptr<Algorithm> saver(created);
	auto& save = dynamic_cast<MeshIoAlgorithm&>(*saver);
	EXPECT_EQ(save.ioMode(), IoAlgorithm::Save);
	save.setLocation((folder.path() / "cube.obj").string());
	save.compute();
	EXPECT_EQ(save.status(), Algorithm::Success);
	MeshIoAlgorithm load;
	EXPECT_EQ(load.ioMode(), IoAlgorithm::Load);
	load.setLocation((folder.path() / "cube.obj").string());
	load.compute();
	ASSERT_EQ(load.status(), Algorithm::Success);
	auto loaded = load.takeOutput().extractFirst<Mesh>();
	ASSERT_TRUE(loaded);
	EXPECT_TRUE(*loaded == *mesh);

	// The temporary stream closes at the end of the statement, so the text is written out before
	// the load.
	std::ofstream(folder.path() / "broken.obj") << "v 0 0 0\nf 1 1 2\n";
	load.setLocation((folder.path() / "broken.obj").string());
	load.compute();
	EXPECT_EQ(load.status(), Algorithm::Error);
	EXPECT_EQ(load.takeOutput().size(), 0);
	EXPECT_NE(load.error().find("line 2: the index 2 is beyond the last vertex"), std::string::npos) << load.error();
	load.setLocation((folder.path() / "missing.obj").string());
	load.compute();
	EXPECT_EQ(load.status(), Algorithm::Error);
}

}    // namespace
}    // namespace Talvoren

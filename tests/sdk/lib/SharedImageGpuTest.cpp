/*
 * Checks when a SharedImage copies pixels between main memory and the GPU, and that it does so
 * only when one side is stale. A fake backend keeps the GPU bytes in a vector and counts its
 * transfers, so a test can tell a needed one from a repeated one. After a direct write to one side
 * the test marks it with setDirtyMem() or setDirtyGl(), and the next access to the other side
 * brings that up to date.
 */
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The GL library is not linked into these tests: a stand-in GPU image lets
// them check the bookkeeping between the two sides.
namespace Talvoren {
class GlImage
{
public:
	ImageDescriptor descriptor;
	std::vector<unsigned char> bytes;
};
}    // namespace Talvoren

using namespace Talvoren;

namespace {

struct CountingBackend : SharedImage::GpuBackend
{
	int uploads = 0, updates = 0, downloads = 0;
	std::shared_ptr<GlImage> upload(const MemImage& mem) override
	{
		++uploads;
		auto gl = std::make_shared<GlImage>();
		gl->descriptor = mem.descriptor();
		gl->bytes.assign(static_cast<const unsigned char*>(mem.data()), static_cast<const unsigned char*>(mem.data()) + mem.byteSize());
		return gl;
	}
	bool update(GlImage& gl, const MemImage& mem) override
	{
		++updates;
		// Copies as many bytes as the GPU image holds, so mem must be at least that large.
		std::memcpy(gl.bytes.data(), mem.data(), gl.bytes.size());
		return true;
	}
	std::unique_ptr<MemImage> download(const GlImage& gl) override
	{
		++downloads;
		auto mem = MemImage::create(gl.descriptor);
		std::memcpy(mem->data(), gl.bytes.data(), gl.bytes.size());
		return mem;
	}
	ImageDescriptor descriptor(const GlImage& gl) override { return gl.descriptor; }
	void setSpacing(GlImage& gl, const Eigen::Vector3d& spacing, bool isMetric) override { gl.descriptor.setSpacing(spacing, isMetric); }
};

// The backend is set for the whole program, so the destructor clears it and the next test starts
// with no GPU side.
struct BackendScope
{
	std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
	BackendScope() { SharedImage::setGpuBackend(backend); }
	~BackendScope() { SharedImage::setGpuBackend(nullptr); }
};

}    // namespace

TEST(SharedImage, SyncsOnlyTheSideThatIsOutOfDate)
{
	BackendScope scope;
	auto& b = *scope.backend;
	SharedImage img(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(UByte, 2, 2)));
	auto* mem = static_cast<TypedImage<uint8_t>*>(img.mem());
	mem->setValue(5, 1, 1);

	ASSERT_NE(img.gl(), nullptr);
	EXPECT_EQ(b.uploads, 1);
	img.gl();
	EXPECT_EQ(b.uploads + b.updates, 1) << "an up-to-date GPU image is not uploaded again";

	// CPU writes, then marks: the next gl() refreshes the existing texture.
	mem->setValue(6, 0, 0);
	img.setDirtyMem();
	EXPECT_FALSE(img.isGlValid());
	EXPECT_EQ(img.gl()->bytes[0], 6);
	EXPECT_EQ(b.updates, 1);

	// GPU writes, then marks: the next mem() downloads.
	img.gl()->bytes[3] = 9;
	// Byte 3 is pixel (1, 1) of the 2 x 2 image, at 1 * 2 + 1.
	img.setDirtyGl();
	EXPECT_FALSE(img.isMemValid());
	EXPECT_EQ(static_cast<TypedImage<uint8_t>*>(img.mem())->value(1, 1), 9);
	EXPECT_EQ(b.downloads, 1);
	img.mem();
	EXPECT_EQ(b.downloads, 1);

	// Spacing reaches both sides.
	img.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	EXPECT_TRUE(img.gl()->descriptor.spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 1.0)));
	EXPECT_TRUE(img.mem()->spacing().isApprox(Eigen::Vector3d(0.5, 0.5, 1.0)));
}

TEST(SharedImage, GpuOnlyImagesDownloadOnDemand)
{
	{
		BackendScope scope;
		auto gl = std::make_shared<GlImage>();
		gl->descriptor = ImageDescriptor(Float, 3, 1);
		gl->bytes.assign(12, 0);
		float one = 1.0f;
		// Offset 4 is the second float, pixel (1, 0), which the clone must later show in main
		// memory.
		std::memcpy(gl->bytes.data() + 4, &one, 4);
		SharedImage img(gl);
		EXPECT_FALSE(img.hasMem());
		EXPECT_EQ(img.width(), 3);
		auto clone = img.clone();
		EXPECT_DOUBLE_EQ(clone->mem()->valueAsDouble(1, 0), 1.0);
		EXPECT_EQ(img.sharedGl(), gl);
	}
	// The inner block has ended and its scope object has cleared the backend.
	EXPECT_THROW(SharedImage(std::make_shared<GlImage>()), std::invalid_argument) << "without a backend there is no GPU side";
}

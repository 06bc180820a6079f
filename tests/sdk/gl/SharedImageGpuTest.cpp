/*
 * Checks how an image that can live in main memory and in a GL texture keeps the two sides in
 * step. Either side is made or refreshed when it is asked for: after setDirtyMem() the next gl()
 * uploads, after setDirtyGl() the next mem() downloads, and whoever writes pixels directly has to
 * set the flag. The transfers go through one installed GPU backend, which the last test replaces
 * for a while to count the read backs. The memory side can be released only while the GPU side is
 * up to date.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cstring>

#include <epoxy/gl.h>

using namespace Talvoren;

using SharedImageGpuTest = Test::GlTest;

TEST_F(SharedImageGpuTest, BothSidesFollowEachOtherThroughTheDirtyFlags)
{
	ASSERT_TRUE(SharedImage::gpuBackend()) << "the GL library installs the GPU side when it is loaded";
	GL::ShaderSources::add("TestGL/Double.frag", "#version 450\nin vec3 texCoord;\nuniform sampler2D u_in;\n"
	                                             "layout(location = 0) out vec4 result;\n"
	                                             "void main() { result = 2.0 * texture(u_in, texCoord.xy); }\n");

	auto mem = std::make_shared<TypedImage<float>>(ImageDescriptor(Float, 6, 4, 1, 1));
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 6; ++x)
			mem->setValueFromDouble(x + 10.0 * y, x, y);
	SharedImage image(mem);
	image.setSpacing(Eigen::Vector3d(0.3, 0.4, 1.0), true);
	EXPECT_FALSE(image.hasGl());

	// Upload on demand, with the layout and spacing of the memory image.
	GlImage* gl = image.gl();
	ASSERT_NE(gl, nullptr);
	EXPECT_EQ(gl->dimensions(), Eigen::Vector3i(6, 4, 1));
	EXPECT_EQ(gl->spacing(), Eigen::Vector3d(0.3, 0.4, 1.0));
	EXPECT_TRUE(gl->isMetric());
	EXPECT_TRUE(image.isGlValid());

	// Render into the GPU side, mark it changed: the memory side follows.
	{
		// A second texture with the same pixels: the pass writes into gl, and reading a texture
		// while rendering into it is undefined in GL.
		GlImage input(gl->descriptor(), GlImage::Kind::Automatic);
		input.upload(mem->data());
		GL::ImageProgram pass("TestGL/Double.frag");
		ASSERT_TRUE(pass.enable());
		pass.setArgument("u_in", &input);
		pass.compute(*gl);
		pass.unbindImages(true);
		GL::Program::disable();
	}
	// The pass changed the texture without the image knowing; without this flag mem() would go on
	// handing out the old values.
	image.setDirtyGl();
	EXPECT_FALSE(image.isMemValid());
	const MemImage* back = image.mem();
	ASSERT_NE(back, nullptr);
	// Pixel (5, 3) was set to 5 + 10 * 3 = 35 and (1, 2) to 1 + 20 = 21, and the shader doubles
	// both.
	EXPECT_EQ(back->valueAsDouble(5, 3), 2 * 35.0);
	EXPECT_EQ(back->valueAsDouble(1, 2), 2 * 21.0);
	EXPECT_EQ(back->spacing(), Eigen::Vector3d(0.3, 0.4, 1.0));

	// Change the memory side, mark it changed: the same GPU image is refreshed.
	image.mem()->setValueFromDouble(-7.5, 0, 0);
	image.setDirtyMem();
	EXPECT_FALSE(image.isGlValid());
	// The existing texture is filled again instead of being replaced, so a pointer taken earlier,
	// like gl here, still serves.
	EXPECT_EQ(image.gl(), gl);
	std::vector<float> pixels(24);
	gl->download(pixels.data());
	EXPECT_EQ(pixels[0], -7.5f);
	EXPECT_EQ(pixels[23], 70.f);
	GL::ShaderSources::remove("TestGL/Double.frag");
}

TEST_F(SharedImageGpuTest, AGpuOnlyImageDownloadsEveryPixelType)
{
	const int types[] = {Byte, UByte, Short, UShort, Int, UInt, Float, Double};
	for (int type : types)
	{
		// 3 * 2 * 2 * 2 = 24 values; in the loops below i = 23 is taken apart into x = 2, y = 1, z
		// = 1 and 1 for the last index.
		const ImageDescriptor descriptor(type, 3, 2, 2, 2);
		auto source = MemImage::create(descriptor);
		// Values run from -20 to 49 for the signed and floating types; the unsigned ones are
		// shifted by 20 to 0 to 69, so each type can hold them exactly.
		for (int i = 0; i < 24; ++i)
			source->setValueFromDouble(i * 3 - 20 + (type == UByte || type == UShort || type == UInt ? 20 : 0), i % 3, (i / 3) % 2, (i / 6) % 2, i / 12);
		auto gl = std::make_shared<GlImage>(descriptor, GlImage::Kind::Automatic, source->data());
		SharedImage image(gl);
		EXPECT_FALSE(image.hasMem());
		const MemImage* mem = image.mem();
		ASSERT_NE(mem, nullptr) << type;
		EXPECT_EQ(mem->descriptor().pixelType(), type);
		for (int i = 0; i < 24; ++i)
			EXPECT_EQ(mem->valueAsDouble(i % 3, (i / 3) % 2, (i / 6) % 2, i / 12), source->valueAsDouble(i % 3, (i / 3) % 2, (i / 6) % 2, i / 12))
			    << "type " << type << " value " << i;
	}
}

TEST_F(SharedImageGpuTest, UploadIntoALayerOfAnArrayMakesTheLayerTheImagesGpuSide)
{
	// Three 5 x 3 frames into a three-layer array; frame 1 straight from
	// memory, with its spacing, and later memory changes reaching the layer.
	GlImage array(Eigen::Vector3i(5, 3, 3), 1, GL_UNSIGNED_BYTE, nullptr, GlImage::Kind::Texture2DArray);
	auto mem = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(UByte, 5, 3, 1, 1));
	for (int i = 0; i < 15; ++i)
		mem->pointer()[i] = static_cast<uint8_t>(10 + i);
	SharedImage frame(mem);
	frame.setSpacing(Eigen::Vector3d(0.2, 0.3, 1.0), true);
	std::shared_ptr<GlImage> layer = array.createView(1, 1);
	ASSERT_TRUE(frame.uploadInto(layer));
	// The view itself becomes the GPU side, not a copy of it, which is why a later refresh writes
	// into the array.
	EXPECT_EQ(frame.gl(), layer.get());
	EXPECT_TRUE(frame.isGlValid());
	EXPECT_EQ(layer->spacing(), Eigen::Vector3d(0.2, 0.3, 1.0));
	// Downloads the whole array and cuts out one layer of 5 * 3 = 15 bytes; layer 1 is bytes 15 to
	// 29.
	auto arrayLayer = [&](int l) {
		const std::vector<unsigned char> all = array.download();
		return std::vector<unsigned char>(all.begin() + l * 15, all.begin() + (l + 1) * 15);
	};
	EXPECT_EQ(arrayLayer(1), std::vector<unsigned char>(mem->begin(), mem->end()));
	mem->pointer()[4] = 200;
	// The write went through the raw pointer, which the image cannot notice. The flag marks the
	// texture as outdated and the gl() call after it does the upload.
	frame.setDirtyMem();
	frame.gl();
	EXPECT_EQ(arrayLayer(1)[4], 200);

	// Refused, with nothing changed: an image already on the GPU, another
	// layout, no target.
	struct Case
	{
		const char* name;
		SharedImage* image;
		std::shared_ptr<GlImage> target;
	};
	SharedImage other(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(UByte, 4, 3, 1, 1)));
	SharedImage floats(std::make_shared<TypedImage<float>>(ImageDescriptor(Float, 5, 3, 1, 1)));
	const Case refusals[] = {
	    {"already on the GPU", &frame, array.createView(2, 1)},
	    {"another size", &other, array.createView(2, 1)},
	    {"another pixel type", &floats, array.createView(2, 1)},
	    {"no target", &other, nullptr},
	};
	const std::vector<unsigned char> untouched = arrayLayer(2);
	for (const Case& c : refusals)
	{
		SCOPED_TRACE(c.name);
		const bool hadGl = c.image->hasGl();
		// Asked only when a GPU side exists, since gl() would otherwise create one and spoil the
		// check that the refusal changed nothing.
		const GlImage* before = hadGl ? c.image->gl() : nullptr;
		EXPECT_FALSE(c.image->uploadInto(c.target));
		EXPECT_EQ(c.image->hasGl(), hadGl);
		if (hadGl)
		{
			EXPECT_EQ(c.image->gl(), before);
		}
	}
	// A refused target is not filled later either: the next upload makes a
	// texture of its own.
	ASSERT_TRUE(other.gl());
	EXPECT_EQ(other.gl()->dimensions(), Eigen::Vector3i(4, 3, 1));
	EXPECT_EQ(arrayLayer(2), untouched);
}

TEST_F(SharedImageGpuTest, ReleasingTheMemorySideKeepsThePixelsOnTheGpuAndReadsThemBack)
{
	// A 4 x 3 x 2 volume of shorts.
	ImageDescriptor desc(UShort, 4, 3, 2, 1);
	desc.setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
	auto mem = std::make_shared<TypedImage<uint16_t>>(desc);
	for (int i = 0; i < 24; ++i)
		mem->pointer()[i] = static_cast<uint16_t>(1000 + 37 * i);
	// The image gets a clone, so mem stays an independent record of the expected pixels.
	SharedImage image(std::shared_ptr<MemImage>(mem->clone()));

	// Without a GPU side, or with an outdated one, the memory side stays.
	EXPECT_FALSE(image.releaseMem());
	EXPECT_TRUE(image.isMemValid());
	ASSERT_NE(image.gl(), nullptr);
	image.mem()->setValueFromDouble(5.0, 0, 0, 0);
	image.setDirtyMem();
	// The texture still lacks the 5 just written; letting the memory go now would lose it.
	EXPECT_FALSE(image.releaseMem());
	EXPECT_TRUE(image.isMemValid());
	mem->pointer()[0] = 5;

	ASSERT_NE(image.gl(), nullptr);
	EXPECT_TRUE(image.releaseMem());
	EXPECT_FALSE(image.hasMem());
	EXPECT_TRUE(image.isGlValid());
	EXPECT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(4, 3, 2));
	const MemImage* back = image.mem();
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
	EXPECT_EQ(std::vector<uint16_t>(static_cast<const uint16_t*>(back->data()), static_cast<const uint16_t*>(back->data()) + 24),
	          std::vector<uint16_t>(mem->begin(), mem->end()));
}

namespace {

/// The installed GPU side, counting at each read back how many frames of a
/// set hold their pixels in memory.
class CountingBackend : public SharedImage::GpuBackend
{
public:
	// Shares ownership of the inner backend but keeps only a reference to the set, which must
	// outlive every call to download().
	CountingBackend(std::shared_ptr<GpuBackend> inner, const SharedImageSet& set) : m_inner(std::move(inner)), m_set(set) {}
	std::shared_ptr<GlImage> upload(const MemImage& mem) override { return m_inner->upload(mem); }
	bool update(GlImage& gl, const MemImage& mem) override { return m_inner->update(gl, mem); }
	std::unique_ptr<MemImage> download(const GlImage& gl) override
	{
		// Counted before the read is passed on, so the frame about to be fetched is not included.
		int held = 0;
		for (int i = 0; i < m_set.size(); ++i)
			held += m_set.get(i)->hasMem() ? 1 : 0;
		mostHeld = std::max(mostHeld, held);
		++downloads;
		return m_inner->download(gl);
	}
	ImageDescriptor descriptor(const GlImage& gl) override { return m_inner->descriptor(gl); }
	void setSpacing(GlImage& gl, const Eigen::Vector3d& spacing, bool isMetric) override { m_inner->setSpacing(gl, spacing, isMetric); }

	int mostHeld = 0;
	int downloads = 0;

private:
	std::shared_ptr<GpuBackend> m_inner;
	const SharedImageSet& m_set;
};

}    // namespace

// Writing frames that live on the GPU alone (a recording in the views'
// layers) reads each back and lets it go once written: never two of them
// in memory at once, none after, every pixel in the file. A frame that
// held its memory side keeps it.
TEST_F(SharedImageGpuTest, WritingFramesHeldOnTheGpuAloneReadsThemBackOneAtATime)
{
	const std::shared_ptr<SharedImage::GpuBackend> installed = SharedImage::gpuBackend();
	ASSERT_TRUE(installed);
	SharedImageSet set;
	set.setName("frames on the GPU");
	std::vector<std::vector<unsigned char>> pixels;
	for (int f = 0; f < 6; ++f)
	{
		auto mem = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 40, 30, 1, 1));
		for (int i = 0; i < 40 * 30; ++i)
			mem->pointer()[i] = static_cast<unsigned char>((i * (f + 2)) % 251);
		// A copy of its own, as every frame but frame 2 gives up its memory side below.
		pixels.emplace_back(mem->pointer(), mem->pointer() + 40 * 30);
		auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(mem));
		// The upload has to come first: releaseMem() refuses while there is no valid GPU side.
		ASSERT_NE(image->gl(), nullptr);
		if (f != 2)
			ASSERT_TRUE(image->releaseMem());
		set.add(image);
	}

	auto counting = std::make_shared<CountingBackend>(installed, set);
	SharedImage::setGpuBackend(counting);
	ByteBuffer bytes;
	TalvorenFile file(bytes);
	const bool saved = file.save(set);
	// Put back before the next ASSERT can leave the test; otherwise later tests would run with a
	// backend that refers to a destroyed set.
	SharedImage::setGpuBackend(installed);
	ASSERT_TRUE(saved) << file.error();

	// Six frames less frame 2, which still has its pixels in memory.
	EXPECT_EQ(counting->downloads, 5);
	// Frame 2 alone accounts for the 1. A frame kept after its writing would be counted at the
	// next read and raise it to 2.
	EXPECT_EQ(counting->mostHeld, 1) << "frames read back for the writing stayed in memory while the next ones were read";
	for (int f = 0; f < 6; ++f)
	{
		EXPECT_EQ(set.get(f)->hasMem(), f == 2) << "frame " << f;
		EXPECT_TRUE(set.get(f)->isGlValid()) << "frame " << f;
	}
	const auto loaded = TalvorenFile::load(bytes.view(), -1);
	ASSERT_TRUE(loaded);
	const auto* back = dynamic_cast<const SharedImageSet*>(loaded->at(0));
	ASSERT_NE(back, nullptr);
	ASSERT_EQ(back->size(), 6);
	for (int f = 0; f < 6; ++f)
	{
		const MemImage* mem = back->mem(f);
		ASSERT_NE(mem, nullptr);
		EXPECT_EQ(std::memcmp(mem->data(), pixels[static_cast<size_t>(f)].data(), pixels[static_cast<size_t>(f)].size()), 0) << "frame " << f;
	}
}

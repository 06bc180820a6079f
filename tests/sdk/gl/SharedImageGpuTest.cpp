#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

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
		GlImage input(gl->descriptor(), GlImage::Kind::Automatic);
		input.upload(mem->data());
		GL::ImageProgram pass("TestGL/Double.frag");
		ASSERT_TRUE(pass.enable());
		pass.setArgument("u_in", &input);
		pass.compute(*gl);
		pass.unbindImages(true);
		GL::Program::disable();
	}
	image.setDirtyGl();
	EXPECT_FALSE(image.isMemValid());
	const MemImage* back = image.mem();
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->valueAsDouble(5, 3), 2 * 35.0);
	EXPECT_EQ(back->valueAsDouble(1, 2), 2 * 21.0);
	EXPECT_EQ(back->spacing(), Eigen::Vector3d(0.3, 0.4, 1.0));

	// Change the memory side, mark it changed: the same GPU image is refreshed.
	image.mem()->setValueFromDouble(-7.5, 0, 0);
	image.setDirtyMem();
	EXPECT_FALSE(image.isGlValid());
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
		const ImageDescriptor descriptor(type, 3, 2, 2, 2);
		auto source = MemImage::create(descriptor);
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

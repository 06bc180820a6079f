/*
 * Renders masks on the GPU into byte images and compares them pixel by pixel with a formula or
 * with the CPU form of the same mask. A mask supplies a GLSL include and sets that include's
 * uniforms, and createExplicitMaskGl() evaluates it over the grid of a given image. The disc mask
 * defined here exercises that mechanism with a shader source the test registers itself. The
 * intensity and cropping masks are checked for agreement between their two forms.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlCroppingMask.h"
#include "sdk/gl/GlIntensityMask.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"

#include <epoxy/gl.h>

#include <limits>

using namespace Talvoren;

namespace {

/// A disc of pixels around a centre, with the mask value 3 inside.
class DiscMask : public GlMask
{
public:
	// Only the name of the include goes to the base class; its source has to be registered under
	// that name before the mask is rendered.
	DiscMask(Eigen::Vector2f centre, float radius)
	    : GlMask("TestGL/Disc.glh")
	    , m_centre(std::move(centre))
	    , m_radius(radius)
	{
	}
	// The prefix must lead to the names declared in the shader source: "mask" gives maskCentre and
	// maskRadius.
	int setIncludeArguments(GL::Program& program, const std::string& prefix) const override
	{
		program.setArgument(prefix + "Centre", m_centre);
		program.setArgument(prefix + "Radius", m_radius);
		return 0;
	}

private:
	Eigen::Vector2f m_centre;
	float m_radius;
};

}    // namespace

using GlMaskTest = Test::GlTest;

TEST_F(GlMaskTest, ExplicitMaskRendersTheIncludeOverTheImageGrid)
{
	GL::ShaderSources::add("TestGL/Disc.glh", "uniform vec2 maskCentre;\nuniform float maskRadius;\n"
	                                          "float maskValue(vec3 pixel) { return distance(pixel.xy, maskCentre) <= maskRadius ? 3.0 : 0.0; }\n");
	DiscMask disc(Eigen::Vector2f(4.f, 3.f), 2.f);
	GlImage image(Eigen::Vector3i(9, 7, 1), 1, GL_FLOAT);
	// Uneven spacing shows that the disc is measured in pixels; measured in millimetres it would
	// come out as an ellipse.
	image.setSpacing(Eigen::Vector3d(0.5, 0.25, 1.0), true);
	for (bool binary : {false, true})
	{
		auto mask = disc.createExplicitMaskGl(image, binary);
		ASSERT_TRUE(mask);
		EXPECT_EQ(mask->dimensions(), image.dimensions());
		EXPECT_EQ(mask->pixelType(), unsigned(GL_UNSIGNED_BYTE));
		EXPECT_EQ(mask->spacing(), image.spacing());
		const auto values = mask->download();
		for (int y = 0; y < 7; ++y)
			for (int x = 0; x < 9; ++x)
			{
				// Compares squared whole numbers, so pixels exactly on the rim, such as (6, 3),
				// count as inside without rounding. A binary mask turns the shader's 3 into 255.
				const bool inside = (x - 4) * (x - 4) + (y - 3) * (y - 3) <= 4;
				EXPECT_EQ(values[static_cast<size_t>(y * 9 + x)], inside ? (binary ? 255 : 3) : 0) << x << "," << y;
			}
	}
	// The source was registered through a static call and not by the fixture, so the test removes
	// it itself.
	GL::ShaderSources::remove("TestGL/Disc.glh");
}

// The GPU form of an intensity mask reads the masked image and finds the
// same pixels as the CPU form; 32-bit integer images have no GPU form.
TEST_F(GlMaskTest, IntensityMaskOnTheGpuMatchesTheCpu)
{
	struct Case
	{
		int type;
		double marker;
	};
	// NaN compares unequal even to itself, so a plain comparison with the marker would find no
	// pixel in the float case.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (const Case c : {Case{Float, nan}, Case{Short, -32768.0}, Case{UByte, 0.0}, Case{UShort, 0.0}})
	{
		SCOPED_TRACE(pixelTypeName(c.type));
		ImageDescriptor d(c.type, 7, 5, 1, 1);
		auto mem = MemImage::create(d);
		// Every third diagonal gets the marker. The other pixels hold at least 1 and at most 25,
		// so none of them equals a marker by chance, and all fit a byte.
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 7; ++x)
				mem->setValueFromDouble((x + y) % 3 == 0 ? c.marker : 1.0 + x * y, x, y);
		SharedImage image(std::shared_ptr<MemImage>(std::move(mem)));
		GlIntensityMask mask(c.type, c.marker);
		ASSERT_NE(static_cast<Mask&>(mask).glMask(), nullptr);
		const auto cpu = mask.createExplicitMask(image);
		const auto gpu = mask.createExplicitMaskGl(*image.gl());
		ASSERT_TRUE(gpu);
		const auto values = gpu->download();
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 7; ++x)
				EXPECT_EQ(values[static_cast<size_t>(y * 7 + x)], cpu->value(x, y, 0, 0)) << x << "," << y;
	}
	GlIntensityMask integers(Int, 0.0);
	EXPECT_EQ(static_cast<Mask&>(integers).glMask(), nullptr);
}

TEST_F(GlMaskTest, CroppingMaskOnTheGpuMatchesTheCpu)
{
	ImageDescriptor d(UByte, 9, 12, 1, 1);
	// The pixels are left unset because a cropping mask depends on position alone.
	SharedImage image(std::shared_ptr<MemImage>(MemImage::create(d)));
	for (const auto& [low, high] : {std::pair{Eigen::Vector3i(0, 4, 0), Eigen::Vector3i(0, 0, 0)}, std::pair{Eigen::Vector3i(2, 0, 0), Eigen::Vector3i(1, 5, 0)}})
	{
		GlCroppingMask mask(d.dimensions());
		mask.setBorder(low, high);
		// Asked through the base class, as code that knows only a Mask would do.
		ASSERT_NE(static_cast<Mask&>(mask).glMask(), nullptr);
		const auto cpu = mask.createExplicitMask(image);
		const auto gpu = mask.createExplicitMaskGl(*image.gl());
		ASSERT_TRUE(gpu);
		const auto values = gpu->download();
		int inside = 0;
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 9; ++x)
			{
				EXPECT_EQ(values[static_cast<size_t>(y * 9 + x)], cpu->value(x, y, 0, 0)) << x << "," << y;
				inside += cpu->value(x, y, 0, 0) != 0 ? 1 : 0;
			}
		// Agreement alone would also hold if both forms were wrong in the same way, so the area is
		// checked too: 9 * 8 = 72 pixels for the first border and 6 * 7 = 42 for the second.
		EXPECT_EQ(inside, (9 - low.x() - high.x()) * (12 - low.y() - high.y()));
	}
}

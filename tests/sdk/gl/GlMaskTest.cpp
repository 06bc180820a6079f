#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderSources.h"

#include <epoxy/gl.h>

using namespace Talvoren;

namespace {

/// A disc of pixels around a centre, with the mask value 3 inside.
class DiscMask : public GlMask
{
public:
	DiscMask(Eigen::Vector2f centre, float radius)
	    : GlMask("TestGL/Disc.glh")
	    , m_centre(std::move(centre))
	    , m_radius(radius)
	{
	}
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
				const bool inside = (x - 4) * (x - 4) + (y - 3) * (y - 3) <= 4;
				EXPECT_EQ(values[static_cast<size_t>(y * 9 + x)], inside ? (binary ? 255 : 3) : 0) << x << "," << y;
			}
	}
	GL::ShaderSources::remove("TestGL/Disc.glh");
}

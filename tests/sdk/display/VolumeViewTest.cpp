/*
 * Renders 3D views into small pictures and compares the pixels with positions and colours worked
 * out separately from the camera matrices and the known content of synthetic volumes. Expected
 * outlines come from projectedBox, which reads the view's current state, measured ones from
 * pixelBox; both use pixel edges with rows counted downwards, so they can be subtracted. For that,
 * the viewport has to match the picture size and the camera has to be the one the picture was
 * rendered with. Further tests cover opacity, occlusion, clipping, transparency and the handler
 * whose objects are shared between views.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/core/Log.h"
#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/GlVolumeRenderer.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/display/ImageSetDisplayHandler.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gl/OrderIndependentTransparency.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <epoxy/gl.h>

#include <QImage>

#include <algorithm>
#include <cmath>

using namespace Talvoren;

namespace {

constexpr int kSize = 128;

/// A 64³ volume of zeros with a centred 16³ block of 200 (voxels 24 to 39).
std::unique_ptr<SharedImageSet> blockVolume(unsigned type, const Eigen::Vector3d& spacing = Eigen::Vector3d::Ones())
{
	ImageDescriptor descriptor(int(type), Eigen::Vector3i(64, 64, 64));
	descriptor.setSpacing(spacing, true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	for (int z = 24; z < 40; ++z)
		for (int y = 24; y < 40; ++y)
			for (int x = 24; x < 40; ++x)
				image->setValueFromDouble(200, x, y, z);
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	return set;
}

/// Window over 0…255 in original values: 0 transparent, 100 and above opaque red.
DisplayOptions3d redAbove100()
{
	DisplayOptions3d options;
	options.setWindow(255.0);
	options.setLevel(127.5);
	// The points are positions within the window, so the value 100 sits at 100 / 255 ≈ 0.39 and
	// the block's 200 at 0.78, well inside the opaque part. Between 0 and 100 only the opacity
	// rises, the colour stays red.
	options.transferFunction().setPoints({{0.0, {1, 0, 0, 0}}, {100.0 / 255.0, {1, 0, 0, 1}}, {1.0, {1, 0, 0, 1}}});
	return options;
}

/// The block's corners in the world: half a voxel beyond the outer block voxels.
std::vector<Eigen::Vector3d> blockCorners(const SharedImageSet& set)
{
	const ImageDescriptor& d = set.img(-1)->descriptor();
	std::vector<Eigen::Vector3d> corners;
	for (int i = 0; i < 8; ++i)
	{
		// Interpolated between 0 in voxel 23 and 200 in voxel 24, the value reaches 100 at 23.5,
		// where redAbove100 becomes opaque; this is why the visible edge lies there. The bits of i
		// pick the side for each axis: 5 gives (39.5, 23.5, 39.5).
		const Eigen::Vector3d pixel((i & 1) ? 39.5 : 23.5, (i & 2) ? 39.5 : 23.5, (i & 4) ? 39.5 : 23.5);
		corners.push_back((set.matrix(-1) * d.pixelToImage(pixel).homogeneous()).head<3>());
	}
	return corners;
}

/// Left, top, right, bottom (picture pixels, rows down) of projected points.
Eigen::Vector4d projectedBox(const GlVolumeView& view, const std::vector<Eigen::Vector3d>& points)
{
	const GL::ViewState state = view.viewState();
	Eigen::Vector4d box(1e9, 1e9, -1e9, -1e9);
	for (const auto& p : points)
	{
		// From world to clip space, then the division by w and the scaling to pixels. With 128
		// pixels, x = 0.25 after the division gives 80, and y = 0.25 gives 128 - 80 = 48 because
		// GL counts upwards and pictures downwards. Points have to lie in front of the camera, or
		// the division gives meaningless positions.
		const Eigen::Vector4d clip = state.projection * state.modelView * p.homogeneous();
		const double x = (clip.x() / clip.w() + 1.0) * 0.5 * state.viewport[2];
		const double y = state.viewport[3] - (clip.y() / clip.w() + 1.0) * 0.5 * state.viewport[3];
		box = Eigen::Vector4d(std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y));
	}
	return box;
}

/// The same box of the pixels that pass a test (edges of pixels, as projectedBox).
template <typename Test>
Eigen::Vector4d pixelBox(const QImage& picture, Test test)
{
	// If no pixel passes, the box stays inside out, with sides far from those of projectedBox. A
	// single pixel at column 10 spans 10 to 11, hence the added 1 on the right and bottom sides.
	Eigen::Vector4d box(1e9, 1e9, -1e9, -1e9);
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
			if (test(picture.pixel(x, y)))
				box = Eigen::Vector4d(std::min(box[0], double(x)), std::min(box[1], double(y)), std::max(box[2], x + 1.0), std::max(box[3], y + 1.0));
	return box;
}

// In a camera matrix, column 3 is the position, column 2 points against the viewing direction and
// column 1 is up.
Eigen::Vector3d column(const Eigen::Matrix4d& m, int c) { return m.block<3, 1>(0, c); }

/// A view of the volume drawn red above 100.
struct BlockScene
{
	explicit BlockScene(SharedImageSet& set)
	    : renderer(&set)
	{
		renderer.setCustomDisplayOptions(&options);
		view.volumeView().addObject(&renderer);
	}
	// The declaration order matters: the renderer is given the address of options and the view
	// that of the renderer. Members are destroyed in reverse, so the view goes first and the
	// options last.
	const DisplayOptions3d options = redAbove100();
	GlVolumeRenderer renderer;
	GUI::ImageView3D view;
};

bool isRed(QRgb c) { return qRed(c) > 127 && qGreen(c) < 64 && qBlue(c) < 64; }

}    // namespace

using VolumeViewTest = Test::GlTest;

TEST_F(VolumeViewTest, CameraPoseSceneCentreAndClipSettings)
{
	GUI::ImageView3D view;
	GlVolumeView& gl = view.volumeView();
	EXPECT_EQ(view.type(), GlView::View3d);
	gl.setSceneCenter(Eigen::Vector3d(10, 20, 30));
	gl.setCamera(0.0, 0.0, 100.0);
	// Axial: looking along +z, x to the right, y down the picture.
	EXPECT_TRUE(column(gl.matrix(), 3).isApprox(Eigen::Vector3d(10, 20, -70)));
	EXPECT_TRUE(column(gl.matrix(), 2).isApprox(Eigen::Vector3d(0, 0, -1)));
	EXPECT_TRUE(column(gl.matrix(), 1).isApprox(Eigen::Vector3d(0, -1, 0)));
	gl.setCamera(90.0, 0.0, 100.0);
	EXPECT_NEAR((column(gl.matrix(), 3) - gl.sceneCenter()).norm(), 100.0, 1e-9);
	EXPECT_TRUE(column(gl.matrix(), 3).isApprox(Eigen::Vector3d(-90, 20, 30))) << gl.matrix();
	gl.setCamera(0.0, 90.0, 50.0);
	EXPECT_TRUE(column(gl.matrix(), 3).isApprox(Eigen::Vector3d(10, -30, 30))) << "from above (y is down)";

	// Keeping the distance turns the camera around the centre.
	Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
	// The camera is 50 mm from the centre at this point. The new pose only gives the direction:
	// its third column is +z, so the camera goes to z = 30 + 50 = 80, and the pose's zero
	// translation is ignored.
	view.setMatrix(turned, true);
	EXPECT_TRUE(column(gl.matrix(), 3).isApprox(Eigen::Vector3d(10, 20, 80)));
	view.setMatrix(turned, false);
	EXPECT_TRUE(gl.matrix().isApprox(turned));
	Eigen::Matrix4d broken = Eigen::Matrix4d::Zero();
	gl.setMatrix(broken);
	EXPECT_TRUE(gl.matrix().isApprox(turned)) << "a singular pose is refused";

	// An index of 7 is not stored, the view stays at 0. Index 1 is accepted although no slice
	// exists yet; volumeClipPlane is empty until one is added, which then needs no second call to
	// setClipPlane.
	gl.setClipPlane(7);
	EXPECT_EQ(gl.clipPlane(), 0);
	gl.setClipPlane(1);
	EXPECT_FALSE(gl.volumeClipPlane()) << "no slice to clip at";
	GlSlice slice;
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(0, 3) = 5.0;
	slice.setSlice(Slice(pose, 10, 10));
	gl.addObject(&slice);
	ASSERT_TRUE(gl.volumeClipPlane());
	EXPECT_TRUE(gl.volumeClipPlane()->normal().isApprox(Eigen::Vector3d(0, 0, 1)));
	gl.setClipOrientation(true);
	EXPECT_TRUE(gl.volumeClipPlane()->normal().isApprox(Eigen::Vector3d(0, 0, -1)));
	EXPECT_EQ(gl.orderIndependentTransparency(), nullptr) << "only while translucent objects draw";
}

class VolumeRayCastingTest : public Test::GlTest, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(VolumeRayCastingTest, BlockShowsAsItsProjectedSquareFromEverySide)
{
	auto set = blockVolume(GetParam());
	BlockScene scene(*set);
	GUI::ImageView3D& view = scene.view;
	GlVolumeView& gl = view.volumeView();
	gl.setViewport(Eigen::Vector4i(0, 0, kSize, kSize));
	gl.setSceneCenter(Eigen::Vector3d::Zero());

	Eigen::Vector4d firstRed;
	for (double azimuth : {0.0, 90.0})
	{
		SCOPED_TRACE(azimuth);
		gl.setCamera(azimuth, 0.0, 120.0);
		const QImage picture = view.render(QSize(kSize, kSize));
		const Eigen::Vector4d square = projectedBox(gl, blockCorners(*set));
		int checked = 0;
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
			{
				const double cx = x + 0.5, cy = y + 0.5;
				const QRgb c = picture.pixel(x, y);
				// Pixels more than 1.5 inside the expected square have to be plain red, those more
				// than 2 outside have to be background. The strip between is skipped because the
				// opacity ramp and partly covered pixels can give mixed colours there; the
				// comparison of boxes below covers the edge.
				if (cx > square[0] + 1.5 && cx < square[2] - 1.5 && cy > square[1] + 1.5 && cy < square[3] - 1.5)
				{
					ASSERT_GE(qRed(c), 253) << x << "," << y;
					ASSERT_LE(qGreen(c), 2);
					ASSERT_LE(qBlue(c), 2);
					++checked;
				}
				else if (cx < square[0] - 2 || cx > square[2] + 2 || cy < square[1] - 2 || cy > square[3] + 2)
				{
					ASSERT_EQ(c & 0xFFFFFFu, 0u) << "background at " << x << "," << y;
				}
			}
		EXPECT_GT(checked, 100);
		const Eigen::Vector4d red = pixelBox(picture, isRed);
		EXPECT_LE((red - square).cwiseAbs().maxCoeff(), 1.0) << red.transpose() << " vs " << square.transpose();
		if (azimuth == 0.0)
			firstRed = red;
		else
			EXPECT_EQ(red, firstRed) << "the same square from the side";
	}
}

INSTANTIATE_TEST_SUITE_P(PixelTypes, VolumeRayCastingTest, ::testing::Values(GL_UNSIGNED_BYTE, GL_UNSIGNED_SHORT, GL_SHORT, GL_FLOAT));

TEST_F(VolumeViewTest, AnisotropicRotatedVolumeLiesWithinAPixelOfItsWorldCorners)
{
	// The 16 voxels of the block now measure 8, 16 and 32 mm along x, y and z, so a mixed-up axis
	// or a wrongly applied spacing changes the outline by far more than the one pixel allowed.
	auto set = blockVolume(GL_UNSIGNED_BYTE, Eigen::Vector3d(0.5, 1.0, 2.0));
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = (Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitX())).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(12, -7, 30);
	set->setMatrix(pose, 0);
	BlockScene scene(*set);
	GUI::ImageView3D& view = scene.view;
	GlVolumeView& gl = view.volumeView();
	constexpr int size = 64;
	gl.setViewport(Eigen::Vector4i(0, 0, size, size));
	gl.setSceneCenter(Eigen::Vector3d(12, -7, 30));
	for (const auto& [azimuth, elevation] : {std::pair{25.0, 10.0}, std::pair{-60.0, -35.0}})
	{
		SCOPED_TRACE(azimuth);
		gl.setCamera(azimuth, elevation, 160.0);
		const QImage picture = view.render(QSize(size, size));
		const Eigen::Vector4d expected = projectedBox(gl, blockCorners(*set));
		const Eigen::Vector4d red = pixelBox(picture, isRed);
		EXPECT_LE((red - expected).cwiseAbs().maxCoeff(), 1.0) << red.transpose() << " vs " << expected.transpose();
	}
}

TEST_F(VolumeViewTest, OpacityIsCorrectedForTheStepLength)
{
	// A slab of 8 mm seen through its thickness, white with α = 0.1 per millimetre.
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(64, 64, 8));
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	std::fill_n(static_cast<uint8_t*>(image->data()), 64 * 64 * 8, uint8_t(255));
	SharedImageSet set;
	set.add(image);
	DisplayOptions3d options;
	options.setWindow(255.0);
	options.setLevel(127.5);
	options.setAlpha(0.1);
	options.transferFunction().setPoints({{0.0, {1, 1, 1, 1}}, {1.0, {1, 1, 1, 1}}});
	GlVolumeRenderer renderer(&set);
	renderer.setCustomDisplayOptions(&options);
	GUI::ImageView3D view;
	view.volumeView().addObject(&renderer);
	view.volumeView().setCamera(0.0, 0.0, 100.0);
	// Each millimetre lets 0.9 of the light through, 8 mm let 0.9^8 ≈ 0.43 through, and 255 × 0.57
	// ≈ 145. Steps of 0.5 mm have to use 1 - 0.9^0.5 ≈ 0.051 for each of 16 samples to reach the
	// same value; 0.1 per sample would be far too dense.
	const int expected = int(std::lround(255.0 * (1.0 - std::pow(0.9, 8.0))));
	EXPECT_EQ(expected, 145);
	// A step of 0.37 does not divide 8 mm evenly (about 21.6 steps), and jitter shifts where the
	// samples lie; neither may move the result by more than one level.
	for (double factor : {0.5, 0.25, 0.37})
		for (bool jitter : {true, false})
		{
			renderer.setStepFactor(factor);
			renderer.setJitter(jitter);
			EXPECT_DOUBLE_EQ(renderer.step(), factor);
			const QImage picture = view.render(QSize(32, 32));
			for (const auto& [x, y] : {std::pair{16, 16}, std::pair{15, 15}, std::pair{10, 20}})
				EXPECT_NEAR(qRed(picture.pixel(x, y)), expected, 1) << "step " << factor << " jitter " << jitter;
		}
}

TEST_F(VolumeViewTest, OpaquePlanesHideWhatLiesBehindThemAndTheClipPlaneCuts)
{
	auto volume = blockVolume(GL_UNSIGNED_BYTE);
	BlockScene scene(*volume);
	GlVolumeRenderer& renderer = scene.renderer;

	// A grey plane of 100 x 100 mm facing the camera.
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(10, 10, 1));
	descriptor.setSpacing(Eigen::Vector3d(10, 10, 1), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	std::fill_n(static_cast<uint8_t*>(image->data()), 100, uint8_t(128));
	SharedImageSet plane;
	plane.add(image);
	DisplayOptions2d planeOptions;
	planeOptions.setWindowLevel(256.0, 128.0);
	GlSlice slice;
	slice.setData({{&plane, &planeOptions}});

	GUI::ImageView3D& view = scene.view;
	GlVolumeView& gl = view.volumeView();
	gl.addObject(&slice);
	gl.setCamera(0.0, 0.0, 150.0);
	// The image and the slice move together, because the slice only shows the plane while it cuts
	// through it. The camera looks along +z and the block reaches from -8 to 8, so -20 is in front
	// of it and 20 behind.
	auto placeAt = [&](double z) {
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(2, 3) = z;
		plane.setMatrix(pose, 0);
		slice.setSlice(Slice(pose, 50.0, 50.0));
	};
	placeAt(-20.0);
	QImage picture = view.render(QSize(64, 64));
	EXPECT_NEAR(qRed(picture.pixel(32, 32)), 128, 2) << "the plane in front hides the block";
	EXPECT_NEAR(qGreen(picture.pixel(32, 32)), 128, 2);
	placeAt(20.0);
	picture = view.render(QSize(64, 64));
	EXPECT_GE(qRed(picture.pixel(32, 32)), 253) << "the plane behind hides nothing";
	EXPECT_LE(qGreen(picture.pixel(32, 32)), 2);
	EXPECT_NEAR(qGreen(picture.pixel(2, 2)), 128, 2) << "the plane around the block";

	// Clipping at a plane along x leaves one half of the block.
	slice.setData({});
	Eigen::Matrix4d across = Eigen::Matrix4d::Identity();
	across.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();    // normal along +x
	slice.setSlice(Slice(across, 50.0, 50.0));
	gl.setClipPlane(1);
	picture = view.render(QSize(64, 64));
	// The world's x = 0 falls on column 32 of 64, so each half has to end there, with one pixel of
	// tolerance. By default the side the slice's normal points to is cut away, after
	// setClipOrientation(true) the other.
	const Eigen::Vector4d left = pixelBox(picture, isRed);
	gl.setClipOrientation(true);
	picture = view.render(QSize(64, 64));
	const Eigen::Vector4d right = pixelBox(picture, isRed);
	EXPECT_LE(left[2], 33.0) << "x > 0 is left out";
	EXPECT_GE(right[0], 31.0) << "x < 0 is left out";
	EXPECT_NEAR(left[2] - left[0], right[2] - right[0], 1.0);
	// The orientation is still reversed here, so a clipped block would show only x > 0; its left
	// edge coming back proves that the renderer goes uncut.
	renderer.setClipPlane(false);
	picture = view.render(QSize(64, 64));
	EXPECT_LT(pixelBox(picture, isRed)[0], right[0] - 3) << "an object may be exempt from the clip plane";
}

TEST_F(VolumeViewTest, VolumesTooLargeForOneTextureAreLeftOutWithOneWarning)
{
	GLint maxSize = 0;
	glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
	// One voxel more than the driver's limit along x, whatever that limit is; the other sides stay
	// at 2 to keep the memory small.
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(maxSize + 1, 2, 2));
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	std::fill_n(static_cast<uint8_t*>(image->data()), size_t(maxSize + 1) * 4, uint8_t(255));
	SharedImageSet set;
	set.add(image);
	GlVolumeRenderer renderer(&set);
	GUI::ImageView3D view;
	view.volumeView().addObject(&renderer);
	view.resetCamera(0.0, 0.0);
	// Capturing starts after the setup, and the loop renders twice to show that the warning is not
	// repeated for each frame.
	Log::CaptureSink log(Log::Warning);
	for (int i = 0; i < 2; ++i)
	{
		const QImage picture = view.render(QSize(16, 16));
		EXPECT_EQ(picture.pixel(8, 8) & 0xFFFFFFu, 0u);
	}
	ASSERT_EQ(log.count(Log::Warning), 1u);
	EXPECT_TRUE(log.contains(Log::Warning, "does not fit into one 3D texture"));
}

namespace {

/// A translucent square of 40 x 40 mm at a depth, as a plug-in's object
/// would draw one: through the transparency include.
class TranslucentSquare : public GlObject
{
public:
	// Registers the shader sources under fixed names. m_programs is set up with those names alone,
	// so the sources have to be known before draw asks it for a program for the first time.
	TranslucentSquare(double z, const Eigen::Vector4d& colour)
	    : m_z(z)
	    , m_colour(colour)
	{
		GL::ShaderSources::add("Test/Square.vert", R"GLSL(#version 450 core
layout(location = 0) in vec3 in_position;
uniform mat4 u_matrix;
void main() { gl_Position = u_matrix * vec4(in_position, 1.0); }
)GLSL");
		GL::ShaderSources::add("Test/Square.frag", R"GLSL(#version 450 core
#include "TalvorenGL/OrderIndependentTransparency.glh"
uniform vec4 u_colour;
void main() { oitWrite(u_colour, gl_FragCoord.z); }
)GLSL");
	}

	int drawPass() const override { return TranslucentPass; }
	std::string typeName() const override { return "TranslucentSquare"; }

	void draw(const GlView& view) override
	{
		// Null when the view is not using order independent transparency. The choice has to agree
		// in three places: the program variant, the blend state and the arguments of the include.
		GL::OrderIndependentTransparency* oit = view.orderIndependentTransparency();
		GL::Program* program = m_programs.get(oit ? "WITH_OIT" : "");
		ASSERT_TRUE(program);
		GL::StateGuard guard(GL::StateGuard::Blending);
		if (!oit)
		{
			glEnable(GL_BLEND);
			glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
		}
		else
			oit->setIncludeArguments(*program);
		const GL::ViewState state = view.viewState();
		program->enable();
		program->setArgument("u_matrix", Eigen::Matrix4d(state.projection * state.modelView));
		program->setArgument("u_colour", m_colour);
		GL::VertexBuffer square(GL_STREAM_DRAW);
		const float z = float(m_z);
		square.setAttributes({{3, {-20, -20, z, 20, -20, z, 20, 20, z, -20, -20, z, 20, 20, z, -20, 20, z}}});
		square.draw(GL_TRIANGLES);
		GL::Program::disable();
	}

private:
	double m_z;
	Eigen::Vector4d m_colour;
	GL::ProgramCache m_programs{{{GL::Program::Stage::Vertex, "Test/Square.vert"}, {GL::Program::Stage::Fragment, "Test/Square.frag"}}};
};

}    // namespace

TEST_F(VolumeViewTest, TranslucentObjectsGiveTheSamePictureInEitherOrder)
{
	TranslucentSquare red(-5.0, {1, 0, 0, 0.5});
	TranslucentSquare green(5.0, {0, 1, 0, 0.5});
	// Each picture gets a fresh view, so only the order of adding and the transparency switch
	// differ between calls. Seen from z = -100, red is the nearer square.
	auto pictureOf = [](bool oit, GlObject& first, GlObject& second) {
		GUI::ImageView3D view;
		view.volumeView().setOrderIndependentTransparencyEnabled(oit);
		view.volumeView().addObject(&first);
		view.volumeView().addObject(&second);
		view.volumeView().setCamera(0.0, 0.0, 100.0);
		return view.render(QSize(16, 16)).pixel(8, 8);
	};
	auto difference = [](QRgb a, QRgb b) {
		return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
	};
	const QRgb oitA = pictureOf(true, red, green), oitB = pictureOf(true, green, red);
	EXPECT_LE(difference(oitA, oitB), 1) << std::hex << oitA << " " << oitB;
	EXPECT_GT(qRed(oitA), 60);
	EXPECT_GT(qGreen(oitA), 60);
	// By the blend function alone, half green drawn over half red on black gives red 64 and green
	// 128, the other order the reverse, a difference of about 64 levels. This shows that the scene
	// can tell plain blending from the order independent kind.
	const QRgb plainA = pictureOf(false, red, green), plainB = pictureOf(false, green, red);
	EXPECT_GT(difference(plainA, plainB), 20);

	// Behind an opaque plane nothing translucent shows.
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(2, 2, 1));
	descriptor.setSpacing(Eigen::Vector3d(50, 50, 1), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	SharedImageSet black;
	black.add(image);
	Eigen::Matrix4d front = Eigen::Matrix4d::Identity();
	// Lies between the camera at z = -100 and the red square at -5. The 2 × 2 image with 50 mm
	// pixels covers 100 mm, more than the square's 40, so the middle pixel has to be black.
	front(2, 3) = -10.0;
	black.setMatrix(front, 0);
	DisplayOptions2d options;
	options.setWindowLevel(256.0, 128.0);
	GlSlice slice;
	slice.setData({{&black, &options}});
	slice.setSlice(Slice(front, 50.0, 50.0));
	GUI::ImageView3D view;
	view.volumeView().addObject(&red);
	view.volumeView().addObject(&slice);
	view.volumeView().setCamera(0.0, 0.0, 100.0);
	EXPECT_EQ(view.render(QSize(16, 16)).pixel(8, 8) & 0xFFFFFFu, 0u);
}

TEST_F(VolumeViewTest, ImageHandlerShowsVolumesRayCastAndFramesAsPlanesInEvery3dView)
{
	auto volume = blockVolume(GL_UNSIGNED_BYTE);
	LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(*volume) = redAbove100();
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(8, 8, 1));
	descriptor.setSpacing(Eigen::Vector3d(5, 5, 1), true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	std::fill_n(static_cast<uint8_t*>(image->data()), 64, uint8_t(255));
	auto frames = std::make_unique<SharedImageSet>();
	frames->add(image);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(0, 0, 30);    // behind the block, seen from the front
	frames->setMatrix(pose, 0);

	auto* handler = dynamic_cast<ImageSetDisplayHandler*>(DataDisplayHandlerFactory::get().handler("ImageSetDisplayHandler"));
	ASSERT_NE(handler, nullptr);
	// Held by pointer so that it can be destroyed in the middle of the test while second lives on.
	auto first = std::make_unique<GUI::ImageView3D>();
	GUI::ImageView3D second;
	for (GUI::ImageView3D* view : {first.get(), &second})
		view->setVisibleData({volume.get(), frames.get()});
	ASSERT_EQ(second.visibleData().size(), 2u);
	auto* renderer = dynamic_cast<GlVolumeRenderer*>(handler->object3d(volume.get()));
	ASSERT_NE(renderer, nullptr);
	EXPECT_EQ(renderer->imageSet(), volume.get());
	const auto& objects = second.volumeView().objects();
	EXPECT_EQ(std::count(objects.begin(), objects.end(), renderer), 1) << "one renderer serves both views";
	ASSERT_NE(handler->object3d(frames.get()), nullptr);
	EXPECT_TRUE(handler->object3d(frames.get())->bounds().upperCorner().isApprox(Eigen::Vector3d(20, 20, 30)));

	second.resetCamera(0.0, 0.0);
	QImage picture = second.render(QSize(64, 64));
	EXPECT_GE(qRed(picture.pixel(32, 32)), 253) << "the block";
	EXPECT_LE(qGreen(picture.pixel(32, 32)), 2);
	// The 40 mm frame is wider than the 16 mm block in front of it, so white has to appear beside
	// the red along the middle row.
	bool plane = false;
	for (int x = 0; x < 64 && !plane; ++x)
		plane = picture.pixel(x, 32) == qRgba(255, 255, 255, 255);
	EXPECT_TRUE(plane) << "the white frame around the block";

	// A view going away leaves the other one its objects; hiding in the last view drops them.
	first.reset();
	EXPECT_EQ(handler->object3d(volume.get()), renderer);
	// Leaving the volume out hides it in the last view that showed it, so the handler gives up its
	// renderer; the raw pointer above must not be used from here on.
	second.setVisibleData({frames.get()});
	EXPECT_EQ(handler->object3d(volume.get()), nullptr);
	EXPECT_EQ(second.volumeView().objects().size(), 1u);
	// Deleted data leaves the view with its object.
	frames.reset();
	EXPECT_TRUE(second.volumeView().objects().empty());
	EXPECT_TRUE(second.visibleData().empty());
	EXPECT_EQ(second.render(QSize(8, 8)).pixel(4, 4) & 0xFFFFFFu, 0u);
}

/*
 * Draws one frame of an image set as a textured rectangle, and measures the set for placing and
 * sizing a view. render fetches the frame's GPU image, picks the shader variant that fits it,
 * passes matrices and display options as arguments, and draws the slice's rectangle as two
 * triangles. It needs a current GL context, and it makes the samplers and the quad on first use
 * and keeps them for later calls. defaultPose and extent work from the set's bounds instead of a
 * single frame.
 */
#include "sdk/display/GlSliceRendererImage.h"

#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlUtils.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/SharedImageSet.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>

namespace Talvoren {

namespace {

// Builds the define list that selects a shader variant. The sampler type has to match the
// texture's format, so a 2D image of unsigned integers gives "IMAGE_SAMPLER
// usampler2D;IMAGE_2D;INTEGER_IMAGE". A mask adds FRAME_MASK for 2D images alone.
std::string definesFor(const GlImage& image, bool masked)
{
	const bool is2d = image.target() == GL_TEXTURE_2D;
	std::string prefix;
	if (image.format().integer)
		prefix = image.pixelType() == GL_INT ? "i" : "u";
	std::string defines = "IMAGE_SAMPLER " + prefix + (is2d ? "sampler2D" : "sampler3D");
	if (is2d)
		defines += ";IMAGE_2D";
	if (image.format().integer)
		defines += ";INTEGER_IMAGE";
	if (masked && is2d)
		defines += ";FRAME_MASK";
	return defines;
}

}    // namespace

GlSliceRendererImage::GlSliceRendererImage(bool nearest)
    : m_interpolation(nearest ? 0 : -1)
    , m_programs(std::make_unique<GL::ProgramCache>(std::vector<std::pair<GL::Program::Stage, std::string>>{
          {GL::Program::Stage::Vertex, "TalvorenLib/Display/SliceImage.vert"}, {GL::Program::Stage::Fragment, "TalvorenLib/Display/SliceImage.frag"}}))
{
}

GlSliceRendererImage::~GlSliceRendererImage() = default;

bool GlSliceRendererImage::accepts(const Data* data) const { return dynamic_cast<const SharedImageSet*>(data) != nullptr; }

// Folds any number into -1, 0 or 1: -5 becomes -1 and 7 becomes 1.
void GlSliceRendererImage::setInterpolationMode(int mode) { m_interpolation = mode < 0 ? -1 : (mode == 0 ? 0 : 1); }

void GlSliceRendererImage::render(const GL::ViewState& viewState, const Slice& slice, const Data& data, const DisplayOptions2d& options, bool)
{
	// The GPU copy of a frame is a cache of the set; making it does not change the data.
	auto* set = const_cast<SharedImageSet*>(dynamic_cast<const SharedImageSet*>(&data));
	// A slice without area has no rectangle to draw.
	if (!set || set->empty() || slice.width() <= 0.0 || slice.height() <= 0.0)
		return;
	// A frame past the end falls back to the last one: 12 in a set of 10 frames draws frame 9.
	// Negative numbers all become -1.
	const int frame = m_frame < 0 ? -1 : std::min(m_frame, set->size() - 1);
	GlImage* image = set->gl(frame);
	if (!image)
		return;
	const GlImage* mask = m_mask && image->target() == GL_TEXTURE_2D ? m_mask : nullptr;
	GL::Program* program = m_programs->get(definesFor(*image, mask != nullptr));
	if (!program)
		return;

	const ImageDescriptor descriptor = set->img(frame)->descriptor();
	// Texture coordinates put pixel i of n at (i + 0.5) / n, so image
	// coordinates (origin at the centre) map by image / extent + 0.5.
	const Eigen::Vector3d extent = descriptor.extent();
	// With an extent of 200 along an axis, -100 maps to 0, the centre to 0.5 and 100 to 1.
	Eigen::Matrix4d imageToTexture = Eigen::Matrix4d::Identity();
	for (int a = 0; a < 3; ++a)
	{
		imageToTexture(a, a) = 1.0 / extent[a];
		imageToTexture(a, 3) = 0.5;
	}
	const Eigen::Matrix4d worldToImage = m_ignoreMatrix ? Eigen::Matrix4d::Identity() : Eigen::Matrix4d(set->matrix(frame).inverse());

	const Eigen::Vector2d wl = GlUtils::windowLevelOriginalToNormalized(descriptor, options.window(), options.level());
	const bool nearest = (m_interpolation < 0 ? options.interpolation() : m_interpolation) == DisplayOptions2d::Nearest;
	if (!m_sampler)
		m_sampler = std::make_unique<GL::Sampler>();
	// Integer images are only complete with nearest filtering; the program interpolates them itself.
	m_sampler->setNearestNeighbor(nearest || image->format().integer);

	// Vertex array objects are not shared between GL contexts, so the quad is tied to the context
	// it was made in and made anew when another one is current.
	void* context = eglGetCurrentContext();
	if (!m_quad || m_quadContext != context)
	{
		m_quad = std::make_unique<GL::VertexBuffer>(GL_STREAM_DRAW);
		m_quadContext = context;
	}
	std::vector<float> corners;
	// Two triangles, 0-1-2 and 0-2-3, share the diagonal from corner 0 to corner 2 and cover the
	// rectangle with six vertices.
	for (int i : {0, 1, 2, 0, 2, 3})
	{
		const Eigen::Vector3d c = slice.corner(i);
		corners.insert(corners.end(), {float(c.x()), float(c.y()), float(c.z())});
	}
	m_quad->setAttributes({{3, corners}});

	program->enable();
	program->setArgument("u_projectionMatrix", viewState.projection);
	program->setArgument("u_modelViewMatrix", viewState.modelView);
	program->setArgument("u_worldToTexture", Eigen::Matrix4d(imageToTexture * worldToImage));
	program->setArgument("u_image", image, m_sampler.get());
	// Scale and shift describe the line value * scale + shift, which is 0 at level - window / 2
	// and 1 at level + window / 2. For unsigned bytes with descriptor scale 1 and shift 0, window
	// 100 and level 50 give scale 2.55 and shift 0, so a stored 100 comes out as 1.
	program->setArgument("u_scale", 1.0 / wl[0]);
	program->setArgument("u_shift", 0.5 - wl[1] / wl[0]);
	program->setArgument("u_gamma", options.gamma());
	program->setArgument("u_alpha", options.alpha());
	program->setArgument("u_invert", options.invert());
	program->setArgument("u_nearest", nearest);
	program->setArgument("u_channels", descriptor.channels());
	// Images with three or more channels are shown in their own colours, so a lookup applies to
	// one or two channels.
	const bool lookup = options.usesLookup() && descriptor.channels() < 3;
	program->setArgument("u_useLookup", lookup);
	// Set also without a lookup: two samplers of different kinds must not share unit 0.
	program->setArgument("u_lookup", lookup ? options.transferFunction().standardTexture() : nullptr);
	if (mask)
	{
		if (!m_maskSampler)
		{
			m_maskSampler = std::make_unique<GL::Sampler>();
			// Linear filtering would make up values between 0 and its neighbours along the mask's
			// edge.
			m_maskSampler->setNearestNeighbor(true);
		}
		program->setArgument("u_mask", mask, m_maskSampler.get());
	}
	glViewport(viewState.viewport[0], viewState.viewport[1], viewState.viewport[2], viewState.viewport[3]);
	m_quad->draw(GL_TRIANGLES);
	program->unbindImages(true);
	GL::Program::disable();
}

Eigen::Matrix4d GlSliceRendererImage::defaultPose(const Data& data, Slice::AnatomicalPlane plane)
{
	// The matrix keeps the plane's rotation; just its translation column is replaced, and an empty
	// set leaves that as planeMatrix gave it.
	Eigen::Matrix4d pose = Slice::planeMatrix(plane);
	if (const auto* set = dynamic_cast<const SharedImageSet*>(&data); set && !set->empty())
		pose.block<3, 1>(0, 3) = set->bounds().center();
	return pose;
}

// Projects the eight corners of the bounds onto the slice's x and y axes and takes the spread
// along each. A box 100 wide and 100 deep, cut by a slice turned 45 degrees about the box's z
// axis, measures about 141.4 across.
Eigen::Vector2d GlSliceRendererImage::extent(const Slice& slice, const Data& data)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	if (!set || set->empty())
		return Eigen::Vector2d::Zero();
	const Geometry::AlignedBox box = set->bounds();
	const Eigen::Matrix3d axes = slice.matrix().block<3, 3>(0, 0);
	// Starting from infinity and minus infinity, the first corner replaces both limits.
	Eigen::Vector2d low = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
	Eigen::Vector2d high = -low;
	for (int i = 0; i < 8; ++i)
	{
		// The bits of i choose the side per axis: i = 5 takes the upper x, the lower y and the
		// upper z.
		const Eigen::Vector3d corner((i & 1) ? box.upperCorner().x() : box.lowerCorner().x(), (i & 2) ? box.upperCorner().y() : box.lowerCorner().y(), (i & 4) ? box.upperCorner().z() : box.lowerCorner().z());
		for (int a = 0; a < 2; ++a)
		{
			Eigen::Vector3d axis = axes.col(a);
			// Unit axes keep a scaled slice matrix from scaling the result; a zero axis is left
			// alone and gives an extent of 0.
			if (axis.norm() > 0.0)
				axis.normalize();
			const double p = axis.dot(corner);
			low[a] = std::min(low[a], p);
			high[a] = std::max(high[a], p);
		}
	}
	return high - low;
}

}    // namespace Talvoren

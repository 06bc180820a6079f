#include "us/processing/ScanConversion.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlIntensityMask.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Talvoren::US {

namespace {

constexpr const char* kScanConversionCategory = "ScanConversion";
constexpr const char* kForwardProgram = "TalvorenUS/ScanConversionForward.frag";
constexpr const char* kInverseProgram = "TalvorenUS/ScanConversionInverse.frag";

void logError(std::string_view message)
{
	Log::log(Log::Error, kScanConversionCategory, message);
}

// What the conversion reads from an image set.
struct InputInfo
{
	UltrasoundMetadata metadata;
	const FrameGeometry* geometry = nullptr;
};

const FrameGeometry* geometryOf(const DataComponentList& components)
{
	const auto* component = components.get<FrameGeometryMetadata>();
	return component ? component->frameGeometry() : nullptr;
}

// A sweep without frames throws from its geometry lookup.
InputInfo inputInfo(const SharedImageSet& set)
{
	InputInfo info;
	if (const auto* metadata = set.components().get<UltrasoundMetadata>())
		info.metadata = *metadata;
	else if (!set.empty())
		if (const auto* frameMetadata = set.components(0).get<UltrasoundMetadata>())
			info.metadata = *frameMetadata;

	if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&set))
	{
		info.geometry = &sweep->frameGeometry();
		return info;
	}
	info.geometry = geometryOf(set.components());
	if (!info.geometry && !set.empty())
		info.geometry = geometryOf(set.components(0));
	return info;
}

bool hasRequiredMetadata(const SharedImageSet* set)
{
	if (!set)
		return false;
	try
	{
		const InputInfo info = inputInfo(*set);
		if (!info.geometry)
			return false;
		// Going back into scan lines needs their number and length.
		return !info.metadata.scanConverted || info.geometry->imgDescPrescan().isValid();
	}
	catch (const std::runtime_error&)
	{
		// A sweep without frames has no geometry to convert with.
		return false;
	}
}

float outsideValueFor(int pixelType)
{
	switch (pixelType)
	{
		case Short: return -32768.f;
		case Float: return std::numeric_limits<float>::quiet_NaN();
		default: return 0.f;
	}
}

int largestTextureSize()
{
	GLint limit = 0;
	glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
	return limit;
}

struct OutputGeometry
{
	std::unique_ptr<FrameGeometry> geometry;
	std::unique_ptr<UltrasoundMetadata> metadata;
	std::string error;    ///< why no geometry could be made
};

// The B-mode size for a fan sized from the scan lines' sample spacing; empty
// (with the reason) when the numbers do not give a usable image.
std::optional<Eigen::Vector3i> sizeFromFan(const Eigen::Vector3d& extent, double s, double sz, std::string& error)
{
	const Eigen::Vector3d size(std::ceil(extent.x() / s), std::ceil(extent.y() / s), std::max(1.0, std::ceil(extent.z() / sz)));
	const double limit = std::numeric_limits<int>::max();
	if (!size.allFinite() || size.x() < 1.0 || size.y() < 1.0 || size.maxCoeff() > limit)
	{
		error = fmt::format("Cannot size the scan-converted image: a fan of {} x {} mm at {} mm per pixel gives {} x {} pixels.",
		                    extent.x(), extent.y(), s, size.x(), size.y());
		return std::nullopt;
	}
	return size.cast<int>();
}

OutputGeometry convertOutputGeometry(const SharedImage& image, const FrameGeometry& inputGeometry, const UltrasoundMetadata& inputMetadata)
{
	OutputGeometry out;
	out.geometry = inputGeometry.clone();
	out.metadata = std::make_unique<UltrasoundMetadata>(inputMetadata);
	FrameGeometry& g = *out.geometry;
	if (inputMetadata.scanConverted)
	{
		out.metadata->scanConverted = false;
		if (!g.imgDesc().isValid())
			g.setImgDesc(image.descriptor());
		return out;
	}

	out.metadata->scanConverted = true;
	if (!g.imgDescPrescan().isValid())
		g.setImgDescPrescan(image.descriptor());
	if (g.imgDesc().isValid())
	{
		if (g.coordinateSystem() != CoordinateSystem::Image)
			out.geometry = g.convertTo(CoordinateSystem::Image);
		return out;
	}

	if (g.coordinateSystem() != CoordinateSystem::Image)
		Log::log(Log::Warning, kScanConversionCategory,
		         "Input frame geometry is not in image coordinate system, but no spacing was given. Resulting geometry might be incorrect.");
	const ImageDescriptor& prescan = g.imgDescPrescan();
	const double s = prescan.spacing().y();
	const double sz = prescan.slices() > 1 ? s : 1.0;
	const Geometry::AlignedBox box = g.bounds();
	const auto size = sizeFromFan(box.extent(), s, sz, out.error);
	if (!size)
	{
		out.geometry.reset();
		return out;
	}
	ImageDescriptor desc = prescan;
	desc.setDimensions(*size);
	desc.setSpacing(Eigen::Vector3d(s, s, sz), true);
	// The fan's box goes to the middle of the new image: at 0 in millimetres,
	// at the centre pixel in pixels.
	Eigen::Vector2d centre = Eigen::Vector2d::Zero();
	if (g.coordinateSystem() == CoordinateSystem::Pixel)
		centre = 0.5 * (size->head<2>().cast<double>() - Eigen::Vector2d::Ones());
	g.setOffset(g.offset() - box.center().head<2>() + centre);
	g.setImgDesc(desc);
	return out;
}

// The GL client format of a pixel with `channels` channels of the type.
GLenum clientFormat(int channels, bool integer)
{
	static const GLenum plain[] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
	static const GLenum integers[] = {GL_RED_INTEGER, GL_RG_INTEGER, GL_RGB_INTEGER, GL_RGBA_INTEGER};
	const int i = std::clamp(channels, 1, 4) - 1;
	return integer ? integers[i] : plain[i];
}

template <typename T>
std::vector<unsigned char> pixelOf(double value, int channels)
{
	std::vector<unsigned char> bytes(sizeof(T) * static_cast<size_t>(channels));
	const T v = static_cast<T>(value);
	for (int c = 0; c < channels; ++c)
		std::memcpy(bytes.data() + sizeof(T) * static_cast<size_t>(c), &v, sizeof(T));
	return bytes;
}

// Fills the image with a stored value. A pass cannot write the lowest 16-bit
// value into a normalised texture (-1 is stored as -32767), and a clear
// converts its data the same way; only an upload stores it as it is. The pass
// then leaves the pixels outside the fan alone.
void fill(GlImage& image, double value)
{
	const int channels = image.channels();
	if (image.pixelType() == Short)
	{
		const std::vector<int16_t> pixels(image.descriptor().numberOfValues(), static_cast<int16_t>(value));
		image.upload(pixels.data());
		return;
	}
	std::vector<unsigned char> pixel;
	GLenum type = image.pixelType();
	bool integer = false;
	switch (image.pixelType())
	{
		case Byte: pixel = pixelOf<int8_t>(value, channels); break;
		case UByte: pixel = pixelOf<uint8_t>(value, channels); break;
		case UShort: pixel = pixelOf<uint16_t>(value, channels); break;
		case Int:
			pixel = pixelOf<int32_t>(value, channels);
			integer = true;
			break;
		case UInt:
			pixel = pixelOf<uint32_t>(value, channels);
			integer = true;
			break;
		default:
			pixel = pixelOf<float>(value, channels);
			type = GL_FLOAT;
			break;
	}
	glClearTexImage(image.texId(), 0, clientFormat(channels, integer), type, pixel.data());
}

}    // namespace

struct ScanConversion::Programs
{
	std::unique_ptr<GL::ImageProgram> forward;
	std::unique_ptr<GL::ImageProgram> inverse;
};

ScanConversion::ScanConversion(const SharedImageSet* input)
    : m_input(input)
{
	if (input && !hasRequiredMetadata(input))
		logError("Input sweep does not have required metadata.");
}

ScanConversion::~ScanConversion()
{
	releaseIncludes();
}

bool ScanConversion::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 1)
		return false;
	auto* set = dynamic_cast<SharedImageSet*>(data.at(0));
	if (!set)
		return false;
	const bool isSweep = dynamic_cast<UltrasoundSweep*>(set) != nullptr;
	const bool is2dUltrasound = set->modality() == Data::Ultrasound && (set->kind() == Data::SingleImage || set->kind() == Data::ImageSet);
	if (!isSweep && !is2dUltrasound)
		return false;
	if (!hasRequiredMetadata(set))
		return false;
	if (out)
		*out = new ScanConversion(set);
	return true;
}

OwningDataList ScanConversion::takeOutput()
{
	OwningDataList list;
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

GL::ImageProgram* ScanConversion::enableProgram(bool inverse, const GlGeometricTransform& transform) const
{
	// Programs need a context, which the host makes current only for the run.
	if (!m_programs)
	{
		auto programs = std::make_unique<Programs>();
		try
		{
			programs->forward = std::make_unique<GL::ImageProgram>(kForwardProgram, "", false, GL::ImageProgram::Normalized, GL::CompileOnEnable);
			programs->inverse = std::make_unique<GL::ImageProgram>(kInverseProgram, "", false, GL::ImageProgram::Normalized, GL::CompileOnEnable);
		}
		catch (const std::runtime_error& e)
		{
			Log::log(Log::Error, kScanConversionCategory, e.what());
			return nullptr;
		}
		m_programs = std::move(programs);
	}
	GL::ImageProgram& program = inverse ? *m_programs->inverse : *m_programs->forward;
	if (!program.hasAbstractIncludeDefinition(transform))
	{
		// Only one transform at a time: a stale one from an earlier call goes.
		for (const GL::AbstractInclude* include : std::vector(program.abstractIncludes()))
			if (dynamic_cast<const GlGeometricTransform*>(include))
				program.removeAbstractIncludeDefinition(*include, GL::NoCompilation);
		program.addAbstractIncludeDefinition(transform, GL::NoCompilation);
	}
	if (!program.enable())
	{
		GL::Program::disable();
		return nullptr;
	}
	return &program;
}

bool ScanConversion::attachMask(GL::ImageProgram& program, const std::shared_ptr<Mask>& mask)
{
	const GlMask* glMask = mask ? mask->glMask() : nullptr;
	// Masks of earlier frames make way: a program links one mask at a time.
	for (const GL::AbstractInclude* include : std::vector(program.abstractIncludes()))
		if (include != glMask && dynamic_cast<const GlMask*>(include))
			program.removeAbstractIncludeDefinition(*include, GL::NoCompilation);
	if (!mask)
		return program.enable();
	if (!glMask)
	{
		logError("Mask is not a GL mask, cannot use it for scan conversion.");
		GL::Program::disable();
		return false;
	}
	if (!program.hasAbstractIncludeDefinition(*glMask) && !program.addAbstractIncludeDefinition(*glMask, GL::CompileNow))
	{
		logError("Cannot attach mask to scan conversion.");
		program.removeAbstractIncludeDefinition(*glMask, GL::NoCompilation);
		GL::Program::disable();
		return false;
	}
	if (!program.enable())
	{
		logError("Cannot attach mask to scan conversion.");
		GL::Program::disable();
		return false;
	}
	glMask->setIncludeArguments(program, "mask");
	return true;
}

std::shared_ptr<Mask> ScanConversion::createOutputMask(const SharedImage& image, const FrameGeometry& outputGeometry, bool inverse,
                                                       float outsideValue)
{
	const ImageDescriptor& output = inverse ? outputGeometry.imgDescPrescan() : outputGeometry.imgDesc();
	if (image.mask())
		return std::make_shared<GlIntensityMask>(output.pixelType(), outsideValue);
	// Every scan-line pixel lies in the fan: a fan mask on the B-mode grid
	// would only misplace pixels there.
	if (inverse)
		return nullptr;
	return std::make_shared<FanMask>(outputGeometry);
}

std::shared_ptr<SharedImage> ScanConversion::processImageImpl(const SharedImage& image, const GlGeometricTransform& transform,
                                                              const FrameGeometry& outputGeometry, const UltrasoundMetadata& inputMetadata,
                                                              float outsideValue) const
{
	const bool inverse = inputMetadata.scanConverted;
	GL::ImageProgram& program = inverse ? *m_programs->inverse : *m_programs->forward;
	if (!attachMask(program, image.mask()))
		return nullptr;

	// Bringing the GPU copy up to date leaves the frame's values as they are.
	std::shared_ptr<GlImage> input = const_cast<SharedImage&>(image).sharedGl();
	if (!input)
	{
		logError("The frame cannot be brought onto the GPU.");
		GL::Program::disable();
		return nullptr;
	}
	std::shared_ptr<GlImage> output;
	try
	{
		output = std::make_shared<GlImage>(inverse ? outputGeometry.imgDescPrescan() : outputGeometry.imgDesc());
	}
	catch (const std::invalid_argument& e)
	{
		logError(e.what());
		GL::Program::disable();
		return nullptr;
	}
	fill(*output, outsideValue);

	program.enable();
	transform.setIncludeArguments(program, "transform");
	if (inverse)
	{
		program.setArgument("u_scanConvertedInput", input.get());
		program.setArgument("u_imageToTextureMatrix", image.descriptor().imageToTextureMatrix());
	}
	else
	{
		program.setArgument("u_prescanInput", input.get());
		program.setArgument("u_textureToImageMatrix", outputGeometry.imgDesc().textureToImageMatrix());
	}
	if (const GlMask* glMask = image.mask() ? image.mask()->glMask() : nullptr; glMask && glMask->readsMaskedImage())
		program.setArgument("maskImage", input.get());
	try
	{
		program.compute(*output);
	}
	catch (const std::runtime_error& e)
	{
		logError(e.what());
		program.unbindImages(true);
		GL::Program::disable();
		return nullptr;
	}
	program.unbindImages(true);
	auto result = std::make_shared<SharedImage>(std::move(output));
	result->setDirtyGl();
	return result;
}

void ScanConversion::releaseIncludes() const
{
	if (!m_programs)
		return;
	for (GL::ImageProgram* program : {m_programs->forward.get(), m_programs->inverse.get()})
		for (const GL::AbstractInclude* include : std::vector(program->abstractIncludes()))
			program->removeAbstractIncludeDefinition(*include, GL::NoCompilation);
}

namespace {

// Checks shared by both faces once the output geometry is known; returns the
// message of the first failure, empty when the conversion can go ahead.
std::string checkOutput(const OutputGeometry& out, const SharedImage& frame, bool inverse)
{
	if (!out.geometry)
		return out.error;
	const ImageDescriptor& target = inverse ? out.geometry->imgDescPrescan() : out.geometry->imgDesc();
	if (out.geometry->imgDesc().pixelType() != frame.descriptor().pixelType() || target.pixelType() != frame.descriptor().pixelType())
		return "Pixel type of input and output image descriptors do not match.";
	const int limit = largestTextureSize();
	const Eigen::Vector3i& dims = target.dimensions();
	if (dims.minCoeff() < 1 || dims.x() > limit || dims.y() > limit)
		return fmt::format("The output image of {} x {} pixels cannot be made on the GPU (at most {} x {}).", dims.x(), dims.y(), limit, limit);
	return {};
}

// The output geometry in millimetres, where the GPU pass works.
std::unique_ptr<GlGeometricTransform> transformOf(const FrameGeometry& geometry)
{
	if (geometry.coordinateSystem() == CoordinateSystem::Image)
		return geometry.glGeometricTransform();
	return geometry.convertTo(CoordinateSystem::Image)->glGeometricTransform();
}

}    // namespace

struct ScanConversion::Pass
{
	OutputGeometry output;
	std::unique_ptr<GlGeometricTransform> transform;
	float outsideValue = 0.f;
	std::shared_ptr<Mask> outputMask;
};

std::unique_ptr<ScanConversion::Pass> ScanConversion::prepare(const SharedImage& image, const FrameGeometry& geometry,
                                                              const UltrasoundMetadata& metadata) const
{
	const bool inverse = metadata.scanConverted;
	auto pass = std::make_unique<Pass>();
	pass->output = convertOutputGeometry(image, geometry, metadata);
	if (const std::string problem = checkOutput(pass->output, image, inverse); !problem.empty())
	{
		logError(problem);
		return nullptr;
	}
	const FrameGeometry& outputGeometry = *pass->output.geometry;
	try
	{
		pass->transform = transformOf(outputGeometry);
	}
	catch (const std::runtime_error& e)
	{
		logError(e.what());
	}
	if (!pass->transform)
	{
		logError("Cannot perform scanconversion without geometric transform.");
		return nullptr;
	}
	if (!enableProgram(inverse, *pass->transform))
	{
		logError("Cannot enable ImageProgram.");
		releaseIncludes();
		return nullptr;
	}
	pass->outsideValue = outsideValueFor(outputGeometry.imgDesc().pixelType());
	try
	{
		pass->outputMask = createOutputMask(image, outputGeometry, inverse, pass->outsideValue);
	}
	catch (const std::runtime_error& e)
	{
		logError(e.what());
		GL::Program::disable();
		releaseIncludes();
		return nullptr;
	}
	return pass;
}

void ScanConversion::compute()
{
	setStatus(Error);
	// A failed run hands out nothing, not even the result of an earlier one.
	m_output.reset();
	if (!m_input)
	{
		setStatus(IncompleteInput);
		logError("Input sweep is not set.");
		return;
	}
	if (m_input->empty())
	{
		setStatus(Success);
		return;
	}
	if (!GL::ContextManager::hasCurrentContext())
	{
		logError("Scan conversion needs a current OpenGL context.");
		return;
	}
	InputInfo info;
	try
	{
		info = inputInfo(*m_input);
	}
	catch (const std::runtime_error& e)
	{
		logError(e.what());
		return;
	}
	if (!info.geometry)
	{
		logError("No frame geometry metadata found.");
		return;
	}
	std::unique_ptr<Pass> pass = prepare(*m_input->get(0), *info.geometry, info.metadata);
	if (!pass)
		return;
	OutputGeometry& out = pass->output;

	// The copy keeps poses, timestamps, tracking and components; its frames
	// are replaced one by one.
	std::unique_ptr<SharedImageSet> output = m_input->clone(SharedImageSet::ShareImages);
	for (int i = 0; i < m_input->size(); ++i)
	{
		std::shared_ptr<SharedImage> converted =
		    processImageImpl(*m_input->get(i), *pass->transform, *out.geometry, info.metadata, pass->outsideValue);
		if (!converted)
		{
			GL::Program::disable();
			releaseIncludes();
			return;
		}
		converted->setMask(pass->outputMask);
		output->replace(i, std::move(converted));
	}
	GL::Program::disable();
	releaseIncludes();

	// The toggled metadata goes wherever metadata was, and to the set when
	// there was none at all: without it a converted set would read as being
	// in the other layout.
	bool anyFrameMetadata = false;
	output->forEach([&](DataComponentList& list) {
		if (auto* metadata = list.get<UltrasoundMetadata>())
		{
			*metadata = *out.metadata;
			anyFrameMetadata = true;
		}
	});
	if (auto* metadata = output->components().get<UltrasoundMetadata>())
		*metadata = *out.metadata;
	else if (!anyFrameMetadata)
		output->components().add(std::make_unique<UltrasoundMetadata>(*out.metadata));

	if (auto* sweep = dynamic_cast<UltrasoundSweep*>(output.get()))
		sweep->setFrameGeometry(std::move(out.geometry));
	else
		output->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(out.geometry));
	m_output = std::move(output);
	setStatus(Success);
}

ScanConversion::Result ScanConversion::processImage(const SharedImage& image, const DataComponentList& components) const
{
	const auto* geometryComponent = components.get<FrameGeometryMetadata>();
	const FrameGeometry* geometry = geometryComponent ? geometryComponent->frameGeometry() : nullptr;
	if (!geometry)
	{
		logError("No frame geometry metadata found.");
		return Result();
	}
	const auto* metadata = components.get<UltrasoundMetadata>();
	if (!metadata)
	{
		logError("No ultrasound metadata found.");
		return Result();
	}
	if (!GL::ContextManager::hasCurrentContext())
	{
		logError("Scan conversion needs a current OpenGL context.");
		return Result();
	}
	std::unique_ptr<Pass> pass = prepare(image, *geometry, *metadata);
	if (!pass)
		return Result();
	OutputGeometry& out = pass->output;
	std::shared_ptr<SharedImage> result = processImageImpl(image, *pass->transform, *out.geometry, *metadata, pass->outsideValue);
	GL::Program::disable();
	releaseIncludes();
	if (result)
		result->setMask(pass->outputMask);

	Result r{std::move(result), DataComponentList()};
	r.second.add(std::move(out.metadata));
	r.second.getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(out.geometry));
	return r;
}

}    // namespace Talvoren::US

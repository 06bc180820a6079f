/*
 * Evaluates image expression trees on the GPU by turning each tree into a fragment shader, and
 * supplies the value conversion and task dispatch that the CPU evaluation uses. A GPU evaluation
 * names the leaves and scalars, collects their uniform declarations and the expression text,
 * fetches a compiled program for that text, binds the arguments and draws into the destination.
 * For naming, declaring and binding, inner nodes just forward to their children. A GPU attempt
 * that returns false leaves the caller to compute on the CPU.
 */
#include "sdk/gl/ImageMath.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderSources.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Talvoren::ImageMath {

namespace {

constexpr const char* kImageMathCategory = "ImageMath";

// What a normalised texture's 0..1 (or -1..1) stands for in stored values.
float normalisation(int pixelType)
{
	// A stored UByte of 200 is sampled as 200 / 255; multiplying by 255 gives 200 back. Types
	// outside the list use a factor of 1.
	switch (pixelType)
	{
		case UByte: return 255.f;
		case Byte: return 127.f;
		case UShort: return 65535.f;
		case Short: return 32767.f;
		default: return 1.f;
	}
}

// Accurate helpers every generated pass may call. Drivers' atan is coarse
// (llvmpipe's is off by 2e-6 rad); this one keeps within a few 1e-7 of the
// CPU's, from the odd polynomial of degree 15 for atan on [0, 1] (error below 2e-8).
constexpr const char* kHelpers = R"GLSL(
float imageMathAtan2(float y, float x)
{
	if (x == 0.0 && y == 0.0)
		return 0.0;
	float ax = abs(x), ay = abs(y);
	float t = min(ax, ay) / max(ax, ay);
	float t2 = t * t;
	float p = -0.0040540580;
	p = p * t2 + 0.0218612288;
	p = p * t2 - 0.0559098861;
	p = p * t2 + 0.0964200441;
	p = p * t2 - 0.1390853351;
	p = p * t2 + 0.1994653599;
	p = p * t2 - 0.3332985605;
	p = p * t2 + 0.9999993329;
	float a = p * t;
	if (ay > ax)
		a = 1.57079632679489662 - a;
	if (x < 0.0)
		a = 3.14159265358979324 - a;
	return y < 0.0 ? -a : a;
}
float imageMathPow1(float b, float e)
{
	if (e == 0.0)
		return 1.0;
	if (b > 0.0)
		return pow(b, e);
	if (b == 0.0)
		return e > 0.0 ? 0.0 : uintBitsToFloat(0x7f800000u);
	if (floor(e) != e)
		return uintBitsToFloat(0x7fc00000u);
	float m = pow(-b, e);
	return mod(e, 2.0) == 0.0 ? m : -m;
}
vec4 imageMathPow(vec4 b, vec4 e)
{
	return vec4(imageMathPow1(b.x, e.x), imageMathPow1(b.y, e.y), imageMathPow1(b.z, e.z), imageMathPow1(b.w, e.w));
}
)GLSL";

// Walks the tree depth first. An image used by two leaves is listed once for each of them.
void collectLeaves(const internal::GlExprInterface& node, std::vector<const internal::ArrayGl*>& leaves)
{
	if (const auto* leaf = dynamic_cast<const internal::ArrayGl*>(&node))
	{
		leaves.push_back(leaf);
		return;
	}
	for (const internal::GlExprInterface* child : node.children())
		collectLeaves(*child, leaves);
}

// One compiled pass per generated text, shared by every caller. The programs
// live as long as the process: the cache is reachable to the end and never
// releases GL objects when no context may be left.
GL::ImageProgram* programFor(const std::string& text)
{
	static std::mutex mutex;
	static auto* cache = new std::map<std::string, std::unique_ptr<GL::ImageProgram>>();
	// Held during compilation too, so two threads asking for the same text cannot both compile it.
	// Entries are never erased, which keeps the returned pointers valid after the lock is
	// released.
	std::lock_guard lock(mutex);
	if (auto it = cache->find(text); it != cache->end())
		return it->second.get();
	const std::string name = fmt::format("TalvorenGL/ImageMath/{:016x}.frag", std::hash<std::string>{}(text));
	GL::ShaderSources::add(name, text);
	auto program = std::make_unique<GL::ImageProgram>(name, "", false, GL::ImageProgram::Normalized, GL::CompileNow);
	if (!program->isCompiled())
	{
		// A failed program is not cached, so the next call with the same text tries to compile it
		// again.
		Log::log(Log::Diagnostic, kImageMathCategory, "The generated pass does not compile: " + program->errorMessage());
		return nullptr;
	}
	return cache->emplace(text, std::move(program)).first->second.get();
}

}    // namespace

// Returns 0 when an image must be computed on the CPU. The set-level assign reads 2 as "use the
// GPU if the destination already has a GPU image". The shader calculates in 32-bit floats, which
// cannot hold every Double, Int or UInt value, and a texel has at most four channels.
int arrayDeviceSupport(const ImageDescriptor& descriptor)
{
	const int type = descriptor.pixelType();
	if (type == Double || type == Int || type == UInt || !isKnownPixelType(type))
		return 0;
	return descriptor.channels() < 5 ? 2 : 0;
}

bool Scalar<double>::setArguments(GL::Program& program, std::vector<std::unique_ptr<GL::Sampler>>&) const
{
	program.setArgument(glslName, static_cast<float>(value));
	return true;
}

namespace internal {

// Offset and count are in channel values, not pixels, and are not checked against the image size.
// Values are first widened to double, then mapped to original values in a second loop.
bool readValues(const MemImage& image, bool storageValues, uint64_t offset, uint64_t count, double* out)
{
	const ImageDescriptor& d = image.descriptor();
	const bool known = dispatchPixelType(d.pixelType(), [&](auto t) {
		using T = decltype(t);
		const T* p = static_cast<const T*>(image.data()) + offset;
		for (uint64_t k = 0; k < count; ++k)
			out[k] = static_cast<double>(p[k]);
	});
	if (known && !storageValues)
		for (uint64_t k = 0; k < count; ++k)
			out[k] = d.storageToOriginal(out[k]);
	return known;
}

bool writeValues(MemImage& image, bool storageValues, uint64_t offset, uint64_t count, const double* values)
{
	const ImageDescriptor& d = image.descriptor();
	return dispatchPixelType(d.pixelType(), [&](auto t) {
		using T = decltype(t);
		// The mapping to storage comes before the conversion to T, so rounding and saturation
		// apply to the stored value.
		T* p = static_cast<T*>(image.data()) + offset;
		for (uint64_t k = 0; k < count; ++k)
			p[k] = TypedImage<T>::convert(storageValues ? values[k] : d.originalToStorage(values[k]));
	});
}

// One counter runs through the whole tree, so no two operands share a name: an image times a
// constant yields u_imageMath0 and u_imageMathScalar1.
void GlExprInterface::tagAndAssignNames(int& next) const
{
	for (const GlExprInterface* child : children())
		child->tagAndAssignNames(next);
}

void GlExprInterface::getUniformDefinitionList(std::string& text) const
{
	for (const GlExprInterface* child : children())
		child->getUniformDefinitionList(text);
}

bool GlExprInterface::setArguments(GL::Program& program, std::vector<std::unique_ptr<GL::Sampler>>& samplers) const
{
	for (const GlExprInterface* child : children())
		if (!child->setArguments(program, samplers))
			return false;
	return true;
}

bool GlExprInterface::setMagFilter(MagFilter filter)
{
	bool changed = false;
	// The child is called before `changed` is tested; the other order would short-circuit and skip
	// the remaining children after the first change.
	for (GlExprInterface* child : children())
		changed = child->setMagFilter(filter) || changed;
	return changed;
}

bool GlExprInterface::setWrap(Wrap wrap)
{
	bool changed = false;
	for (GlExprInterface* child : children())
		changed = child->setWrap(wrap) || changed;
	return changed;
}

// Yields the GLSL text that reads this leaf, so the name must already be assigned. Original values
// are stored / scale - shift: a stored 200 with scale 2 and shift 10 reads as 90.
std::string ArrayGl::evalString(bool) const
{
	const ArrayBase& b = base();
	const SharedImage* image = sharedImage();
	const bool volume = image && image->slices() > 1;
	const std::string sample = fmt::format("(texture({0}, {1}) * {0}_norm)", b.glslName, volume ? "texCoord" : "texCoord.xy");
	if (b.storageValues)
		return sample;
	return fmt::format("({0} / {1}_scale - vec4({1}_shift))", sample, b.glslName);
}

void ArrayGl::tagAndAssignNames(int& next) const
{
	base().glslName = fmt::format("u_imageMath{}", next++);
}

void ArrayGl::getUniformDefinitionList(std::string& text) const
{
	const SharedImage* image = sharedImage();
	const std::string& name = base().glslName;
	// The sampler type follows the same slice test as the coordinates in evalString; if the two
	// disagreed, the shader would not compile.
	text += fmt::format("uniform {} {};\nuniform float {}_norm;\nuniform float {}_scale;\nuniform float {}_shift;\n",
	                    image && image->slices() > 1 ? "sampler3D" : "sampler2D", name, name, name, name);
}

bool ArrayGl::setArguments(GL::Program& program, std::vector<std::unique_ptr<GL::Sampler>>& samplers) const
{
	SharedImage* image = sharedImage();
	GlImage* texture = image ? image->gl() : nullptr;
	if (!texture)
		return false;
	const ArrayBase& b = base();
	auto sampler = std::make_unique<GL::Sampler>(b.wrap, b.magFilter == Linear ? 0x2601u : 0x2600u, b.magFilter);
	if (b.wrap == ClampToBorder)
		glSamplerParameterfv(sampler->id(), 0x1004 /* GL_TEXTURE_BORDER_COLOR */, b.borderValue.data());
	program.setArgument(b.glslName, texture, sampler.get());
	program.setArgument(b.glslName + "_norm", normalisation(image->descriptor().pixelType()));
	program.setArgument(b.glslName + "_scale", static_cast<float>(image->descriptor().scale()));
	program.setArgument(b.glslName + "_shift", static_cast<float>(image->descriptor().shift()));
	// Ownership passes to the caller's list, because the sampler has to exist until the pass has
	// been drawn.
	samplers.push_back(std::move(sampler));
	return true;
}

bool ArrayGl::setMagFilter(MagFilter filter)
{
	if (base().magFilter == filter)
		return false;
	base().magFilter = filter;
	return true;
}

bool ArrayGl::setWrap(Wrap wrap)
{
	if (base().wrap == wrap)
		return false;
	base().wrap = wrap;
	return true;
}

// Returns true only if the pass ran and the destination was marked as changed on the GPU. Every
// refusal returns false, and the image-level assign then evaluates the same expression on the CPU.
bool ArrayGl::assignGl(ArrayGl& destination, const GlExprInterface& expression)
{
	// Pool threads hold no context; their images are computed on the CPU.
	if (Threading::ThreadPool::isPoolThread() || !GL::ContextManager::hasCurrentContext())
		return false;
	SharedImage* target = destination.sharedImage();
	if (!target || destination.base().deviceSupport() == 0 || expression.exprInterface().deviceSupport() == 0)
		return false;
	std::vector<const ArrayGl*> leaves;
	collectLeaves(expression, leaves);
	for (const ArrayGl* leaf : leaves)
	{
		const SharedImage* source = leaf->sharedImage();
		// Each output pixel reads its own input pixel: the grids must agree.
		if (!source || source->dimensions() != target->dimensions())
			return false;
	}
	// Names come first, since the declarations, the expression text and the argument binding all
	// read them. Counting from 0 on each call gives trees of the same shape and leaf settings the
	// same text, so they share one cached program; scalar values are uniforms and do not alter it.
	int next = 0;
	expression.tagAndAssignNames(next);

	std::string text = "#version 450 core\nin vec3 texCoord;\nlayout(location = 0) out vec4 fragColor;\n";
	expression.getUniformDefinitionList(text);
	text += "uniform float u_destinationNorm;\nuniform float u_destinationScale;\nuniform float u_destinationShift;\n";
	text += kHelpers;
	text += "void main()\n{\n\tvec4 r = " + expression.evalString(true) + ";\n";
	// The inverse of the mapping in evalString: with scale 2 and shift 10, a result of 90 is
	// stored as (90 + 10) * 2 = 200, then divided by the norm for a normalised target.
	text += destination.base().storageValues ? "\tfragColor = r / u_destinationNorm;\n}\n"
	                                         : "\tfragColor = (r + vec4(u_destinationShift)) * u_destinationScale / u_destinationNorm;\n}\n";
	GL::ImageProgram* program = programFor(text);
	if (!program)
		return false;
	GlImage* output = target->gl();
	if (!output || !program->enable())
		return false;

	// Declared outside the drawing block so that the samplers outlive both the pass and the
	// unbinding below.
	std::vector<std::unique_ptr<GL::Sampler>> samplers;
	bool done = expression.setArguments(*program, samplers);
	if (done)
	{
		// Set in either case, although the storage-value form of main() reads only the norm.
		const ImageDescriptor& d = target->descriptor();
		program->setArgument("u_destinationNorm", normalisation(d.pixelType()));
		program->setArgument("u_destinationScale", static_cast<float>(d.scale()));
		program->setArgument("u_destinationShift", static_cast<float>(d.shift()));
		try
		{
			program->compute(*output);
		}
		catch (const std::runtime_error& e)
		{
			Log::log(Log::Diagnostic, kImageMathCategory, e.what());
			done = false;
		}
	}
	// A sampler left on a unit would filter whatever is bound there next.
	for (const ArrayGl* leaf : leaves)
		if (const int unit = program->textureUnit(leaf->base().glslName); unit >= 0)
			GL::Sampler::unbind(static_cast<unsigned>(unit));
	program->unbindImages(true);
	GL::Program::disable();
	if (!done)
	{
		GL::Debug::takeErrors();
		return false;
	}
	// Reached only after a pass that completed. After a failure, the CPU path marks the memory
	// side instead.
	target->setDirtyGl();
	return true;
}

// Null means that no GPU image could be made here; evaluateToNewSet then creates the shared image
// from the descriptor alone.
std::shared_ptr<SharedImage> createGpuImage(const ImageDescriptor& descriptor)
{
	if (Threading::ThreadPool::isPoolThread() || !GL::ContextManager::hasCurrentContext())
		return nullptr;
	try
	{
		return std::make_shared<SharedImage>(std::make_shared<GlImage>(descriptor));
	}
	catch (const std::invalid_argument& e)
	{
		Log::log(Log::Diagnostic, kImageMathCategory, e.what());
		return nullptr;
	}
}

// The pool is created with the first task, so a set written entirely on the GPU starts none. The
// caller owns it and must wait for it before relying on the results.
void dispatchThread(std::function<void()> task, std::unique_ptr<Threading::ThreadPool>& pool)
{
	if (!pool)
		pool = std::make_unique<Threading::ThreadPool>();
	pool->submit([task = std::move(task)] {
		// Exceptions end here: a failing image is logged and the other tasks carry on, but the
		// caller is not told.
		try
		{
			task();
		}
		catch (const std::exception& e)
		{
			Log::log(Log::Error, kImageMathCategory, std::string("An image could not be evaluated: ") + e.what());
		}
	});
}

void logRefusal(const std::string& message)
{
	Log::log(Log::Error, kImageMathCategory, message);
}

}    // namespace internal

}    // namespace Talvoren::ImageMath

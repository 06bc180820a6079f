#pragma once

// The leaves of the image expressions, the one-operand nodes and their CPU
// kernel; sdk/gl/ImageMath.h adds the two-operand nodes and the evaluation.

#include "sdk/core/ThreadPool.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Talvoren {
class GlImage;
namespace GL {
class Program;
class Sampler;
}    // namespace GL
}    // namespace Talvoren

/// Element-wise image arithmetic: expression trees over images, evaluated per
/// pixel on the GPU as one image pass or on the CPU, image by image.
///
/// A tree is a value built on the caller's stack: leaves (`Array`) over a
/// typed memory image, a shared image or an image set, and inner nodes (a
/// unary op, a channel selection, a cap on the device). Every node tells where
/// it may be evaluated (`deviceSupport`): 0 on the CPU, 1 on the GPU, 2 on
/// the GPU when the destination already lives there. Nodes never own images;
/// the images must outlive every evaluation that uses them.
///
/// Two-operand nodes (`+`, `*`, `pow` over leaves, scalars and nodes) read
/// each operand in its own pixel type and write destinations of any pixel
/// type; integer results are rounded (halves away from zero) and saturate at
/// the type's limits, NaN giving 0.
namespace Talvoren::ImageMath {

/// Sampling of a leaf on the GPU (OpenGL enumerants).
enum MagFilter : unsigned
{
	Nearest = 9728,
	Linear = 9729
};
enum Wrap : unsigned
{
	Repeat = 10497,
	ClampToBorder = 33069,
	ClampToEdge = 33071,
	MirroredRepeat = 33648
};

/// The device support of a leaf over images of the descriptor: 0 for 32-bit
/// integers, doubles and 5 or more channels (no GPU face for them), else 2.
int arrayDeviceSupport(const ImageDescriptor& descriptor);

/// The common face of every node.
class ExprInterface
{
public:
	virtual ~ExprInterface() = default;
	/// The layout of one result image.
	virtual ImageDescriptor imgDesc() const = 0;
	/// The number of result images (a set's size, 1 for an image).
	virtual int imageCount() const = 0;
	virtual int deviceSupport() const = 0;
};

/// Marks a node type; the trees are built from these templates only.
template <typename Derived>
struct ExprBaseTpl
{
};

namespace internal {

/// The GPU face of a node: the GLSL it stands for and the uniforms it needs.
class GlExprInterface
{
public:
	virtual ~GlExprInterface() = default;
	/// The node's GLSL expression, a vec4 whose first components are its channels.
	virtual std::string evalString(bool topLevel) const = 0;
	/// Gives every leaf below a unique GLSL name, counting from `next`.
	virtual void tagAndAssignNames(int& next) const;
	/// Appends the uniform declarations of the leaves below.
	virtual void getUniformDefinitionList(std::string& text) const;
	/// Sets the uniforms of the leaves below; the samplers made for them are
	/// kept in `samplers` until the pass has run. False when a leaf cannot be
	/// bound (no GPU image).
	virtual bool setArguments(GL::Program& program, std::vector<std::unique_ptr<GL::Sampler>>& samplers) const;
	virtual std::vector<const GlExprInterface*> children() const = 0;
	virtual std::vector<GlExprInterface*> children() = 0;
	/// Store the value and return whether it differed; inner nodes pass it on
	/// to their leaves.
	virtual bool setMagFilter(MagFilter filter);
	virtual bool setWrap(Wrap wrap);
	virtual const ExprInterface& exprInterface() const = 0;
};

}    // namespace internal

/// What every leaf holds besides its container.
class ArrayBase : public ExprInterface
{
public:
	ArrayBase(bool storageValues, MagFilter magFilter, Wrap wrap, const std::array<float, 4>& borderValue)
	    : storageValues(storageValues), magFilter(magFilter), wrap(wrap), borderValue(borderValue)
	{
	}
	int deviceSupport() const override { return deviceSupportValue; }

	/// Renamed when GPU code is generated.
	mutable std::string glslName = "uninitialized";
	/// Values as stored, without the descriptor's value mapping.
	bool storageValues = false;
	MagFilter magFilter = Nearest;
	Wrap wrap = ClampToEdge;
	std::array<float, 4> borderValue{0.f, 0.f, 0.f, 0.f};
	int deviceSupportValue = 0;
};

namespace internal {

/// The GPU face of a leaf, and the GPU evaluation of a whole tree.
class ArrayGl : public GlExprInterface
{
public:
	std::string evalString(bool topLevel) const override;
	void tagAndAssignNames(int& next) const override;
	void getUniformDefinitionList(std::string& text) const override;
	bool setArguments(GL::Program& program, std::vector<std::unique_ptr<GL::Sampler>>& samplers) const override;
	std::vector<const GlExprInterface*> children() const override { return {}; }
	std::vector<GlExprInterface*> children() override { return {}; }
	bool setMagFilter(MagFilter filter) override;
	bool setWrap(Wrap wrap) override;

	/// Evaluates the tree into the destination leaf's image as one image pass.
	/// Declines (false, nothing written) off a thread with a current context
	/// (pool threads have none), when a node or the destination has no GPU
	/// face, when the images differ in size from the destination, or when the
	/// pass cannot be built; the caller then evaluates on the CPU.
	static bool assignGl(ArrayGl& destination, const GlExprInterface& expression);

protected:
	/// The image the leaf reads or writes on the GPU; null for CPU-only leaves.
	virtual SharedImage* sharedImage() const = 0;
	const ArrayBase& base() const { return static_cast<const ArrayBase&>(exprInterface()); }
	ArrayBase& base() { return const_cast<ArrayBase&>(static_cast<const ArrayBase&>(exprInterface())); }
};

}    // namespace internal

template <typename Container, typename Element, int N = 0>
class Array;

/// A leaf over a typed memory image: what the CPU kernels read and write.
template <typename T>
class Array<TypedImage<T>, T, 0>
    : public ExprBaseTpl<Array<TypedImage<T>, T, 0>>
    , public ArrayBase
    , public internal::ArrayGl
{
public:
	Array(TypedImage<T>* image, bool storageValues = false, MagFilter magFilter = Nearest, Wrap wrap = ClampToEdge,
	      const std::array<float, 4>& border = {})
	    : ArrayBase(storageValues, magFilter, wrap, border), container(image), data(image ? image->pointer() : nullptr)
	{
	}
	Array(const Array& other) : Array(other.container, other.storageValues, other.magFilter, other.wrap, other.borderValue)
	{
		deviceSupportValue = other.deviceSupportValue;
	}

	ImageDescriptor imgDesc() const override { return container ? container->descriptor() : ImageDescriptor(); }
	int imageCount() const override { return 1; }
	const ExprInterface& exprInterface() const override { return *this; }

	TypedImage<T>* container;
	T* data;

protected:
	SharedImage* sharedImage() const override { return nullptr; }
};

/// A leaf over one shared image: `void` when the pixel type is known only at
/// run time (sources), `float` for destinations.
template <typename E>
class Array<SharedImage, E, 0>
    : public ExprBaseTpl<Array<SharedImage, E, 0>>
    , public ArrayBase
    , public internal::ArrayGl
{
	static_assert(std::is_void_v<E> || std::is_same_v<E, float>, "shared images are read as void or written as float");

public:
	Array(SharedImage* image, bool storageValues = false, MagFilter magFilter = Nearest, Wrap wrap = ClampToEdge,
	      const std::array<float, 4>& border = {})
	    : ArrayBase(storageValues, magFilter, wrap, border), container(image)
	{
		deviceSupportValue = image ? arrayDeviceSupport(image->descriptor()) : 0;
	}
	Array(const Array& other) : Array(other.container, other.storageValues, other.magFilter, other.wrap, other.borderValue) {}

	ImageDescriptor imgDesc() const override { return container ? container->descriptor() : ImageDescriptor(); }
	int imageCount() const override { return 1; }
	const ExprInterface& exprInterface() const override { return *this; }

	/// The image's memory face typed as T: no image when the memory image is
	/// of another type. Settings and device support carry over.
	template <typename T>
	Array<TypedImage<T>, T, 0> typedArray() const
	{
		std::shared_ptr<MemImage> mem = container ? container->sharedMem() : nullptr;
		Array<TypedImage<T>, T, 0> typed(dynamic_cast<TypedImage<T>*>(mem.get()), storageValues, magFilter, wrap, borderValue);
		typed.deviceSupportValue = deviceSupportValue;
		return typed;
	}

	/// The image-level form of an image leaf is the leaf itself.
	Array imageExpr(int) const { return *this; }

	SharedImage* container;

protected:
	SharedImage* sharedImage() const override { return container; }
};

/// A leaf over a whole image set; its layout is that of the focus image.
template <typename E>
class Array<SharedImageSet, E, 0>
    : public ExprBaseTpl<Array<SharedImageSet, E, 0>>
    , public ArrayBase
    , public internal::ArrayGl
{
public:
	/// The set must hold at least one image.
	Array(SharedImageSet* set, bool storageValues = false, MagFilter magFilter = Nearest, Wrap wrap = ClampToEdge,
	      const std::array<float, 4>& border = {})
	    : ArrayBase(storageValues, magFilter, wrap, border), container(set)
	{
		const std::shared_ptr<SharedImage> focus = set ? set->getShared(-1) : nullptr;
		deviceSupportValue = focus ? arrayDeviceSupport(focus->descriptor()) : 0;
	}
	Array(const Array& other) : Array(other.container, other.storageValues, other.magFilter, other.wrap, other.borderValue) {}

	ImageDescriptor imgDesc() const override
	{
		const std::shared_ptr<SharedImage> focus = container ? container->getShared(-1) : nullptr;
		return focus ? focus->descriptor() : ImageDescriptor();
	}
	int imageCount() const override { return container ? container->size() : 0; }
	const ExprInterface& exprInterface() const override { return *this; }

	/// The leaf over image i (image 0 when the set holds exactly one, so that
	/// one source serves every destination image).
	Array<SharedImage, E, 0> imageExpr(int i) const
	{
		SharedImage* image = container ? container->get(container->size() == 1 ? 0 : i) : nullptr;
		Array<SharedImage, E, 0> leaf(image, storageValues, magFilter, wrap, borderValue);
		leaf.deviceSupportValue = deviceSupportValue;
		return leaf;
	}

	SharedImageSet* container;

protected:
	SharedImage* sharedImage() const override { return nullptr; }
};

namespace ImgOps {

/// The GPU face of an op: its GLSL, built from the operand's.
class UnaryImgOpGl
{
public:
	virtual ~UnaryImgOpGl() = default;
	virtual std::string glsl(const std::string& operand) const = 0;
};

/// An op from two stateless functions (GLSL may call the platform's accurate
/// `imageMathAtan2(y, x)`, 0 for (0, 0)): `CpuFn(pixel, channels, c)` gives
/// channel c of the op's result from the operand's pixel (all its channels,
/// as doubles in original values), `GlFn(x)` the GLSL of the same for the
/// operand's vec4 x.
template <typename CpuFn, typename GlFn>
class unaryLambdaWrapper : public UnaryImgOpGl
{
public:
	std::string glsl(const std::string& operand) const override { return GlFn{}(operand); }
	double cpu(const double* pixel, int channels, int c) const { return CpuFn{}(pixel, channels, c); }
};

}    // namespace ImgOps

class UnaryOpBase : public ExprInterface
{
public:
	explicit UnaryOpBase(int resultPixelType) : m_resultPixelType(resultPixelType) {}
	int resultPixelType() const { return m_resultPixelType; }

protected:
	ImageDescriptor resultDescriptor(ImageDescriptor operand) const
	{
		operand.setPixelType(m_resultPixelType);
		return operand;
	}

private:
	int m_resultPixelType;
};

class ChannelSwizzleViewBase : public ExprInterface
{
public:
	explicit ChannelSwizzleViewBase(std::vector<uint64_t> channels) : channels(std::move(channels)) {}
	/// Result channel c is the inner node's channel channels[c].
	std::vector<uint64_t> channels;
};

class UnaryWrapperBase : public ExprInterface
{
};

namespace internal {

class UnaryOpGl : public GlExprInterface
{
};
class ChannelSwizzleViewGl : public GlExprInterface
{
};
class DeviceStrategyWrapperGl : public GlExprInterface
{
};

/// A unary op over a leaf.
template <typename Op, typename Operand>
class UnaryOpTpl
    : public ExprBaseTpl<UnaryOpTpl<Op, Operand>>
    , public UnaryOpBase
    , public UnaryOpGl
{
public:
	UnaryOpTpl(Operand operand, Op op, int resultPixelType) : UnaryOpBase(resultPixelType), operand(std::move(operand)), op(op) {}

	ImageDescriptor imgDesc() const override { return resultDescriptor(operand.imgDesc()); }
	int imageCount() const override { return operand.imageCount(); }
	int deviceSupport() const override { return operand.deviceSupport(); }
	const ExprInterface& exprInterface() const override { return *this; }
	GlExprInterface& glInterface() { return *this; }
	const GlExprInterface& glInterface() const { return *this; }
	const Op& imgOp() const { return op; }

	std::string evalString(bool) const override { return op.glsl(operand.evalString(false)); }
	std::vector<const GlExprInterface*> children() const override { return {&operand}; }
	std::vector<GlExprInterface*> children() override { return {&operand}; }

	auto imageExpr(int i) const
	{
		auto leaf = operand.imageExpr(i);
		const int type = leaf.imgDesc().pixelType();
		return UnaryOpTpl<Op, decltype(leaf)>(std::move(leaf), op, type);
	}
	template <typename T>
	auto typedExpr() const
	{
		auto leaf = operand.template typedArray<T>();
		return UnaryOpTpl<Op, decltype(leaf)>(std::move(leaf), op, Utils::pixelTypeId<double>());
	}

	const Operand& leaf() const { return operand; }
	double cpuValue(const double* pixel, int channels, int c) const { return op.cpu(pixel, channels, c); }

	Operand operand;
	Op op;
};

/// Picks channels of the inner node's result.
template <typename Inner>
class ChannelSwizzleViewTpl
    : public ExprBaseTpl<ChannelSwizzleViewTpl<Inner>>
    , public ChannelSwizzleViewBase
    , public ChannelSwizzleViewGl
{
public:
	ChannelSwizzleViewTpl(Inner inner, std::vector<uint64_t> channels)
	    : ChannelSwizzleViewBase(std::move(channels)), inner(std::move(inner)), innerDesc(this->inner.imgDesc())
	{
	}

	ImageDescriptor imgDesc() const override
	{
		ImageDescriptor d = innerDesc;
		d.setChannels(static_cast<int>(channels.size()));
		return d;
	}
	int imageCount() const override { return inner.imageCount(); }
	int deviceSupport() const override { return std::min(inner.deviceSupport(), channels.size() < 5 ? 2 : 0); }
	const ExprInterface& exprInterface() const override { return *this; }
	GlExprInterface& glInterface() { return *this; }
	const GlExprInterface& glInterface() const { return *this; }

	std::string evalString(bool) const override
	{
		static const char components[] = "xyzw";
		const std::string x = "(" + inner.evalString(false) + ")";
		std::string text = "vec4(";
		for (size_t c = 0; c < 4; ++c)
		{
			if (c > 0)
				text += ", ";
			text += c < channels.size() && channels[c] < 4 ? x + "." + components[channels[c]] : std::string("0.0");
		}
		return text + ")";
	}
	std::vector<const GlExprInterface*> children() const override { return {&inner}; }
	std::vector<GlExprInterface*> children() override { return {&inner}; }

	auto imageExpr(int i) const
	{
		auto e = inner.imageExpr(i);
		return ChannelSwizzleViewTpl<decltype(e)>(std::move(e), channels);
	}
	template <typename T>
	auto typedExpr() const
	{
		auto e = inner.template typedExpr<T>();
		return ChannelSwizzleViewTpl<decltype(e)>(std::move(e), channels);
	}

	const auto& leaf() const { return inner.leaf(); }
	/// The source layout the node was built on.
	const ImageDescriptor& sourceDescriptor() const { return innerDesc; }
	double cpuValue(const double* pixel, int count, int c) const
	{
		const uint64_t source = channels[static_cast<size_t>(c)];
		return source < static_cast<uint64_t>(count) ? inner.cpuValue(pixel, count, static_cast<int>(source)) : 0.0;
	}

	Inner inner;
	ImageDescriptor innerDesc;
};

/// Caps the device support of the inner node (1 keeps the tree off the
/// "GPU when already there" rule, 0 forces the CPU).
template <typename Inner>
class DeviceStrategyWrapperTpl
    : public ExprBaseTpl<DeviceStrategyWrapperTpl<Inner>>
    , public UnaryWrapperBase
    , public DeviceStrategyWrapperGl
{
public:
	DeviceStrategyWrapperTpl(Inner inner, int strategy) : inner(std::move(inner)), strategy(strategy) {}

	ImageDescriptor imgDesc() const override { return inner.imgDesc(); }
	int imageCount() const override { return inner.imageCount(); }
	int deviceSupport() const override { return std::min(inner.deviceSupport(), strategy); }
	const ExprInterface& exprInterface() const override { return *this; }
	GlExprInterface& glInterface() { return *this; }
	const GlExprInterface& glInterface() const { return *this; }

	std::string evalString(bool topLevel) const override { return inner.evalString(topLevel); }
	std::vector<const GlExprInterface*> children() const override { return {&inner}; }
	std::vector<GlExprInterface*> children() override { return {&inner}; }

	auto imageExpr(int i) const
	{
		auto e = inner.imageExpr(i);
		return DeviceStrategyWrapperTpl<decltype(e)>(std::move(e), strategy);
	}
	template <typename T>
	auto typedExpr() const
	{
		auto e = inner.template typedExpr<T>();
		return DeviceStrategyWrapperTpl<decltype(e)>(std::move(e), strategy);
	}

	const auto& leaf() const { return inner.leaf(); }
	const ImageDescriptor& sourceDescriptor() const { return inner.sourceDescriptor(); }
	double cpuValue(const double* pixel, int count, int c) const { return inner.cpuValue(pixel, count, c); }

	Inner inner;
	int strategy;
};

/// A new image that exists only on the GPU, or null where the calling thread
/// cannot make one (no context, a pool thread, a format the GPU lacks).
std::shared_ptr<SharedImage> createGpuImage(const ImageDescriptor& descriptor);

/// Runs a task on the pool of the handle, creating the pool when the handle is empty.
void dispatchThread(std::function<void()> task, std::unique_ptr<Threading::ThreadPool>& pool);

/// Logs at level 4 why a CPU evaluation was refused.
void logRefusal(const std::string& message);

/// The CPU kernel of one destination image: every element of the destination
/// from the source pixel at the same position. Slices run in an OpenMP loop
/// from 9 slices on. False (nothing written) when the source and destination
/// grids differ or a typed view holds no image.
template <typename D, typename S, typename Expr>
bool assignCpu(Array<TypedImage<D>, D, 0>& destination, const Expr& expression, const Array<TypedImage<S>, S, 0>& source)
{
	TypedImage<D>* out = destination.container;
	const TypedImage<S>* in = source.container;
	if (!out || !in)
	{
		logRefusal("ImageMath: an image has no memory representation of the expected pixel type; the destination is left as it was.");
		return false;
	}
	const ImageDescriptor& dst = out->descriptor();
	const ImageDescriptor& src = in->descriptor();
	if (dst.dimensions() != src.dimensions() || dst.channels() != expression.imgDesc().channels() ||
	    src.channels() != expression.sourceDescriptor().channels())
	{
		logRefusal("ImageMath: the source " + src.toString() + " does not match the destination " + dst.toString() +
		           "; the destination is left as it was.");
		return false;
	}
	const int W = dst.width(), H = dst.height(), S3 = dst.slices(), C = dst.channels(), SC = src.channels();
	const bool sourceStorage = source.storageValues, destinationStorage = destination.storageValues;
	const S* sp = in->pointer();
	D* dp = out->pointer();
	const uint64_t sliceValues = uint64_t(W) * uint64_t(H);
	// Channels a source lacks read as a GPU texture gives them: 0, alpha 1.
	const int padded = std::max(SC, 4);
	auto slice = [&](int z) {
		std::vector<double> pixel(static_cast<size_t>(padded), 0.0);
		if (SC < 4)
			pixel[3] = 1.0;
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
			{
				const uint64_t p = uint64_t(z) * sliceValues + uint64_t(y) * uint64_t(W) + uint64_t(x);
				for (int k = 0; k < SC; ++k)
				{
					const double v = static_cast<double>(sp[p * uint64_t(SC) + uint64_t(k)]);
					pixel[size_t(k)] = sourceStorage ? v : src.storageToOriginal(v);
				}
				for (int c = 0; c < C; ++c)
				{
					double r = expression.cpuValue(pixel.data(), padded, c);
					if (!destinationStorage)
						r = dst.originalToStorage(r);
					dp[p * uint64_t(C) + uint64_t(c)] = TypedImage<D>::convert(r);
				}
			}
	};
	if (S3 >= 9)
	{
#pragma omp parallel for schedule(static)
		for (int z = 0; z < S3; ++z)
			slice(z);
	}
	else
		for (int z = 0; z < S3; ++z)
			slice(z);
	return true;
}

/// The CPU evaluation of one image: each source typed by its own pixel type,
/// the destination by its own (32-bit or 64-bit float).
template <typename Expr>
void assignImageCpu(Array<SharedImage, float, 0>& destination, const Expr& expression)
{
	std::shared_ptr<MemImage> mem = destination.container ? destination.container->sharedMem() : nullptr;
	if (!mem)
		return;
	const int sourceType = expression.leaf().imgDesc().pixelType();
	bool written = false;
	auto withDestination = [&](auto d) {
		using D = decltype(d);
		Array<TypedImage<D>, D, 0> typedDestination(dynamic_cast<TypedImage<D>*>(mem.get()), destination.storageValues, destination.magFilter,
		                                            destination.wrap, destination.borderValue);
		const bool known = dispatchPixelType(sourceType, [&](auto s) {
			using S = decltype(s);
			const auto typed = expression.template typedExpr<S>();
			written = assignCpu<D, S>(typedDestination, typed, typed.leaf());
		});
		if (!known)
			logRefusal("ImageMath: sources of pixel type " + std::to_string(sourceType) + " cannot be evaluated on the CPU.");
	};
	switch (mem->descriptor().pixelType())
	{
		case Float: withDestination(float{}); break;
		case Double: withDestination(double{}); break;
		default:
			logRefusal("ImageMath: destinations of pixel type " + std::to_string(mem->descriptor().pixelType()) +
			           " cannot be evaluated on the CPU; the destination is left as it was.");
	}
	if (written)
		destination.container->setDirtyMem();
}

}    // namespace internal

}    // namespace Talvoren::ImageMath

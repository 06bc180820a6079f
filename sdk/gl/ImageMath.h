#pragma once

// The two-operand nodes of the image expressions, their CPU evaluation, and
// the evaluation of a whole tree into images and sets; the leaves and the
// one-operand nodes are in sdk/gl/ImageMathUnary.h.
#include "sdk/gl/ImageMathUnary.h"

namespace Talvoren::ImageMath {

/// A constant operand. On the GPU it is a uniform of the generated pass.
template <typename T>
class Scalar;

template <>
class Scalar<double>
    : public ExprBaseTpl<Scalar<double>>
    , public ExprInterface
    , public internal::GlExprInterface
{
public:
	explicit Scalar(double value = 0.0) : value(value) {}

	ImageDescriptor imgDesc() const override { return ImageDescriptor(); }
	int imageCount() const override { return 0; }
	int deviceSupport() const override { return 2; }
	const ExprInterface& exprInterface() const override { return *this; }

	std::string evalString(bool) const override { return "vec4(" + glslName + ")"; }
	void tagAndAssignNames(int& next) const override { glslName = "u_imageMathScalar" + std::to_string(next++); }
	void getUniformDefinitionList(std::string& text) const override { text += "uniform float " + glslName + ";\n"; }
	bool setArguments(GL::Program& program, std::vector<std::unique_ptr<GL::Sampler>>& samplers) const override;
	std::vector<const GlExprInterface*> children() const override { return {}; }
	std::vector<GlExprInterface*> children() override { return {}; }

	Scalar imageExpr(int) const { return *this; }

	double value;
	/// Renamed when GPU code is generated.
	mutable std::string glslName = "uninitialized";
};

namespace ImgOps {

/// The GPU face of a two-operand op: its GLSL from the operands' (vec4 each).
class BinaryImgOpGl
{
public:
	virtual ~BinaryImgOpGl() = default;
	virtual std::string glsl(const std::string& left, const std::string& right) const = 0;
};

struct add : BinaryImgOpGl
{
	std::string glsl(const std::string& l, const std::string& r) const override { return "(" + l + ")+(" + r + ")"; }
	static double cpu(double a, double b) { return a + b; }
};
struct mult : BinaryImgOpGl
{
	std::string glsl(const std::string& l, const std::string& r) const override { return "(" + l + ")*(" + r + ")"; }
	static double cpu(double a, double b) { return a * b; }
};
/// The power as the C library defines it (pow(0, 0) = 1, negative bases with
/// integral exponents); GLSL leaves those cases undefined, so the GPU calls a
/// helper that follows the CPU.
struct pow : BinaryImgOpGl
{
	std::string glsl(const std::string& l, const std::string& r) const override { return "imageMathPow((" + l + "), (" + r + "))"; }
	static double cpu(double a, double b) { return std::pow(a, b); }
};

}    // namespace ImgOps

class BinaryOpBase : public ExprInterface
{
};

namespace internal {

class BinaryOpGl : public GlExprInterface
{
};

template <typename T>
inline constexpr bool isScalarNode = std::is_same_v<T, Scalar<double>>;

/// A two-operand node; the operands are leaves, scalars or nodes.
template <typename Op, typename L, typename R>
class BinaryOpTpl
    : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>
    , public BinaryOpBase
    , public BinaryOpGl
{
public:
	BinaryOpTpl(L left, R right, Op op = Op{}) : left(std::move(left)), right(std::move(right)), op(op) {}

	/// The layout of the first operand that is not a scalar.
	ImageDescriptor imgDesc() const override
	{
		if constexpr (isScalarNode<L>)
			return right.imgDesc();
		else
			return left.imgDesc();
	}
	int imageCount() const override { return std::max(left.imageCount(), right.imageCount()); }
	int deviceSupport() const override { return std::min(left.deviceSupport(), right.deviceSupport()); }
	const ExprInterface& exprInterface() const override { return *this; }
	const Op& imgOp() const { return op; }

	std::string evalString(bool) const override { return op.glsl(left.evalString(false), right.evalString(false)); }
	std::vector<const GlExprInterface*> children() const override { return {&left, &right}; }
	std::vector<GlExprInterface*> children() override { return {&left, &right}; }

	auto imageExpr(int i) const
	{
		auto l = left.imageExpr(i);
		auto r = right.imageExpr(i);
		return BinaryOpTpl<Op, decltype(l), decltype(r)>(std::move(l), std::move(r), op);
	}

	L left;
	R right;
	Op op;
};

template <typename T>
concept ImageMathNode = std::is_base_of_v<ExprBaseTpl<std::decay_t<T>>, std::decay_t<T>>;

}    // namespace internal

/// Building two-operand trees: nodes with nodes, nodes with doubles.
template <internal::ImageMathNode A, internal::ImageMathNode B>
auto operator*(const A& a, const B& b)
{
	return internal::BinaryOpTpl<ImgOps::mult, A, B>(a, b);
}
template <internal::ImageMathNode A>
auto operator*(const A& a, double s)
{
	return internal::BinaryOpTpl<ImgOps::mult, A, Scalar<double>>(a, Scalar<double>(s));
}
template <internal::ImageMathNode A, internal::ImageMathNode B>
auto operator+(const A& a, const B& b)
{
	return internal::BinaryOpTpl<ImgOps::add, A, B>(a, b);
}
template <internal::ImageMathNode A>
auto operator+(const A& a, double s)
{
	return internal::BinaryOpTpl<ImgOps::add, A, Scalar<double>>(a, Scalar<double>(s));
}
template <internal::ImageMathNode A, internal::ImageMathNode B>
auto pow(const A& a, const B& b)
{
	return internal::BinaryOpTpl<ImgOps::pow, A, B>(a, b);
}
template <internal::ImageMathNode A>
auto pow(const A& a, double s)
{
	return internal::BinaryOpTpl<ImgOps::pow, A, Scalar<double>>(a, Scalar<double>(s));
}

namespace internal {

/// One operand image of a CPU evaluation: its memory face and how it is read.
struct CpuOperand
{
	const MemImage* image = nullptr;
	bool storageValues = false;
};

/// Reads `count` values from `offset` of an image in its own pixel type, in
/// original values unless `storageValues`. False for an unknown pixel type.
bool readValues(const MemImage& image, bool storageValues, uint64_t offset, uint64_t count, double* out);
/// Writes `count` values at `offset`, mapped to storage unless
/// `storageValues`, rounded and saturated for integer types (NaN to 0).
bool writeValues(MemImage& image, bool storageValues, uint64_t offset, uint64_t count, const double* values);

template <typename E>
void collectCpuOperands(const Array<SharedImage, E, 0>& leaf, std::vector<CpuOperand>& out, std::vector<std::shared_ptr<MemImage>>& keep)
{
	std::shared_ptr<MemImage> mem = leaf.container ? leaf.container->sharedMem() : nullptr;
	out.push_back({mem.get(), leaf.storageValues});
	keep.push_back(std::move(mem));
}
template <typename T>
void collectCpuOperands(const Array<TypedImage<T>, T, 0>& leaf, std::vector<CpuOperand>& out, std::vector<std::shared_ptr<MemImage>>&)
{
	out.push_back({leaf.container, leaf.storageValues});
}
inline void collectCpuOperands(const Scalar<double>&, std::vector<CpuOperand>&, std::vector<std::shared_ptr<MemImage>>&) {}
template <typename Op, typename L, typename R>
void collectCpuOperands(const BinaryOpTpl<Op, L, R>& node, std::vector<CpuOperand>& out, std::vector<std::shared_ptr<MemImage>>& keep)
{
	collectCpuOperands(node.left, out, keep);
	collectCpuOperands(node.right, out, keep);
}

/// The value of a node at element k; every leaf takes the next row of `rows`.
template <typename Leaf>
    requires std::is_base_of_v<ArrayBase, Leaf>
double cpuEvalNode(const Leaf&, const double* const* rows, int& slot, uint64_t k)
{
	return rows[slot++][k];
}
inline double cpuEvalNode(const Scalar<double>& s, const double* const*, int&, uint64_t)
{
	return s.value;
}
template <typename Op, typename L, typename R>
double cpuEvalNode(const BinaryOpTpl<Op, L, R>& node, const double* const* rows, int& slot, uint64_t k)
{
	const double a = cpuEvalNode(node.left, rows, slot, k);
	const double b = cpuEvalNode(node.right, rows, slot, k);
	return Op::cpu(a, b);
}

/// The CPU evaluation of a two-operand tree into one memory image: one pass,
/// row by row, slices in an OpenMP loop from 9 slices on. Refused (level 4,
/// destination unchanged) when an operand differs from the destination in
/// dimensions or channels or has an unknown pixel type.
template <typename Op, typename L, typename R>
bool assignBinaryMem(MemImage& destination, bool destinationStorage, const BinaryOpTpl<Op, L, R>& expression)
{
	std::vector<CpuOperand> operands;
	std::vector<std::shared_ptr<MemImage>> keep;
	collectCpuOperands(expression, operands, keep);
	const ImageDescriptor& dst = destination.descriptor();
	if (!isKnownPixelType(dst.pixelType()))
	{
		logRefusal("ImageMath: destinations of pixel type " + std::to_string(dst.pixelType()) + " cannot be evaluated; the destination is left as it was.");
		return false;
	}
	for (const CpuOperand& o : operands)
	{
		if (!o.image)
		{
			logRefusal("ImageMath: an operand has no memory representation; the destination is left as it was.");
			return false;
		}
		const ImageDescriptor& src = o.image->descriptor();
		if (src.dimensions() != dst.dimensions() || src.channels() != dst.channels() || !isKnownPixelType(src.pixelType()))
		{
			logRefusal("ImageMath: the operand " + src.toString() + " does not match the destination " + dst.toString() +
			           "; the destination is left as it was.");
			return false;
		}
	}
	const uint64_t rowValues = uint64_t(dst.width()) * uint64_t(dst.channels());
	const int H = dst.height(), D = dst.slices();
	const size_t n = operands.size();
	auto slice = [&](int z) {
		std::vector<std::vector<double>> rows(n, std::vector<double>(rowValues));
		std::vector<const double*> pointers(n);
		for (size_t j = 0; j < n; ++j)
			pointers[j] = rows[j].data();
		std::vector<double> out(rowValues);
		for (int y = 0; y < H; ++y)
		{
			const uint64_t offset = (uint64_t(z) * uint64_t(H) + uint64_t(y)) * rowValues;
			for (size_t j = 0; j < n; ++j)
				readValues(*operands[j].image, operands[j].storageValues, offset, rowValues, rows[j].data());
			for (uint64_t k = 0; k < rowValues; ++k)
			{
				int slot = 0;
				out[k] = cpuEvalNode(expression, pointers.data(), slot, k);
			}
			writeValues(destination, destinationStorage, offset, rowValues, out.data());
		}
	};
	if (D > 8)
	{
#pragma omp parallel for schedule(static)
		for (int z = 0; z < D; ++z)
			slice(z);
	}
	else
		for (int z = 0; z < D; ++z)
			slice(z);
	return true;
}

/// The CPU evaluation of a two-operand tree into one shared image.
template <typename Op, typename L, typename R>
void assignImageCpu(Array<SharedImage, float, 0>& destination, const BinaryOpTpl<Op, L, R>& expression)
{
	std::shared_ptr<MemImage> mem = destination.container ? destination.container->sharedMem() : nullptr;
	if (mem && assignBinaryMem(*mem, destination.storageValues, expression))
		destination.container->setDirtyMem();
}

/// Brings every source image of a tree into memory (on the calling thread,
/// where downloads have a context).
template <typename Expr>
void syncSourceImages(const Expr& expression)
{
	if constexpr (requires { expression.leaf().container; })
	{
		if (SharedImage* source = expression.leaf().container)
			source->sharedMem();
	}
	else
	{
		std::vector<CpuOperand> operands;
		std::vector<std::shared_ptr<MemImage>> keep;
		collectCpuOperands(expression, operands, keep);
	}
}

}    // namespace internal

/// Evaluates a two-operand tree over typed memory images into a typed
/// destination, on the CPU.
template <typename T, typename Op, typename L, typename R>
void assign(Array<TypedImage<T>, T, 0>& destination, const internal::BinaryOpTpl<Op, L, R>& expression)
{
	if (destination.container)
		internal::assignBinaryMem(*destination.container, destination.storageValues, expression);
}

/// Evaluates an image-level expression into one destination image: on the
/// GPU when the platform takes it, else on the CPU.
template <typename Expr>
void assign(Array<SharedImage, float, 0>& destination, const Expr& expression)
{
	if (internal::ArrayGl::assignGl(destination, expression))
		return;
	internal::assignImageCpu(destination, expression);
}

/// Evaluates a set-level expression into every selected image of the
/// destination set (an empty selection selects all). GPU images are written
/// on the calling thread; CPU images one pool task each, after the calling
/// thread brought every source into memory. Returns when all are written.
template <typename Expr>
void assign(Array<SharedImageSet, float, 0>& destination, const Expr& expression)
{
	SharedImageSet* set = destination.container;
	if (!set)
		return;
	const int n = set->size();
	const Selection selection = set->selection();
	std::unique_ptr<Threading::ThreadPool> pool;
	for (int i = 0; i < n; ++i)
	{
		if (!selection.isSelected(i, Selection::EmptyIsAll))
			continue;
		Array<SharedImage, float, 0> image = destination.imageExpr(i);
		image.deviceSupportValue = destination.deviceSupportValue;
		auto v = expression.imageExpr(i);
		const int c = v.deviceSupport();
		SharedImage* target = image.container;
		if (!target)
			continue;
		if (image.deviceSupportValue != 0 && (c == 1 || (c == 2 && target->hasGl())))
		{
			assign(image, v);
			continue;
		}
		// Memory faces are made here: downloads need the calling thread's context.
		internal::syncSourceImages(v);
		target->syncMem();
		internal::dispatchThread([image, v]() mutable { assign(image, v); }, pool);
	}
	if (pool)
	{
		pool->waitForAll();
		pool.reset();
	}
}

/// Scales every selected image of the set in place.
inline Array<SharedImageSet, float, 0>& operator*=(Array<SharedImageSet, float, 0>& target, double s)
{
	assign(target, target * s);
	return target;
}

/// A new set with one 32-bit float result image per image of the expression,
/// of the source's size and one channel per selected channel. With
/// `resetValueMapping` stored values are the values. Results of trees that may
/// run on the GPU are created as GPU images when the calling thread has a
/// context.
template <typename Expr>
std::unique_ptr<SharedImageSet> evaluateToNewSet(const Expr& expression, bool resetValueMapping)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < expression.imageCount(); ++i)
	{
		const auto v = expression.imageExpr(i);
		ImageDescriptor desc = v.imgDesc();
		desc.setPixelType(Utils::pixelTypeId<float>());
		if (resetValueMapping)
			desc.setShiftScale(0.0, 1.0);
		std::shared_ptr<SharedImage> image;
		if (v.deviceSupport() != 0)
			image = internal::createGpuImage(desc);
		if (!image)
			image = std::make_shared<SharedImage>(desc);
		set->add(std::move(image));
	}
	Array<SharedImageSet, float, 0> destination(set.get(), false, Nearest, ClampToEdge);
	assign(destination, expression);
	return set;
}

}    // namespace Talvoren::ImageMath

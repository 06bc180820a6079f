// The one translation unit that sees libtorch: loading and running TorchScript
// modules for the engine "torch", and writing them for TorchScriptWriter. It is
// built into a module of its own (libTalvorenTorch.so), loaded on first use.
#include "sdk/ml/TorchBackend.h"

#include "sdk/ml/Tensor.h"
#include "sdk/ml/TorchScriptWriter.h"

#include <ATen/Parallel.h>
#include <ATen/ops/from_blob.h>
#include <c10/core/InferenceMode.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/serialization/import.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace Talvoren::ML {

namespace {

/// libtorch's messages carry a backtrace and source excerpts after the first
/// line; the first line with text says what went wrong.
std::string firstLine(const char* text)
{
	std::string s = text ? text : "";
	s.erase(0, std::min(s.size(), s.find_first_not_of(" \t\r\n")));
	const size_t end = s.find('\n');
	if (end != std::string::npos)
		s.resize(end);
	constexpr size_t longest = 300;
	if (s.size() > longest)
		s = s.substr(0, longest) + "…";
	return s;
}

std::string describe(const c10::Error& e)
{
	return firstLine(e.what_without_backtrace());
}

/// Keeps libtorch's exceptions inside this file.
template <typename Call>
bool guarded(std::string& error, Call&& call)
{
	try
	{
		return call();
	}
	catch (const c10::Error& e)
	{
		error = describe(e);
	}
	catch (const std::exception& e)
	{
		error = firstLine(e.what());
	}
	catch (...)
	{
		error = "an unknown error";
	}
	return false;
}

at::Tensor toTorch(const Tensor& tensor)
{
	// The view does not own the values; every caller copies or only reads
	// them while `tensor` lives.
	return at::from_blob(const_cast<float*>(tensor.data()), tensor.shape(), at::TensorOptions().dtype(at::kFloat));
}

bool fromTorch(const at::Tensor& source, Tensor& out, std::string& error)
{
	// Probabilities and scores are floating-point; whole numbers would be
	// read as probabilities of 0 and 1 (or more) without a word.
	if (!source.is_floating_point())
	{
		error = std::string("the module returns values of type ") + c10::toString(source.scalar_type()) +
			", not floating-point values (probabilities or scores)";
		return false;
	}
	const at::Tensor values = source.to(at::kFloat).contiguous();
	std::vector<int64_t> shape(values.sizes().begin(), values.sizes().end());
	if (Tensor::countValues(shape) < 0)
	{
		error = "the module returns more values than a tensor holds";
		return false;
	}
	Tensor result(shape);
	if (result.numberOfValues() > 0)
		std::memcpy(result.data(), values.data_ptr<float>(), result.numberOfValues() * sizeof(float));
	out = std::move(result);
	return true;
}

class TorchModel : public Engine::Model
{
public:
	explicit TorchModel(torch::jit::Module module)
		: m_module(std::move(module))
	{
	}

	bool forward(const Tensor& input, Tensor& output, std::string& error) override
	{
		return guarded(error, [&] {
			c10::InferenceMode inference;
			const c10::IValue result = m_module.forward({toTorch(input)});
			if (!result.isTensor())
			{
				error = "the module returns " + result.tagKind() + " instead of one tensor";
				return false;
			}
			return fromTorch(result.toTensor(), output, error);
		});
	}

private:
	torch::jit::Module m_module;
};

class Backend : public TorchBackend
{
public:
	std::unique_ptr<Engine::Model> load(ByteBufferView bytes, std::string& error) const override
	{
		std::unique_ptr<Engine::Model> model;
		guarded(error, [&] {
			std::istringstream stream(std::string(bytes.asStringView()));
			torch::jit::Module module = torch::jit::load(stream, c10::Device(c10::kCPU));
			if (!module.find_method("forward"))
			{
				error = "the module has no forward method";
				return false;
			}
			module.eval();
			model = std::make_unique<TorchModel>(std::move(module));
			return true;
		});
		return model;
	}

	void setThreadCount(int threads) const override
	{
		if (threads > 0)
			at::set_num_threads(threads);
	}

	std::optional<ByteBuffer> save(const TorchScriptWriter& writer, std::string& error) const override
	{
		std::optional<ByteBuffer> bytes;
		guarded(error, [&] {
			torch::jit::Module module(c10::QualifiedName("__torch__." + writer.className()));
			for (const auto& [name, value] : writer.parameters())
				module.register_parameter(name, toTorch(value).clone(), false);
			for (const std::string& source : writer.sources())
				module.define(source);
			if (!module.find_method("forward"))
			{
				error = "the source defines no forward method";
				return false;
			}
			// Methods compile when first used; a file that cannot run is no use.
			for (const torch::jit::Method& method : module.get_methods())
				method.graph();
			std::ostringstream stream;
			module.save(stream);
			bytes = ByteBuffer::fromString(stream.str());
			return true;
		});
		return bytes;
	}
};

}    // namespace

}    // namespace Talvoren::ML

extern "C" __attribute__((visibility("default"))) const Talvoren::ML::TorchBackend* talvorenTorchBackend()
{
	static const Talvoren::ML::Backend backend;
	return &backend;
}

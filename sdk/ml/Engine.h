#pragma once

#include "sdk/core/ByteBufferView.h"
#include "sdk/ml/ComputingDevice.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren::ML {

class Tensor;

/// An inference engine: turns the bytes of a trained model file into a model
/// that maps an input tensor to an output tensor. Engines are registered by
/// name in a process-wide registry; model descriptions name the engine that
/// runs them.
///
/// The registry starts with the engines the library carries ("torch",
/// "onnx"); each
/// engine loads its heavy runtime only when it first loads a model.
class Engine
{
public:
	/// A loaded model. One model serves one thread at a time.
	class Model
	{
	public:
		virtual ~Model() = default;
		/// Runs the model on one input. Never throws: false with the reason in
		/// `error` (the output is then undefined).
		virtual bool forward(const Tensor& input, Tensor& output, std::string& error) = 0;
	};

	Engine() = default;
	Engine(const Engine&) = delete;
	Engine& operator=(const Engine&) = delete;
	virtual ~Engine();

	/// The name descriptions use ("torch").
	virtual std::string name() const = 0;
	/// Whether the engine runs on the device (engines of this build run on the
	/// CPU, so they accept CPU and GPUIfAvailable).
	virtual bool supportsDevice(ComputingDevice device) const;
	/// A model from the bytes of its file, or null with the reason in
	/// `error`. Never throws.
	virtual std::unique_ptr<Model> load(ByteBufferView bytes, std::string& error) const = 0;
	/// The number of threads the engine's own computations use (the
	/// runtime's default until set); tests and the model tool fix it to one.
	virtual void setThreadCount(int threads) const {}

	/// Adds an engine under its name. A name already taken is refused (false,
	/// the old engine stays) unless `replace` is set; null is refused.
	static bool registerEngine(std::shared_ptr<Engine> engine, bool replace = false);
	/// Removes the engine of this name; returns whether there was one.
	static bool unregisterEngine(std::string_view name);
	/// Whether an engine of this name is registered (`caseSensitive` false
	/// compares ASCII letters without case) that runs on the device
	/// (a `ComputingDevice` value: 0 the CPU).
	static bool isRegistered(std::string_view name, bool caseSensitive = true, int device = 0);
	/// The engine registered under exactly this name, or null.
	static std::shared_ptr<Engine> find(std::string_view name);
	/// The registered names in the order of registration.
	static std::vector<std::string> registeredNames();
};

}    // namespace Talvoren::ML
